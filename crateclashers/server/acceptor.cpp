// The acceptor: takes the connections of both ports and pairs a request
// connection with a notification connection, by the token of their join
// lines or else by peer address, and starts a thread for each pair, on
// which the join is decided (the host's admission, the caps) and the client
// registered and served.
#include <pthread.h>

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
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/platform/system.hpp"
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
constexpr long long kReservedDescriptors = 64;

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

// A refused pair that had sent nothing when its join was decided waits this
// long for a join line before it is closed: a token client whose lines were
// late reads its refusal then, instead of a close it could not tell from a
// crossed pair. Only refused joins wait.
constexpr auto kRefusalLineWait = std::chrono::milliseconds(200);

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

// Reads what waits on connection, without waiting, behind what held has
// (kRequestMax in all at most): false once the peer's close (or a
// failure) came.
bool receive_waiting(int connection, std::string &held) {
    char bytes[kRequestMax];
    while (held.size() < kRequestMax) {
        const long long got = platform::socket_receive(socket_of(connection), bytes,
                                                       kRequestMax - held.size(), false);
        if (got > 0) {
            held.append(bytes, static_cast<size_t>(got));
            continue;
        }
        return got < 0 && platform::error_would_block(errno);
    }
    return true;
}

// The join line at the start of held, once it is whole (waiting for its
// bytes on connection until deadline), into line without its newline; the
// line is taken off held, what follows it stays. False when held does not
// begin with '#', the line passes kJoinLineMax, or the connection ended or
// the deadline passed first.
bool take_join_line(int connection, std::string &held, Clock::time_point deadline,
                    std::string &line) {
    for (;;) {
        if (held.empty() || held[0] != '#')
            return false;
        const size_t newline = held.find('\n');
        if (newline != std::string::npos && newline < kJoinLineMax) {
            line.assign(held, 0, newline);
            held.erase(0, newline + 1);
            return true;
        }
        if (held.size() >= kJoinLineMax)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        platform::PollEntry entry{socket_of(connection), platform::kReadable, 0};
        if (platform::poll_sockets(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
        const size_t before = held.size();
        if (!receive_waiting(connection, held) && held.size() == before)
            return false;
    }
}

// Registered clients that the descriptor limit leaves room for, two
// descriptors each.
int descriptor_client_cap() {
    const long long limit = platform::descriptor_limit();
    if (limit < 0)
        return INT_MAX;
    if (limit <= kReservedDescriptors + 2)
        return 1;
    return static_cast<int>(std::min<long long>((limit - kReservedDescriptors) / 2, INT_MAX));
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
void configure_connection(platform::Socket s) {
    // A vanished peer is found out after idle + interval * probes seconds,
    // and bytes left unacknowledged give up after the same time, or a
    // vanished peer would hold on for minutes.
    platform::socket_keepalive(s, kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds,
                               kKeepaliveProbes);
    // Every message goes out in one send: without Nagle's wait for the peer's
    // acknowledgement, a notification that follows another leaves at once.
    platform::socket_no_delay(s);
    // A fixed send buffer instead of the kernel's autotuning up to several
    // MiB per socket: clients that stop reading then hold little kernel
    // memory, and what waits beyond it is counted in the outbound budget.
    platform::socket_send_buffer(s, server_limits().send_buffer);
}

// False once the peer of a pending connection has closed or reset it.
bool still_open(int connection) {
    return !platform::socket_peer_closed(socket_of(connection));
}

void close_connection(int connection) {
    platform::socket_close(socket_of(connection));
}

// The peer address of a pending connection as an endpoint records it.
SocketAddress peer_of(const PendingConnection &p) {
    SocketAddress peer{};
    peer.family = kAddressFamilyIpv4;
    peer.port = p.port;
    peer.address = p.address;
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
    std::string received;         // bytes read from the request connection, not served yet
    int descriptor_cap;
};

void *join_main(void *arg);

class Acceptor {
  public:
    // spare: the descriptor to give up when none is left, which it owns
    // (-1: it opens its own).
    Acceptor(TcpServerPair *pair, platform::Waker *stop, platform::Waker *reap, int spare)
        : pair_(pair), stop_(stop != nullptr ? stop->socket() : platform::kNoSocket),
          reap_(reap), descriptor_cap_(descriptor_client_cap()),
          spare_(spare >= 0 ? spare : open_spare()) {}
    ~Acceptor() {
        for (const PendingConnection &p : pending_)
            close_connection(p.handle);
        platform::release_descriptor(spare_);
    }
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Accepts and pairs until a stop.
    void run() {
        std::vector<platform::PollEntry> entries;
        Refusals &r = refusals();
        for (;;) {
            const auto now = Clock::now();
            expire(now);
            match(now);
            for (RefusalReport *report : {&r.address_full, &r.server_full, &r.no_descriptor})
                report->flush(now);
            const bool listening = now >= paused_until_;
            entries.clear();
            const platform::Socket reap = reap_ != nullptr ? reap_->socket() : platform::kNoSocket;
            entries.push_back({stop_, platform::kReadable, 0});
            entries.push_back({listening ? socket_of(pair_->request_server->socket)
                                         : platform::kNoSocket,
                               platform::kReadable, 0});
            entries.push_back({listening ? socket_of(pair_->notify_server->socket)
                                         : platform::kNoSocket,
                               platform::kReadable, 0});
            entries.push_back({reap, platform::kReadable, 0});
            // Silent connections are watched for their first bytes too.
            for (const PendingConnection &p : pending_)
                entries.push_back({p.watched ? socket_of(p.handle) : platform::kNoSocket,
                                   platform::kPeerClosed |
                                       (p.opening == Opening::kSilent ? platform::kReadable : 0U),
                                   0});
            const int ready = platform::poll_sockets(entries.data(), static_cast<int>(entries.size()),
                                                     timeout_ms(now));
            if (ready < 0) {
                // A poll that fails for want of memory would fail again at
                // once: wait a little before the next one.
                if (errno != EINTR)
                    std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            if (entries[0].found != 0)
                return;
            if (entries[3].found != 0) {
                // Another acceptor may have cleared it first: reaping then
                // finds nothing to do.
                reap_->clear();
                reap_client_threads();
            }
            scan(entries);
            accept_waiting(entries[1].found != 0, entries[2].found != 0);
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
        pending_.expire(now, [this](const PendingConnection &p) { discard(p.handle); });
    }

    // Drops the pending connections whose peer closed them and reads the
    // first bytes of the silent ones that sent some (entries follow the four
    // fixed ones in the order of pending_). Where the system tells a peer's
    // close only through readability, a close behind bytes that wait is seen
    // only once they are read: the acceptor reads them and keeps them for
    // the client's first reception. Past kRequestMax held, the connection is
    // watched no more (it would be found at every wait), and its close is
    // seen at its pairing or its expiry.
    void scan(const std::vector<platform::PollEntry> &entries) {
        pending_.remove_if([&](PendingConnection &p, size_t index) {
            const unsigned found = entries[4 + index].found;
            bool closed = (found & (platform::kPeerClosed | platform::kFailed)) != 0;
            if (!closed && (found & platform::kReadable) != 0) {
                closed = p.opening == Opening::kSilent ? !read_opening(p) : !hold_received(p.handle);
                if (!closed && held_[p.handle].size() >= kRequestMax)
                    p.watched = false;
            }
            if (closed)
                discard(p.handle);
            return closed;
        });
        purge_doomed();
    }

    void purge_doomed() {
        pending_.remove_if([&](const PendingConnection &p, size_t) {
            if (p.doomed)
                discard(p.handle);
            return p.doomed;
        });
    }

    // Reads what waits on a pending connection into what it holds: false
    // once the peer's close (or a failure) came.
    bool hold_received(int connection) {
        return receive_waiting(connection, held_[connection]);
    }

    // Reads what a silent connection sent: a request's first byte makes it
    // plain; a whole join line is taken off what it holds, so that a
    // request written right behind it stays for the client's thread. False
    // when the connection is to be closed: its peer's close, a malformed or
    // too long join line, or a token that waits on its port already (sent
    // twice: which of them is whose cannot be told; the first holder is
    // doomed too).
    bool read_opening(PendingConnection &p) {
        if (!hold_received(p.handle))
            return false;
        std::string &held = held_[p.handle];
        if (held.empty())
            return true;
        if (held[0] != '#') {
            p.opening = Opening::kPlain;
            return true;
        }
        const size_t newline = held.find('\n');
        if (newline == std::string::npos || newline >= kJoinLineMax) {
            if (held.size() >= kJoinLineMax)
                return false;
            p.line = held;  // the rest of the line is in flight
            return true;
        }
        std::string token, name;
        if (!parse_join_line(std::string_view(held).substr(0, newline), token, name))
            return false;
        held.erase(0, newline + 1);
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
            [&](const PendingConnection &p) { return open_for_pairing(p.handle); },
            [&](const PendingConnection &p) { discard(p.handle); },
            [&](PendingConnection request_half, PendingConnection notify_half) {
                register_pair(request_half, notify_half);
            },
            only);
    }

    // False once the peer of a connection has closed or reset it. Where the
    // system cannot see a close behind bytes that wait, the bytes are read
    // (and held) first: a client that sent its request and left must not
    // give its request half to the next client of its machine.
    bool open_for_pairing(int connection) {
        if (!still_open(connection))
            return false;
        return platform::socket_peer_closed_behind_data() || hold_received(connection);
    }

    // Closes a pending connection with what it held.
    void discard(int connection) {
        held_.erase(connection);
        close_connection(connection);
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
        platform::release_descriptor(spare_);
        const platform::Socket shed = platform::socket_accept(socket_of(endpoint->socket), nullptr);
        if (shed != platform::kNoSocket)
            platform::socket_close(shed);
        spare_ = open_spare();
        if (shed == platform::kNoSocket)
            return false;
        refusals().no_descriptor.note(
            Clock::now(), "Plus de descripteur disponible, connexions fermées sans être servies");
        return true;
    }

    // A connection just accepted on endpoint: left pending, and paired at
    // once when its join line or its partner is there already.
    void take(ServerSocket *endpoint, bool notification) {
        const int fd = endpoint->socket_client;
        const SocketAddress peer = endpoint->client_addr;
        // Closed while it waited in the port's queue: it never pairs.
        if (peer.family != kAddressFamilyIpv4 || !open_for_pairing(fd)) {
            discard(fd);
            return;
        }
        configure_connection(socket_of(fd));
        const PendingConnection self{fd, peer.address, peer.port, Clock::now(), notification};
        pending_.set_per_address(pending_per_address());
        if (const std::optional<PendingConnection> pushed_out = pending_.add(self))
            discard(pushed_out->handle);
        if (!read_opening(pending_.back())) {
            pending_.remove_if([&](const PendingConnection &p, size_t) { return p.handle == fd; });
            discard(fd);
            purge_doomed();
            return;
        }
        // A silent other half of the same machine may have sent its join
        // line since it was looked at (accepted in this same wake-up, say):
        // looked at again before anything pairs by address, one reception
        // that never waits.
        pending_.remove_if([&](PendingConnection &p, size_t) {
            if (p.handle == fd || p.opening != Opening::kSilent || p.notification == notification ||
                p.address != self.address || read_opening(p))
                return false;
            discard(p.handle);
            return true;
        });
        purge_doomed();
        if (!pending_.empty() && pending_.back().handle == fd)
            match(Clock::now(), pending_.size() - 1);
    }

    // Hands the pair to a thread of its own, which decides on the join
    // (the host's admission routine may take its time), registers the
    // client and serves it. What the acceptor read of the request half goes
    // to the client's first reception; the notification half's peer never
    // writes.
    void register_pair(const PendingConnection &request_half,
                       const PendingConnection &notify_half) {
        std::unique_ptr<JoinStart> start(new (std::nothrow) JoinStart);
        if (start == nullptr) {
            discard(request_half.handle);
            discard(notify_half.handle);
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
        if (const auto held = held_.find(request_half.handle); held != held_.end()) {
            start->received = std::move(held->second);
            held_.erase(held);
        }
        held_.erase(notify_half.handle);
        start->descriptor_cap = descriptor_cap_;
        reap_client_threads();
        ServerState &s = state();
        std::lock_guard guard(s.threads);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, join_main, start.get()) != 0) {
            report(138, "Impossible de créer le thread CLient");
            // Nobody would ever serve or close its connections otherwise.
            close_connection(request_half.handle);
            close_connection(notify_half.handle);
            return;
        }
        start.release();
        s.clients_running.insert(thread);
    }

    TcpServerPair *pair_;
    platform::Socket stop_;   // readable from the start of a stop on
    platform::Waker *reap_;   // raised by a client thread that ended; may be null
    int descriptor_cap_;  // clients the descriptor limit had room for at the launch
    int spare_;           // kept open to be given up when no descriptor is left
    PendingList pending_;
    // Bytes read from pending connections, by connection (see drop_closed).
    std::unordered_map<int, std::string> held_;
    Clock::time_point paused_until_{};
};

// ---- joins -------------------------------------------------------------

// Closes both connections of a join that was not registered.
void close_join(const JoinStart &join) {
    close_connection(join.request.socket_client);
    close_connection(join.notify.socket_client);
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
    const int request = join.request.socket_client;
    const int notify = join.notify.socket_client;
    std::string notify_held;
    receive_waiting(request, join.received);
    receive_waiting(notify, notify_held);
    const bool request_line = !join.received.empty() && join.received[0] == '#';
    const bool notify_line = !notify_held.empty() && notify_held[0] == '#';
    if (!request_line && !notify_line) {
        join.join_line_open = join.received.empty();
        return true;
    }
    // A request first on one half, a join line on the other.
    if (!join.received.empty() && !request_line)
        return false;
    const auto deadline = Clock::now() + kJoinLineWait;
    std::string request_text, notify_text;
    if (!take_join_line(request, join.received, deadline, request_text) ||
        !take_join_line(notify, notify_held, deadline, notify_text))
        return false;
    std::string request_token, notify_token, name, ignored;
    if (!parse_join_line(request_text, request_token, name) ||
        !parse_join_line(notify_text, notify_token, ignored) || request_token != notify_token)
        return false;
    note_token_address(join.request.client_addr.address);
    join.by_token = true;
    join.token = request_token;
    join.name = name;
    return true;
}

// A pair refused while it had sent nothing (join_line_open): the join lines
// of a token client may still come. Waits kRefusalLineWait for the request
// connection's first bytes; a join line there, with the same token on the
// other half, makes it a token join, which reads the reason.
void await_join_lines(JoinStart &join) {
    if (!join.join_line_open)
        return;
    const int request = join.request.socket_client;
    const auto deadline = Clock::now() + kRefusalLineWait;
    while (join.received.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return;
        platform::PollEntry entry{socket_of(request), platform::kReadable, 0};
        if (platform::poll_sockets(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return;
        if (!receive_waiting(request, join.received) && join.received.empty())
            return;
    }
    std::string request_text, notify_text, notify_held;
    const auto lines_deadline = Clock::now() + kJoinLineWait;
    std::string token, name, notify_token, ignored;
    if (take_join_line(request, join.received, lines_deadline, request_text) &&
        receive_waiting(join.notify.socket_client, notify_held) &&
        take_join_line(join.notify.socket_client, notify_held, lines_deadline, notify_text) &&
        parse_join_line(request_text, token, name) &&
        parse_join_line(notify_text, notify_token, ignored) && token == notify_token)
        join.by_token = true;
}

// A refused join: a token client gets the reason in one line; then both
// connections are shut down for sending and closed once the client has
// read the line and closed (a close with unread bytes would reset the
// connection and lose the line), after kRefusalLinger at most.
void refuse_join(const JoinStart &join, const std::string &reason) {
    const platform::Socket request = socket_of(join.request.socket_client);
    if (join.by_token) {
        const std::string line =
            std::string("{\"") + kRefusedKey + "\": \"" + json_text::json_escape(reason) + "\"}\n";
        const platform::SendPart part{line.data(), line.size()};
        if (platform::socket_send_nowait(request, &part, 1) < 0) {
            // The client is gone: nothing to tell it.
        }
        platform::socket_shutdown_send(request);
        platform::socket_shutdown_send(socket_of(join.notify.socket_client));
        const auto deadline = Clock::now() + kRefusalLinger;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            platform::PollEntry entries[2] = {{request, platform::kReadable, 0},
                                              {state().stop.socket(), platform::kReadable, 0}};
            const int ready = platform::poll_sockets(entries, 2, static_cast<int>(left));
            if (ready > 0 && entries[1].found != 0)
                break;
            if (ready <= 0)
                continue;
            char bytes[512];
            const long long n = platform::socket_receive(request, bytes, sizeof bytes, false);
            if (n == 0 || (n < 0 && !platform::error_would_block(errno) && errno != EINTR))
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
    const SocketAddress &peer = join.request.client_addr;
    char address[16];
    platform::ipv4_text(socket_address_host(peer), address);
    if (const auto routine = admission_routine()) {
        const auto *port = reinterpret_cast<const unsigned char *>(&peer.port);
        const JoinRequest request{address, (port[0] << 8) | port[1], join.name, join.by_token};
        std::string reason;
        try {
            reason = (*routine)(request);
        } catch (...) {
            reason = kRefusedByException;
        }
        if (!reason.empty()) {
            await_join_lines(join);
            refuse_join(join, reason);
            return -1;
        }
    }
    const ServerLimits limits = server_limits();
    int total = std::min(limits.clients_total, join.descriptor_cap);
    const int max_players = server_info().max_players;
    if (max_players > 0 && max_players < total)
        total = max_players;
    const int client_id = admit_client(&join.request, &join.notify, limits.clients_per_address,
                                       total, std::move(join.received));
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
    await_join_lines(join);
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
    return platform::reserve_descriptor();
}

void run_acceptor(TcpServerPair *pair, platform::Waker *stop, platform::Waker *reap, int spare) {
    {
        Acceptor acceptor(pair, stop, reap, spare);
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
    run_acceptor(start.pair, &state().stop, &state().reap, start.spare);
    return nullptr;
}

}  // namespace core

void *tcp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    t_server_thread = true;
    run_acceptor(static_cast<TcpServerPair *>(arg), nullptr, nullptr, -1);
    return nullptr;
}

}  // namespace crateclashers
