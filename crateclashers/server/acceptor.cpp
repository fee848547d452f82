// The acceptor: takes the connections of both ports and pairs a request
// connection with a notification connection, by the token of their join
// lines or else by peer address, and starts a thread for each pair, on
// which the join is decided (the host's admission, the caps) and the client
// registered and served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crateclashers/json/json_text.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/server/admission.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/pending_connections.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/server_core.hpp"
#include "crateclashers/server/server_info.hpp"

namespace crateclashers {

using namespace core;

namespace {

// Descriptors kept out of the clients' share of the descriptor limit: the
// process's own, the pending connections, the files that handlers open.
constexpr rlim_t kReservedDescriptors = 64;

// Connections taken from one port in one wake-up at most, so that a flood
// on one port never keeps the acceptor from the other or from a stop.
constexpr int kAcceptBatch = 4096;

// A condition that a peer can cause again and again (refused clients, no
// descriptor left) is reported at most once per interval, with the number
// of times it happened since its last line.
constexpr auto kRefusalReportInterval = std::chrono::seconds(1);

// How long an address counts as one that joins by token after its last
// join line, and how many such addresses are remembered at most (past it
// the expired ones go, then all).
constexpr auto kTokenRecent = std::chrono::seconds(30);
constexpr size_t kTokenAddressesMax = 4096;

// A refused token client has this long to read its refusal line and close.
constexpr auto kRefusalLinger = std::chrono::seconds(2);

// The addresses that joined by token lately. A silent connection of one of
// them may be a token connection whose line is in flight, so it is held for
// kTokenHold before it pairs by address (PendingList::match); a silent
// connection of an address that only ever joins plainly pairs at once, as
// before join lines existed, so plain clients gain nothing. A join line
// that comes too late for the acceptor all the same is checked by the
// client's thread (late_join). Shared by the acceptors and the client threads.
class TokenAddresses {
  public:
    void note(uint32_t address, Clock::time_point now) {
        std::lock_guard guard(lock_);
        if (seen_.size() >= kTokenAddressesMax && seen_.find(address) == seen_.end()) {
            for (auto it = seen_.begin(); it != seen_.end();)
                it = now - it->second >= kTokenRecent ? seen_.erase(it) : std::next(it);
            if (seen_.size() >= kTokenAddressesMax)
                seen_.clear();
        }
        seen_[address] = now;
    }
    bool recent(uint32_t address, Clock::time_point now) {
        std::lock_guard guard(lock_);
        const auto it = seen_.find(address);
        return it != seen_.end() && now - it->second < kTokenRecent;
    }

  private:
    std::mutex lock_;
    std::unordered_map<uint32_t, Clock::time_point> seen_;
};

TokenAddresses &token_addresses() {
    static TokenAddresses *instance = new TokenAddresses;
    return *instance;
}

// Pending connections of one peer address: enough for every client it may
// have to join at once (two connections each).
size_t pending_per_address() {
    const int clients = server_limits().clients_per_address;
    return std::max(kPendingPerAddress, 2 * static_cast<size_t>(std::max(clients, 0)));
}

// Reads the join line of fd that begins in its first bytes into line
// (without its newline), never a byte past it: 1 when a whole line was
// read, 0 when the first byte is no '#' or nothing came, -1 when the line is
// longer than a join line or the connection ended inside it. Waits for the
// line's bytes until deadline.
int read_join_line(int fd, Clock::time_point deadline, std::string &line) {
    line.clear();
    for (;;) {
        char bytes[kJoinLineMax + 1];
        const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            return line.empty() ? 0 : -1;
        if (n > 0) {
            if (line.empty() && bytes[0] != '#')
                return 0;
            const void *newline = memchr(bytes, '\n', static_cast<size_t>(n));
            const size_t take = newline != nullptr
                                    ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1
                                    : static_cast<size_t>(n);
            if (line.size() + take > kJoinLineMax)
                return -1;
            const ssize_t got = recv(fd, bytes, take, MSG_DONTWAIT);
            if (got <= 0)
                return -1;
            line.append(bytes, static_cast<size_t>(got));
            if (line.back() == '\n') {
                line.pop_back();
                return 1;
            }
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return line.empty() ? 0 : -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return line.empty() ? 0 : -1;
        pollfd entry{fd, POLLIN, 0};
        poll(&entry, 1, static_cast<int>(left));
    }
}

// Registered clients that the descriptor limit leaves room for, two
// descriptors each.
int descriptor_client_cap() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    if (limit.rlim_cur <= kReservedDescriptors + 2)
        return 1;
    return static_cast<int>(std::min<rlim_t>((limit.rlim_cur - kReservedDescriptors) / 2, INT_MAX));
}

// Counts the occurrences of one condition and writes its line (line, the
// message formatted with the count) at its first occurrence and then at
// most once per interval while it goes on.
class RefusalReport {
  public:
    explicit RefusalReport(int line) : line_(line) {}

