// The acceptor: takes the connections of both ports, pairs a request
// connection with a notification connection from the same peer address,
// registers the pair as a client within the caps and starts its thread.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/pending_connections.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/server_core.hpp"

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
        ++count_;
        snprintf(detail_, sizeof detail_, "%s", detail);
        flush(now);
    }
    // Writes the line when occurrences wait and the interval has passed.
    void flush(Clock::time_point now) {
        if (count_ == 0 || now < next_)
            return;
        char text[256];
        snprintf(text, sizeof text, "%s (%llu)", detail_, static_cast<unsigned long long>(count_));
        report(line_, text);
        count_ = 0;
        next_ = now + kRefusalReportInterval;
    }
    // When flush has a line to write; max when none waits.
    Clock::time_point due() const { return count_ == 0 ? Clock::time_point::max() : next_; }

  private:
    int line_;
    unsigned long long count_ = 0;
    Clock::time_point next_{};
    char detail_[192] = "";
};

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
        for (;;) {
            const auto now = Clock::now();
            expire(now);
            for (RefusalReport *r : {&address_full_, &server_full_, &no_descriptor_})
                r->flush(now);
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
            for (const PendingConnection &p : pending_)
                entries.push_back({p.watched ? socket_of(p.handle) : platform::kNoSocket,
                                   platform::kPeerClosed, 0});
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
            drop_closed(entries);
            accept_waiting(entries[1].found != 0, entries[2].found != 0);
        }
    }

  private:
    int timeout_ms(Clock::time_point now) const {
        Clock::time_point next = Clock::time_point::max();
        if (now < paused_until_)
            next = paused_until_;
        next = std::min(next, pending_.next_expiry());
        for (const RefusalReport *r : {&address_full_, &server_full_, &no_descriptor_})
            next = std::min(next, r->due());
        if (next == Clock::time_point::max())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    }

    // Pending connections are in arrival order: the oldest go first.
    void expire(Clock::time_point now) {
        pending_.expire(now, [this](const PendingConnection &p) { discard(p.handle); });
    }

    // Drops the pending connections whose peer closed them (entries follow
    // the four fixed ones in the order of pending_). Where the system tells a
    // peer's close only through readability, a close behind bytes that wait
    // is seen only once they are read: the acceptor reads them and keeps them
    // for the client's first reception. Past kRequestMax held, the connection
    // is watched no more (it would be found at every wait), and its close is
    // seen at its pairing or its expiry.
    void drop_closed(const std::vector<platform::PollEntry> &entries) {
        pending_.remove_if([&](PendingConnection &p, size_t index) {
            const unsigned found = entries[4 + index].found;
            bool closed = (found & (platform::kPeerClosed | platform::kFailed)) != 0;
            if (!closed && (found & platform::kReadable) != 0) {
                closed = !hold_received(p.handle);
                if (!closed && held_[p.handle].size() >= kRequestMax)
                    p.watched = false;
            }
            if (closed)
                discard(p.handle);
            return closed;
        });
    }

    // Reads what waits on a pending connection into what it holds: false
    // once the peer's close (or a failure) came.
    bool hold_received(int connection) {
        std::string &held = held_[connection];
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
        no_descriptor_.note(Clock::now(),
                            "Plus de descripteur disponible, connexions fermées sans être servies");
        return true;
    }

    // A connection just accepted on endpoint: paired, or left pending.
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
        // The oldest other half from the same machine, skipping the closed ones.
        while (const std::optional<PendingConnection> other =
                   pending_.take_partner(self.address, notification)) {
            if (!open_for_pairing(other->handle)) {
                discard(other->handle);
                continue;
            }
            register_pair(notification ? *other : self, notification ? self : *other);
            return;
        }
        if (const std::optional<PendingConnection> pushed_out = pending_.add(self))
            discard(pushed_out->handle);
    }

    // Each clone keeps its own connection and that connection's peer. A
    // pair past the caps is closed: one machine must not start thousands of
    // threads, nor all machines together more than the descriptors allow.
    void register_pair(const PendingConnection &request_half,
                       const PendingConnection &notify_half) {
        ServerSocket *request = pair_->request_server;
        ServerSocket *notify = pair_->notify_server;
        request->socket_client = request_half.handle;
        request->client_addr = peer_of(request_half);
        notify->socket_client = notify_half.handle;
        notify->client_addr = peer_of(notify_half);
        const ServerLimits limits = server_limits();
        const int total = std::min(limits.clients_total, descriptor_cap_);
        // What the acceptor read of the request half goes to the client's
        // first reception; the notification half's peer never writes.
        std::string received;
        if (const auto held = held_.find(request_half.handle); held != held_.end()) {
            received = std::move(held->second);
            held_.erase(held);
        }
        held_.erase(notify_half.handle);
        const int client_id =
            admit_client(request, notify, limits.clients_per_address, total, std::move(received));
        if (client_id < 0) {
            server_close_client(request);
            server_close_client(notify);
            refused(client_id, peer_of(request_half), limits.clients_per_address, total);
            return;
        }
        reap_client_threads();
        ServerState &s = state();
        std::lock_guard guard(s.threads);
        pthread_t thread;
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(client_id));
        if (pthread_create(&thread, nullptr, client_main, arg) != 0) {
            report(138, "Impossible de créer le thread CLient");
            // Nobody would ever serve or close its connections otherwise. The
            // record, not get_client: the client may have been removed already.
            drop_client(client_record(client_id), kLeaveRemoved);
            release_client(client_id);
            return;
        }
        s.clients_running.insert(thread);
    }

    void refused(int result, const SocketAddress &peer, int per_address, int total) {
        char text[192];
        if (result == kAdmitAddressFull) {
            char address[16];
            platform::ipv4_text(socket_address_host(peer), address);
            snprintf(text, sizeof text, "Client refusé, l'adresse %s a déjà %d clients", address,
                     per_address);
            address_full_.note(Clock::now(), text);
        } else if (result == kAdmitServerFull) {
            snprintf(text, sizeof text, "Client refusé, le serveur a déjà %d clients", total);
            server_full_.note(Clock::now(), text);
        }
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
    RefusalReport address_full_{135};
    RefusalReport server_full_{136};
    RefusalReport no_descriptor_{134};
};

}  // namespace

namespace core {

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
