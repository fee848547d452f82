#include "servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace crateclashers::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Binds a socket of type to port (0: any free one) and gives the port bound,
// or 0. The socket is closed again: the port is only known to be free now.
int probe_port(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    int bound = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
        bound = ntohs(addr.sin_port);
    close(fd);
    return bound;
}

// A port P below 65535 for which P and P + 1 were both free a moment ago.
int free_port_pair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = probe_port(SOCK_STREAM, 0);
        if (port > 0 && port < 65535 && probe_port(SOCK_STREAM, port + 1) == port + 1)
            return port;
    }
    return 0;
}

// The TCP ports that some socket of this network namespace listens on.
std::set<int> listening_ports() {
    std::set<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos)
            ports.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

// Waits until the child listens on port and port + 1; false when it ended
// (its status in status) or after ten seconds. Connecting to find out would
// leave a request connection that the server pairs with the next client's.
bool wait_listening(pid_t pid, int port, int &status) {
    status = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;
        const std::set<int> ports = listening_ports();
        if (ports.count(port) != 0 && ports.count(port + 1) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int listen_local(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection of the baseline: one read of at most 2048 bytes, then one
// write of the reply, until the client goes.
void serve_baseline(int request, int notify, const std::string &reply) {
    char buffer[2048];
    for (;;) {
        const ssize_t n = read(request, buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (write(request, reply.data(), reply.size()) < 0)
            break;
    }
    close(request);
    close(notify);
}

// The baseline's process: pairs connections in arrival order, as the server
// does, and serves each pair in a thread of its own. Ends by SIGTERM.
void run_baseline(int port, const std::string &reply) {
    signal(SIGPIPE, SIG_IGN);
    const int request = listen_local(port);
    const int notify = listen_local(port + 1);
    if (request < 0 || notify < 0)
        _exit(1);
    for (;;) {
        const int r = accept(request, nullptr, nullptr);
        if (r < 0)
            continue;
        const int n = accept(notify, nullptr, nullptr);
        if (n < 0) {
            close(r);
            continue;
        }
        std::thread(serve_baseline, r, n, reply).detach();
    }
}

}  // namespace

bool ServerProcess::launch(const std::string &name, const std::function<void(int)> &child) {
    stop();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = free_port_pair();
        if (port == 0)
            continue;
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return false;
        }
        if (pid == 0) {
            child(port);
            _exit(127);
        }
        int status;
        if (wait_listening(pid, port, status)) {
            pid_ = pid;
            port_ = port;
            return true;
        }
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // Status 1 is a port taken meanwhile: try other ports.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
            fprintf(stderr, "crateclashers-bench: %s did not start listening\n", name.c_str());
            return false;
        }
    }
    fprintf(stderr, "crateclashers-bench: no free ports for %s\n", name.c_str());
    return false;
}

bool ServerProcess::start_host(const std::string &host_binary, const std::string &output_path) {
    const std::string output = output_path.empty() ? "/dev/null" : output_path;
    return launch(host_binary, [&](int port) {
        const std::string port_text = std::to_string(port);
        const std::string discovery_text = std::to_string(probe_port(SOCK_DGRAM, 0));
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execl(host_binary.c_str(), host_binary.c_str(), "--port", port_text.c_str(),
              "--discovery-port", discovery_text.c_str(), static_cast<char *>(nullptr));
    });
}

bool ServerProcess::start_baseline(const std::string &reply) {
    return launch("the baseline server", [&](int port) { run_baseline(port, reply); });
}

void ServerProcess::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    port_ = 0;
}

}  // namespace crateclashers::bench
