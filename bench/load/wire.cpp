/*
 * Makes the loopback TCP connections and listeners of the load tool and moves bytes over them.
 * Sockets are held by OwnedSocket from the moment they open, so an early return closes what was
 * made so far. Incoming bytes gather in a LineReader, and wait_line alternates between taking a
 * line from it and polling the socket for more until the deadline.
 */
#include "wire.hpp"

#include <cerrno>
#include <utility>

#include "crateclashers/platform/poller.hpp"
#include "system.hpp"

namespace crateclashers::bench {

namespace {

platform::Ipv4 loopback(int port) {
    return platform::Ipv4{platform::kLoopback, static_cast<std::uint16_t>(port)};
}

}  // namespace

OwnedSocket connect_local(int port, int max_segment) {
    OwnedSocket s(platform::socket_open(platform::SocketKind::kTcp));
    if (!s)
        return s;
    // The segment size is announced in the SYN, so it must be set before the connect. A refusal is
    // ignored and the connection goes on with the system's own size.
    if (max_segment > 0)
        set_max_segment(s.get(), max_segment);
    if (!platform::socket_connect(s.get(), loopback(port)))
        return OwnedSocket();
    platform::socket_no_delay(s.get());
    return s;
}

OwnedSocket listen_local(int port) {
    OwnedSocket s(platform::socket_open(platform::SocketKind::kTcp));
    if (!s)
        return s;
    platform::socket_reuse_address(s.get());
    if (!platform::socket_bind(s.get(), loopback(port)) || !platform::socket_listen(s.get()))
        return OwnedSocket();
    return s;
}

int listen_local_pair(OwnedSocket &request, OwnedSocket &notify) {
    // The system picks P, but P + 1 may be taken; both sockets of a failed attempt close at the
    // end of the round and another P is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        OwnedSocket first = listen_local(0);
        platform::Ipv4 local{};
        if (!first || !platform::socket_local_address(first.get(), &local))
            continue;
        const int port = local.port;
        // Port 65535 has no successor: 65536 would be cut to 0 in loopback() and bind an unrelated
        // free port.
        if (port >= 65535)
            continue;
        OwnedSocket second = listen_local(port + 1);
        if (!second)
            continue;
        request = std::move(first);
        notify = std::move(second);
        return port;
    }
    return 0;
}

namespace {

// The next connection on a listening socket (which never blocks: the wait
// is a poll's), or nothing when stop is raised first or the accept fails.
OwnedSocket accept_one(Socket listener, Socket stop) {
    for (;;) {
        platform::PollEntry entries[2] = {{listener, platform::kReadable, 0},
                                          {stop, platform::kReadable, 0}};
        const int ready = platform::poll_sockets(entries, 2, -1);
        if (ready < 0 && errno != EINTR)
            return OwnedSocket();
        if (ready <= 0)
            continue;
        // stop is looked at before the listener, so it wins even when a connection is waiting too.
        if (entries[1].found != 0)
            return OwnedSocket();
        OwnedSocket s(platform::socket_accept(listener, nullptr));
        if (s)
            return s;
        // Nothing waits after all, or the one that did went away first.
        if (!platform::error_would_block(errno) && errno != ECONNABORTED && errno != EINTR)
            return OwnedSocket();
    }
}

}  // namespace

bool accept_pair(Socket request_listener, Socket notify_listener, OwnedSocket &request,
                 OwnedSocket &notify, Socket stop) {
    OwnedSocket first = accept_one(request_listener, stop);
    if (!first)
        return false;
    // If this second accept fails, first closes on return and the caller's sockets are left as
    // they were.
    OwnedSocket second = accept_one(notify_listener, stop);
    if (!second)
        return false;
    request = std::move(first);
    notify = std::move(second);
    return true;
}

bool send_all(Socket s, const void *data, size_t length) {
    const char *rest = static_cast<const char *>(data);
    while (length > 0) {
        const long long sent = platform::socket_send(s, rest, length);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A send may take only part: of 10 bytes with 6 taken, the next round offers the last 4.
        rest += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool wait_readable(Socket s, int timeout_ms) {
    platform::PollEntry entry{s, platform::kReadable, 0};
    // A failed or interrupted wait gives false, the same as a timeout.
    return platform::poll_sockets(&entry, 1, timeout_ms) > 0;
}

long long receive_now(Socket s, void *buffer, size_t length) {
    return platform::socket_receive(s, buffer, length, false);
}

bool left_body_ok(const std::string &line) {
    static const std::string head = "{\"id\": ";
    // The head has 7 characters, so the shortest body has 9, one digit and the brace: {"id": 7}
    // passes, while {"id": } is too short and {"id": -1} fails on its sign.
    if (line.size() < head.size() + 2 || line.compare(0, head.size(), head) != 0 ||
        line.back() != '}')
        return false;
    for (size_t i = head.size(); i + 1 < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return true;
}

long long LineReader::fill(Socket s) {
    char buffer[4096];
    long long n;
    do {
        n = platform::socket_receive(s, buffer, sizeof buffer, true);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        pending_.append(buffer, static_cast<size_t>(n));
    return n;
}

bool LineReader::next_line(std::string &line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos)
        return false;
    // From "ab\ncd" the line is "ab" and "cd" stays for the next call. Without a newline, neither
    // line nor the pending bytes change.
    line.assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    return true;
}

LineWait wait_line(Socket s, LineReader &reader, std::string &line, Clock::time_point deadline) {
    // Lines already buffered are taken before the clock is read, so one that is held is returned
    // even after the deadline.
    while (!reader.next_line(line)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return LineWait::kTimeout;
        platform::PollEntry ready{s, platform::kReadable, 0};
        // The cast cut the fraction off, so 3.7 ms left became 3; the added one makes the poll
        // wait 4 and not wake just short of the deadline.
        const int events = platform::poll_sockets(&ready, 1, static_cast<int>(left.count()) + 1);
        if (events < 0 && errno != EINTR)
            return LineWait::kClosed;
        // Interrupted and timed-out polls go round again, where the time left is computed anew.
        if (events > 0 && reader.fill(s) <= 0)
            return LineWait::kClosed;
    }
    return LineWait::kLine;
}

}  // namespace crateclashers::bench