    // One more occurrence; detail is the text of the line up to its count.
    void note(Clock::time_point now, const char *detail) {
        std::lock_guard guard(lock_);
        ++count_;
        snprintf(detail_, sizeof detail_, "%s", detail);
        flush_locked(now);
    }
    // Writes the line when occurrences wait and the interval has passed.
    void flush(Clock::time_point now) {
        std::lock_guard guard(lock_);
        flush_locked(now);
    }
    // When flush has a line to write; max when none waits.
    Clock::time_point due() {
        std::lock_guard guard(lock_);
        return count_ == 0 ? Clock::time_point::max() : next_;
    }

  private:
    void flush_locked(Clock::time_point now) {
        if (count_ == 0 || now < next_)
            return;
        char text[256];
        snprintf(text, sizeof text, "%s (%llu)", detail_, static_cast<unsigned long long>(count_));
        report(line_, text);
        count_ = 0;
        next_ = now + kRefusalReportInterval;
    }

    std::mutex lock_;  // joins are refused on their own threads, flushed by the acceptor
    int line_;
    unsigned long long count_ = 0;
    Clock::time_point next_{};
    char detail_[192] = "";
};

// The refusals of the caps, counted process-wide: they are decided on the
// joining clients' threads, which may outlive their acceptor.
struct Refusals {
    RefusalReport address_full{135};
    RefusalReport server_full{136};
    RefusalReport no_descriptor{134};
};

Refusals &refusals() {
    static Refusals *instance = new Refusals;
    return *instance;
}

// Socket options of an accepted connection. A refusal only loses that
// option, so it is not reported.
void configure_connection(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds,
               sizeof kKeepaliveIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds,
               sizeof kKeepaliveIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
    // Bytes left unacknowledged give up after the same time as an idle
    // connection's probes, or a vanished peer would hold on for minutes.
    const unsigned user_timeout =
        static_cast<unsigned>(kKeepaliveIdleSeconds + kKeepaliveIntervalSeconds * kKeepaliveProbes) *
        1000U;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    // Every message goes out in one send: without Nagle's wait for the peer's
    // acknowledgement, a notification that follows another leaves at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A fixed send buffer instead of the kernel's autotuning up to several
    // MiB per socket: clients that stop reading then hold little kernel
    // memory, and what waits beyond it is counted in the outbound budget.
    const int send_buffer = server_limits().send_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

// False once the peer of a pending connection has closed or reset it.
bool still_open(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) <= 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

// The peer address of a pending connection as an endpoint records it.
sockaddr_in peer_of(const PendingConnection &p) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = p.port;
    peer.sin_addr.s_addr = p.address;
    return peer;
}

// What a join thread needs of a pair formed by the acceptor: copies of the
// two endpoints holding their connections, and how they were paired.
struct JoinStart {
    ServerSocket request;
    ServerSocket notify;
    bool by_token;                // paired by the token of their join lines
    bool join_line_open = false;  // paired by address before the request connection sent a byte
    std::string token;            // by_token: the token
    std::string name;             // the player name of the request connection's join line
    int descriptor_cap;
};

void *join_main(void *arg);

class Acceptor {
  public:
    // spare: the descriptor to give up when none is left, which it owns
    // (-1: it opens its own).
    Acceptor(TcpServerPair *pair, int stop_fd, int reap_fd, int spare)
        : pair_(pair), stop_fd_(stop_fd), reap_fd_(reap_fd),
          descriptor_cap_(descriptor_client_cap()),
          spare_(spare >= 0 ? spare : open_spare()) {}
    ~Acceptor() {
        for (const PendingConnection &p : pending_)
            close(p.handle);
        if (spare_ >= 0)
            close(spare_);
    }
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Accepts and pairs until a stop.
    void run() {
        std::vector<pollfd> entries;
        Refusals &r = refusals();
        for (;;) {
            const auto now = Clock::now();
            expire(now);
            match(now);
            for (RefusalReport *report : {&r.address_full, &r.server_full, &r.no_descriptor})
                report->flush(now);
            const bool listening = now >= paused_until_;
            entries.clear();
            entries.push_back({stop_fd_, POLLIN, 0});
            entries.push_back({listening ? pair_->request_server->socket : -1, POLLIN, 0});
            entries.push_back({listening ? pair_->notify_server->socket : -1, POLLIN, 0});
            entries.push_back({reap_fd_, POLLIN, 0});
            // Silent connections are watched for their first bytes too.
            for (const PendingConnection &p : pending_)
                entries.push_back(
                    {p.handle,
                     static_cast<short>(POLLRDHUP | (p.opening == Opening::kSilent ? POLLIN : 0)),
                     0});
            const int ready = poll(entries.data(), entries.size(), timeout_ms(now));
            if (ready < 0) {
                // A poll that fails for want of memory would fail again at
                // once: wait a little before the next one.
                if (errno != EINTR)
                    std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            if (entries[0].revents != 0)
                return;
            if (entries[3].revents != 0) {
                uint64_t count;
                if (read(reap_fd_, &count, sizeof count) < 0) {
                    // Another acceptor took the count: reaping finds nothing to do.
                }
                reap_client_threads();
            }
            scan(entries);
            accept_waiting(entries[1].revents != 0, entries[2].revents != 0);
        }
    }

  private:
    int timeout_ms(Clock::time_point now) {
        Clock::time_point next = Clock::time_point::max();
        if (now < paused_until_)
            next = paused_until_;
        next = std::min(next, pending_.next_expiry());
        // The end of a silent connection's hold may pair it by address.
        next = std::min(next, pending_.next_hold_end(now));
        Refusals &r = refusals();
        for (RefusalReport *report : {&r.address_full, &r.server_full, &r.no_descriptor})
            next = std::min(next, report->due());
        if (next == Clock::time_point::max())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    }

    // Pending connections are in arrival order: the oldest go first.
    void expire(Clock::time_point now) {
        pending_.expire(now, [](const PendingConnection &p) { close(p.handle); });
    }

    // Drops the pending connections whose peer closed them and reads the
    // first bytes of those that sent some (entries follow the four fixed
    // ones in the order of pending_).
    void scan(const std::vector<pollfd> &entries) {
        pending_.remove_if([&](PendingConnection &p, size_t index) {
            const short events = entries[4 + index].revents;
            if ((events & (POLLRDHUP | POLLHUP | POLLERR)) == 0 &&
                ((events & POLLIN) == 0 || read_opening(p)))
                return false;
            close(p.handle);
            return true;
        });
        purge_doomed();
    }

    void purge_doomed() {
        pending_.remove_if([](const PendingConnection &p, size_t) {
            if (p.doomed)
                close(p.handle);
            return p.doomed;
        });
    }

    // Reads what a silent connection sent: a request's first byte makes it
    // plain; a join line is taken whole, up to its newline and never past
    // it, so that a request written right behind it stays for the client's
    // thread. False when the connection is to be closed: a malformed or too
    // long join line, or a token that waits on its port already (sent
    // twice: which of them is whose cannot be told; the first holder is
    // doomed too).
    bool read_opening(PendingConnection &p) {
        char bytes[kJoinLineMax + 1];
        const ssize_t n = recv(p.handle, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (p.line.empty() && bytes[0] != '#') {
            p.opening = Opening::kPlain;
            return true;
        }
        const void *newline = memchr(bytes, '\n', static_cast<size_t>(n));
        const size_t take = newline != nullptr
                                ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1
                                : static_cast<size_t>(n);
        if (p.line.size() + take > kJoinLineMax)
            return false;
        const ssize_t got = recv(p.handle, bytes, take, MSG_DONTWAIT);
        if (got <= 0)
            return false;
        p.line.append(bytes, static_cast<size_t>(got));
        if (p.line.back() != '\n')
            return true;  // the rest of the line is in flight
        p.line.pop_back();
        std::string token, name;
        if (!parse_join_line(p.line, token, name))
            return false;
        p.line.clear();
        if (!pending_.claim_token(p, std::move(token), std::move(name)))
            return false;
        note_token_address(p.address);
        return true;
    }

    // Forms every pair that can be formed now (only: just the pair of the
    // connection at that index).
    void match(Clock::time_point now, size_t only = SIZE_MAX) {
        TokenAddresses &tokens = token_addresses();
        pending_.match(
            now, [&](uint32_t address) { return tokens.recent(address, now); },
            [](const PendingConnection &p) { return still_open(p.handle); },
            [](const PendingConnection &p) { close(p.handle); },
            [&](PendingConnection request_half, PendingConnection notify_half) {
                register_pair(request_half, notify_half);
            },
            only);
    }

    // Takes every connection waiting on the two ports, one from each in
    // turn, so that a burst of joins is never left in the queues until the
    // next wake-up and each client's two halves meet while few others wait
    // (the pending list of one address is bounded).
    void accept_waiting(bool request_ready, bool notify_ready) {
        for (int n = 0; n < kAcceptBatch && (request_ready || notify_ready); ++n) {
            if (request_ready)
                request_ready = accept_next(pair_->request_server, false);
            // Not right after a failure on the other port: the pause holds for both.
            if (Clock::now() < paused_until_)
                return;
            if (notify_ready)
                notify_ready = accept_next(pair_->notify_server, true);
            if (Clock::now() < paused_until_)
                return;
        }
    }

    // One connection from the port: true when one was taken (more may wait),
    // false when none waits or the accept failed (then the acceptor pauses).
    bool accept_next(ServerSocket *endpoint, bool notification) {
        int errnum = 0;
        const int accepted = endpoint_accept(endpoint, &errnum);
        if (accepted == 0)
            return false;
        if (accepted > 0) {
            take(endpoint, notification);
            return true;
        }
        if ((errnum == EMFILE || errnum == ENFILE) && shed(endpoint))
            return true;
        if (errnum != EMFILE && errnum != ENFILE) {
            endpoint_fail("server_tcp", 3, 52, "Impossible d'accepter ", errnum);
            report_socket(132, "Impossible d'etablir la connexion TCP");
        }
        // A failure that lasts would otherwise spin the acceptor.
        paused_until_ = Clock::now() + kAcceptRetryPause;
        return false;
    }

    // Out of descriptors: the spare one makes room to accept the waiting
    // connection and close it at once, so that it is neither served nor
    // left to fill the queue while the peer retries. False when that could
    // not be done (then the acceptor pauses).
    bool shed(ServerSocket *endpoint) {
        if (spare_ < 0)
            spare_ = open_spare();
        if (spare_ < 0)
            return false;
        close(spare_);
        const int fd = accept4(endpoint->socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            close(fd);
        spare_ = open_spare();
        if (fd < 0)
            return false;
        refusals().no_descriptor.note(
            Clock::now(), "Plus de descripteur disponible, connexions fermées sans être servies");
        return true;
    }

    // A connection just accepted on endpoint: left pending, and paired at
    // once when its join line or its partner is there already.
    void take(ServerSocket *endpoint, bool notification) {
        const int fd = endpoint->socket_client;
        const sockaddr_in peer = endpoint->client_addr;
        // Closed while it waited in the port's queue: it never pairs.
        if (peer.sin_family != AF_INET || !still_open(fd)) {
            close(fd);
            return;
        }
        configure_connection(fd);
        const PendingConnection self{fd, peer.sin_addr.s_addr, peer.sin_port, Clock::now(),
                                     notification};
        pending_.set_per_address(pending_per_address());
        if (const std::optional<PendingConnection> pushed_out = pending_.add(self))
            close(pushed_out->handle);
        if (!read_opening(pending_.back())) {
            pending_.remove_if([&](const PendingConnection &p, size_t) { return p.handle == fd; });
            close(fd);
            purge_doomed();
            return;
        }
        // A silent other half of the same machine may have sent its join
        // line since it was looked at (accepted in this same wake-up, say):
        // looked at again before anything pairs by address, one look that
        // never waits.
        pending_.remove_if([&](PendingConnection &p, size_t) {
            if (p.handle == fd || p.opening != Opening::kSilent || p.notification == notification ||
                p.address != self.address || read_opening(p))
                return false;
            close(p.handle);
            return true;
        });
        purge_doomed();
        if (!pending_.empty() && pending_.back().handle == fd)
            match(Clock::now(), pending_.size() - 1);
    }

    // Hands the pair to a thread of its own, which decides on the join
    // (the host's admission routine may take its time), registers the
    // client and serves it.
    void register_pair(const PendingConnection &request_half,
                       const PendingConnection &notify_half) {
        std::unique_ptr<JoinStart> start(new (std::nothrow) JoinStart);
        if (start == nullptr) {
            close(request_half.handle);
            close(notify_half.handle);
            return;
        }
        start->request = *pair_->request_server;
        start->request.socket_client = request_half.handle;
        start->request.client_addr = peer_of(request_half);
        start->notify = *pair_->notify_server;
        start->notify.socket_client = notify_half.handle;
        start->notify.client_addr = peer_of(notify_half);
        start->by_token = request_half.opening == Opening::kToken;
        start->token = request_half.token;
        start->name = request_half.name;
        start->descriptor_cap = descriptor_cap_;
        reap_client_threads();
        ServerState &s = state();
        std::lock_guard guard(s.threads);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, join_main, start.get()) != 0) {
            report(138, "Impossible de créer le thread CLient");
            // Nobody would ever serve or close its connections otherwise.
            close(request_half.handle);
            close(notify_half.handle);
            return;
        }
        start.release();
        s.clients_running.insert(thread);
    }

    TcpServerPair *pair_;
    int stop_fd_;
    int reap_fd_;
    int descriptor_cap_;  // clients the descriptor limit had room for at the launch
    int spare_;           // kept open to be given up when no descriptor is left
    PendingList pending_;
    Clock::time_point paused_until_{};
};

// ---- joins -------------------------------------------------------------

// Closes both connections of a join that was not registered.
void close_join(const JoinStart &join) {
    close(join.request.socket_client);
    close(join.notify.socket_client);
}

// A pair formed by address, looked at once more before its join is
// decided, without waiting for anything a plain client would have to send:
// a join line that reached either half meanwhile is read now with its other
// half's (which has kJoinLineWait to come: only a client that sent '#'
// waits for it). True when the pair may be one client: both halves carry
// the same token (join then holds it), or neither began a join line (a
// request connection that sent nothing yet is looked at again by the
// client's thread at its first bytes: join_line_open). False when only one
// half carries a token, two different ones, or a bad line: the pair may be
// crossed.
bool recheck_pair(JoinStart &join) {
    const int request_fd = join.request.socket_client;
    const int notify_fd = join.notify.socket_client;
    char request_first = 0;
    char notify_first = 0;
    const ssize_t request_seen = recv(request_fd, &request_first, 1, MSG_PEEK | MSG_DONTWAIT);
    const ssize_t notify_seen = recv(notify_fd, &notify_first, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool request_line = request_seen > 0 && request_first == '#';
    const bool notify_line = notify_seen > 0 && notify_first == '#';
    if (!request_line && !notify_line) {
        join.join_line_open = request_seen <= 0;
        return true;
    }
    // A request first on one half, a join line on the other.
    if (request_seen > 0 && !request_line)
        return false;
    const auto deadline = Clock::now() + kJoinLineWait;
    std::string request_text, notify_text;
    if (read_join_line(request_fd, deadline, request_text) != 1 ||
        read_join_line(notify_fd, deadline, notify_text) != 1)
        return false;
    std::string request_token, notify_token, name, ignored;
    if (!parse_join_line(request_text, request_token, name) ||
        !parse_join_line(notify_text, notify_token, ignored) || request_token != notify_token)
        return false;
    note_token_address(join.request.client_addr.sin_addr.s_addr);
    join.by_token = true;
    join.token = request_token;
    join.name = name;
    return true;
}

// A refused join: a token client gets the reason in one line; then both
// connections are shut down for writing and closed once the client has
// read the line and closed (a close with unread bytes would reset the
// connection and lose the line), after kRefusalLinger at most.
void refuse_join(const JoinStart &join, const std::string &reason) {
    const int request_fd = join.request.socket_client;
    if (join.by_token) {
        const std::string line =
            std::string("{\"") + kRefusedKey + "\": \"" + json_text::json_escape(reason) + "\"}\n";
        if (send(request_fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // The client is gone: nothing to tell it.
        }
        shutdown(request_fd, SHUT_WR);
        shutdown(join.notify.socket_client, SHUT_WR);
        const auto deadline = Clock::now() + kRefusalLinger;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd entries[2] = {{request_fd, POLLIN, 0}, {state().stop_fd, POLLIN, 0}};
            const int ready = poll(entries, entries[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
            if (ready > 0 && entries[1].revents != 0)
                break;
            if (ready <= 0)
                continue;
            char bytes[512];
            const ssize_t n = recv(request_fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    close_join(join);
}

// Decides on a join and registers it: the id of the new client, or -1 when
// it was refused or closed. Caps and admission go by the request
// connection's peer address.
int decide_join(JoinStart &join) {
    if (!join.by_token && !recheck_pair(join)) {
        close_join(join);
        return -1;
    }
    if (state().stopping.load(std::memory_order_acquire)) {
        close_join(join);
        return -1;
    }
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &join.request.client_addr.sin_addr, address, sizeof address);
    if (const auto routine = admission_routine()) {
        const JoinRequest request{address, ntohs(join.request.client_addr.sin_port), join.name,
                                  join.by_token};
        std::string reason;
        try {
            reason = (*routine)(request);
        } catch (...) {
            reason = kRefusedByException;
        }
        if (!reason.empty()) {
            refuse_join(join, reason);
            return -1;
        }
    }
    const ServerLimits limits = server_limits();
    int total = std::min(limits.clients_total, join.descriptor_cap);
    const int max_players = server_info().max_players;
    if (max_players > 0 && max_players < total)
        total = max_players;
    const int client_id = admit_client(&join.request, &join.notify, limits.clients_per_address, total);
    if (client_id >= 0)
        return client_id;
    char text[192];
    const char *reason = kRefusedNoMemory;
    if (client_id == kAdmitAddressFull) {
        snprintf(text, sizeof text, "Client refusé, l'adresse %s a déjà %d clients", address,
                 limits.clients_per_address);
        refusals().address_full.note(Clock::now(), text);
        reason = kRefusedAddressFull;
    } else if (client_id == kAdmitServerFull) {
        snprintf(text, sizeof text, "Client refusé, le serveur a déjà %d clients", total);
        refusals().server_full.note(Clock::now(), text);
        reason = kRefusedServerFull;
    }
    refuse_join(join, reason);
    return -1;
}

// The thread of one pair formed by the acceptor: the join is decided on it,
// so a slow admission routine holds up no other join; an admitted client
// is served on it. A token client learns its id before any reply.
void *join_main(void *arg) {
    t_server_thread = true;
    std::unique_ptr<JoinStart> join(static_cast<JoinStart *>(arg));
    const int client_id = decide_join(*join);
    if (client_id >= 0) {
        if (join->by_token) {
            char line[48];
            snprintf(line, sizeof line, "{\"%s\": %d}\n", kIdKey, client_id);
            client_send_request(&client_record(client_id)->client, line);
        }
        // Registered while a stop removed every client: it leaves at once.
        if (state().stopping.load(std::memory_order_acquire))
            drop_client(client_record(client_id), kLeaveStopped);
        const bool join_line_open = join->join_line_open;
        join.reset();
        serve_client(client_id, join_line_open);
        release_client(client_id);
    }
    end_client_thread();
    return nullptr;
}

}  // namespace

namespace core {

void note_token_address(uint32_t address) {
    token_addresses().note(address, Clock::now());
}

// The descriptor an acceptor keeps to give up when no other is left.
int open_spare() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void run_acceptor(TcpServerPair *pair, int stop_fd, int reap_fd, int spare) {
    {
        Acceptor acceptor(pair, stop_fd, reap_fd, spare);
        acceptor.run();
    }
    server_close(pair->request_server);
    server_close(pair->notify_server);
    free(pair);
}

void *acceptor_main(void *arg) {
    t_server_thread = true;
    const AcceptorStart start = *static_cast<AcceptorStart *>(arg);
    delete static_cast<AcceptorStart *>(arg);
    run_acceptor(start.pair, state().stop_fd, state().reap_fd, start.spare);
    return nullptr;
}

}  // namespace core

void *tcp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    t_server_thread = true;
    run_acceptor(static_cast<TcpServerPair *>(arg), -1, -1, -1);
    return nullptr;
}

}  // namespace crateclashers
