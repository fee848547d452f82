// crateclashers-host: a ready-to-run server on the library, with a few
// resources to try a client against.
#include <cstdio>
#include <filesystem>
#include <string>

#include "crateclashers/log/error.hpp"
#include "crateclashers/log/output.hpp"
#include "crateclashers/platform/process.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/server_info.hpp"
#include "crateclashers/util/owned.hpp"
#include "host/options.hpp"
#include "host/resources.hpp"

namespace {

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

void write_line(int fd, const std::string &line) {
    crateclashers::write_all(fd, line.data(), line.size());
}

// Stops the server, so that none of its threads outlives main, then ends
// the log if this process started one; status is main's to return.
int finish(bool log_started, int status) {
    crateclashers::stop_server();
    if (log_started && crateclashers::error.active)
        crateclashers::end();
    return status;
}

// Says on the terminal which port could not be had. The library's own
// diagnostic went to the standard error stream, which is the log file with
// --log: printerr writes past it, to the stream the log replaced.
void report_taken(const std::string &what) {
    const bool logged = crateclashers::error.active && crateclashers::error.log_name != nullptr;
    const std::string detail =
        logged ? std::string(" (details in ") + crateclashers::error.log_name + ")" : std::string();
    crateclashers::printerr("crateclashers-host: cannot listen on %s%s\n", what.c_str(),
                            detail.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    using crateclashers::HostOptions;
    argv = crateclashers::platform::utf8_arguments(argc, argv);

    // The same bytes on every system: no "\r\n" for "\n" on Windows.
    crateclashers::platform::standard_streams_binary();
    HostOptions options;
    if (const std::string problem = crateclashers::parse_host_options(argc, argv, options);
        !problem.empty()) {
        write_line(kStandardError, "crateclashers-host: " + problem + " (see --help)\n");
        return 2;
    }
    if (options.help) {
        write_line(kStandardOutput, crateclashers::host_usage());
        return 0;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(options.maps, ec)) {
        write_line(kStandardError,
                   "crateclashers-host: map directory '" + options.maps + "' is not a directory\n");
        return 2;
    }

    // Caught before any thread starts, so that every server thread inherits
    // the blocked signals (POSIX) and a stop request reaches only the wait
    // below.
    if (!crateclashers::platform::stop_requests_catch()) {
        write_line(kStandardError, "crateclashers-host: cannot catch the stop requests\n");
        return 1;
    }

    // Progress lines should show up at once, also through a pipe or a file.
    // Windows has no line buffering (its _IOLBF buffers fully): unbuffered there.
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif

    if (options.log) {
        if (options.log_path.empty())
            crateclashers::error_init();
        else
            crateclashers::error_finit(options.log_path.c_str());
    }

    crateclashers::set_progress_lines(!options.quiet);
    crateclashers::set_server_limits(&options.limits);
    crateclashers::set_server_info({options.name, options.max_players, {}});
    crateclashers::ini_server();
    crateclashers::register_resources(options.maps, options.max_map_bytes);
    if (crateclashers::launch_udp_server(options.discovery_port) != 1) {
        report_taken("UDP port " + std::to_string(options.discovery_port) + " (discovery)");
        return finish(options.log, 1);
    }
    if (crateclashers::launch_tcp_server(options.port) != 1) {
        report_taken("TCP ports " + std::to_string(options.port) + " (requests) and " +
                     std::to_string(options.port + 1) + " (notifications)");
        return finish(options.log, 1);
    }

    write_line(kStandardOutput, "crateclashers-host: requests on TCP port " +
                                    std::to_string(options.port) + ", notifications on TCP port " +
                                    std::to_string(options.port + 1) + ", discovery on UDP port " +
                                    std::to_string(options.discovery_port) + ", maps from " +
                                    options.maps + "\n");

    crateclashers::platform::stop_request_wait();
    return finish(options.log, 0);
}
