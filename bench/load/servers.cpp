#include "servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"
#include "wire.hpp"

namespace crateclashers::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Where each start begins its search, so that tools run side by side and the
// rounds of one run seldom probe the same ports first.
unsigned next_seed() {
    static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                           static_cast<unsigned>(Clock::now().time_since_epoch().count());
    return seed += 7919u;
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

// The notification connections of the baseline's clients, in the order they
// joined, for its broadcast.
class Audience {
  public:
    void join(int id, int fd) {
        std::lock_guard lock(mutex_);
        members_.push_back({id, fd});
    }
    void leave(int id) {
        std::lock_guard lock(mutex_);
        std::erase_if(members_, [id](const Member &member) { return member.id == id; });
    }
    // Writes text to every member from this one thread, the way one blocking
    // loop would, except that a connection that does not take the whole text
    // at once is shut and left out from then on: a reader that stopped never
    // holds up the others.
    void broadcast(const std::string &text) {
        std::lock_guard lock(mutex_);
        std::erase_if(members_, [&text](const Member &member) {
            const ssize_t n =
                send(member.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(text.size()))
                return false;
            shutdown(member.fd, SHUT_WR);
            return true;
        });
    }

  private:
    struct Member {
        int id;
        int fd;
    };
    std::mutex mutex_;
    std::vector<Member> members_;
};

// The notification of a say, with the bytes the host writes: the request's
// object {"text": ...} becomes {"id": <sender>, "text": ...}.
constexpr char kSayHead[] = "POST say\n{";

std::string say_notification(int id, const char *request, size_t length) {
    const size_t head = sizeof kSayHead - 1;
    std::string text = "POST say\n{\"id\": " + std::to_string(id) + ", ";
    text.append(request + head, length - head);
    text += '\n';
    return text;
}

// One client of the baseline: one read of at most a request's bytes, then
// one write of the reply, until the client goes. A say is first written to
// every client's notification connection, as the host does.
void serve_baseline(int id, UniqueFd request, UniqueFd notify, const std::string &reply,
                    Audience &audience) {
    audience.join(id, notify.get());
    char buffer[kRequestMax];
    for (;;) {
        const ssize_t n = read(request.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        const size_t length = static_cast<size_t>(n);
        if (length > sizeof kSayHead - 1 && memcmp(buffer, kSayHead, sizeof kSayHead - 1) == 0)
            audience.broadcast(say_notification(id, buffer, length));
        if (!write_all(request.get(), reply.data(), reply.size()))
            break;
    }
    audience.leave(id);
}

// The baseline's process: pairs connections in arrival order, as the server
// does, and serves each pair in a thread of its own. Ends by SIGTERM.
[[noreturn]] void run_baseline(int port, const std::string &reply) {
    signal(SIGPIPE, SIG_IGN);
    const UniqueFd request = listen_local(port);
    const UniqueFd notify = listen_local(port + 1);
    if (!request || !notify)
        _exit(1);
    Audience audience;
    for (int id = 0;;) {
        UniqueFd r, n;
        if (!accept_pair(request.get(), notify.get(), r, n))
            continue;
        std::thread(serve_baseline, id++, std::move(r), std::move(n), std::cref(reply),
                    std::ref(audience))
            .detach();
    }
}

}  // namespace

bool ServerProcess::launch(const std::string &name,
                           const std::function<void(const HostPorts &)> &child) {
    stop();
    const PortRange outgoing = outgoing_port_range();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const HostPorts ports = choose_host_ports(outgoing, next_seed());
        if (ports.port == 0)
            continue;
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return false;
        }
        if (pid == 0) {
            child(ports);
            _exit(127);
        }
        int status;
        if (wait_listening(pid, ports.port, status)) {
            pid_ = pid;
            ports_ = ports;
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

double ServerProcess::cpu_seconds() const {
    if (pid_ <= 0)
        return -1;
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    std::getline(file, text);
    // The fields after the command's name, which ends at the last ')': the
    // state first, user time the 12th, system time the 13th, in clock ticks.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            user = std::stoull(field);
        else if (i == 13)
            system = std::stoull(field);
    }
    if (!fields)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ServerProcess::start_host(const std::string &host_binary, const std::string &output_path) {
    const std::string output = output_path.empty() ? "/dev/null" : output_path;
    return launch(host_binary, [&](const HostPorts &ports) {
        const std::string port_text = std::to_string(ports.port);
        const std::string discovery_text = std::to_string(ports.discovery);
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        // Every client of the tool comes from 127.0.0.1: the caps per address
        // and in all go up to the tool's largest count.
        execl(host_binary.c_str(), host_binary.c_str(), "--port", port_text.c_str(),
              "--discovery-port", discovery_text.c_str(), "--max-clients", "100000",
              "--max-clients-per-address", "100000", static_cast<char *>(nullptr));
    });
}

bool ServerProcess::start_baseline(const std::string &reply) {
    return launch("the baseline server",
                  [&](const HostPorts &ports) { run_baseline(ports.port, reply); });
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
    ports_ = HostPorts{};
}

}  // namespace crateclashers::bench
