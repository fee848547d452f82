#include "servers.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/protocol.hpp"
#include "wire.hpp"

namespace crateclashers::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Where each start begins its search, so that tools run side by side and the
// rounds of one run seldom probe the same ports first.
unsigned next_seed() {
    static unsigned seed = current_process_id() * 2654435761u ^
                           static_cast<unsigned>(Clock::now().time_since_epoch().count());
    return seed += 7919u;
}

// Waits until the child listens on port and port + 1; false when it ended
// (its status in status) or after ten seconds. Connecting to find out would
// leave a request connection that the server pairs with the next client's.
bool wait_listening(Child &child, int port, int &status) {
    status = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (const int ended = child.status(); ended != -2) {
            status = ended;
            return false;
        }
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
    void join(int id, Socket s) {
        std::lock_guard lock(mutex_);
        members_.push_back({id, s});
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
            const platform::SendPart part{text.data(), text.size()};
            const long long n = platform::socket_send_nowait(member.s, &part, 1);
            if (n == static_cast<long long>(text.size()))
                return false;
            platform::socket_shutdown_send(member.s);
            return true;
        });
    }

  private:
    struct Member {
        int id;
        Socket s;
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
void serve_baseline(int id, OwnedSocket request, OwnedSocket notify, const std::string &reply,
                    Audience &audience) {
    audience.join(id, notify.get());
    char buffer[kRequestMax];
    for (;;) {
        const long long n = platform::socket_receive(request.get(), buffer, sizeof buffer, true);
        if (n <= 0)
            break;
        const size_t length = static_cast<size_t>(n);
        if (length > sizeof kSayHead - 1 && memcmp(buffer, kSayHead, sizeof kSayHead - 1) == 0)
            audience.broadcast(say_notification(id, buffer, length));
        if (!send_all(request.get(), reply))
            break;
    }
    audience.leave(id);
}

}  // namespace

// Pairs connections in arrival order, as the server does, and serves each
// pair in a thread of its own.
void run_baseline(int port, const std::string &reply) {
    const OwnedSocket request = listen_local(port);
    const OwnedSocket notify = listen_local(port + 1);
    if (!request || !notify)
        _Exit(1);
    Audience audience;
    for (int id = 0;;) {
        OwnedSocket r, n;
        if (!accept_pair(request.get(), notify.get(), r, n))
            continue;
        std::thread(serve_baseline, id++, std::move(r), std::move(n), std::cref(reply),
                    std::ref(audience))
            .detach();
    }
}

bool ServerProcess::launch(const std::string &name,
                           const std::function<bool(const HostPorts &)> &start) {
    stop();
    const PortRange outgoing = outgoing_port_range();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const HostPorts ports = choose_host_ports(outgoing, next_seed());
        if (ports.port == 0)
            continue;
        if (!start(ports))
            return false;
        int status;
        if (wait_listening(child_, ports.port, status)) {
            ports_ = ports;
            return true;
        }
        child_.stop(false);
        // Status 1 is a port taken meanwhile: try other ports.
        if (status != 1) {
            fprintf(stderr, "crateclashers-bench: %s did not start listening\n", name.c_str());
            return false;
        }
    }
    fprintf(stderr, "crateclashers-bench: no free ports for %s\n", name.c_str());
    return false;
}

bool ServerProcess::start_host(const std::string &host_binary, const std::string &output_path) {
    ask_stop_ = true;
    return launch(host_binary, [&](const HostPorts &ports) {
        // Every client of the tool comes from 127.0.0.1: the caps per address
        // and in all go up to the tool's largest count.
        return child_.start(host_binary,
                            {"--port", std::to_string(ports.port), "--discovery-port",
                             std::to_string(ports.discovery), "--max-clients", "100000",
                             "--max-clients-per-address", "100000"},
                            output_path);
    });
}

bool ServerProcess::start_baseline(const std::string &reply) {
    ask_stop_ = false;
    return launch("the baseline server", [&](const HostPorts &ports) {
#ifdef _WIN32
        return child_.start(own_program(), {"--serve-baseline", std::to_string(ports.port), reply},
                            std::string());
#else
        return child_.start_forked([&] { run_baseline(ports.port, reply); });
#endif
    });
}

void ServerProcess::stop() {
    child_.stop(ask_stop_);
    ports_ = HostPorts{};
}

}  // namespace crateclashers::bench
