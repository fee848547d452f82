// crateclashers-host: a ready-to-run server on the library, with a few
// resources to try a client against.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "crateclashers/log/error.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "host/options.hpp"
#include "host/resources.hpp"

namespace {

// One write of a whole line, repeated only for a rest the system did not take.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Ends the log if this process started one, and leaves without running
// static destructors: the server's detached threads are still running.
[[noreturn]] void leave(bool log_started, int status) {
    if (log_started && crateclashers::error.active)
        crateclashers::end();
    std::fflush(stdout);
    _exit(status);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace crateclashers;

    HostOptions options;
    if (const std::string problem = parse_host_options(argc, argv, options); !problem.empty()) {
        write_all(STDERR_FILENO, "crateclashers-host: " + problem + " (see --help)\n");
        return 2;
    }
    if (options.help) {
        write_all(STDOUT_FILENO, kHostUsage);
        return 0;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(options.maps, ec)) {
        write_all(STDERR_FILENO,
                  "crateclashers-host: map directory '" + options.maps + "' is not a directory\n");
        return 2;
    }

    // Blocked before any thread starts, so every server thread inherits the
    // mask and the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Progress lines should show up at once, also through a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (options.log) {
        if (options.log_path.empty())
            error_init();
        else
            error_finit(options.log_path.c_str());
    }

    ini_server();
    register_resources(options.maps);
    if (launch_udp_server(options.discovery_port) != 1 || launch_tcp_server(options.port) != 1)
        leave(options.log, 1);

    write_all(STDOUT_FILENO, "crateclashers-host: requests on TCP port " +
                                 std::to_string(options.port) + ", notifications on TCP port " +
                                 std::to_string(options.port + 1) + ", discovery on UDP port " +
                                 std::to_string(options.discovery_port) + ", maps from " +
                                 options.maps + "\n");

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    leave(options.log, 0);
}
