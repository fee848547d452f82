#include "crateclashers/server/crateclashers_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/log/output.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/json/json_text.hpp"
#include "crateclashers/server/admission.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/peer_log.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/request_stream.hpp"
#include "crateclashers/server/routing.hpp"
#include "crateclashers/server/server_info.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

ArrayList get;
ArrayList post;

const char *const error_code[2] = {"520", "400"};
const char *const error_message[2] = {"Unknown error", "Bad Request"};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kModule = "crateclashers_server";
constexpr int kMaxFailures = 3;

// Threads of the servers: the discovery responders and the acceptors, and
// the client threads that the acceptors start. All are joined by a stop.
struct ServerState {
    std::mutex lifecycle;  // launches and stops
    int stop_fd = -1;      // eventfd, readable from the start of a stop on
    int reap_fd = -1;      // eventfd, raised by a client thread that ended
    std::atomic<bool> stopping{false};
    std::atomic<ClientJoinHandler> on_join{nullptr};
    std::atomic<ClientLeaveHandler> on_leave{nullptr};
    // Set while a server object holds the routing; the events it replaced.
    std::atomic<RouteFunction> route{nullptr};
    // The request port of the TCP server launched last, for the details
    // answer of discovery; 0 while none runs.
    std::atomic<int> request_port{0};
    ClientJoinHandler saved_join = nullptr;    // lifecycle's lock
    ClientLeaveHandler saved_leave = nullptr;  // lifecycle's lock
    std::vector<pthread_t> services;  // lifecycle's lock

    std::mutex threads;  // the two sets below
    std::unordered_set<pthread_t> clients_running;
    std::vector<pthread_t> clients_ended;  // not joined yet
};

// Never destroyed: detached threads may still use it while the process exits.
ServerState &state() {
    static ServerState *instance = new ServerState;
    return *instance;
}

// Set in every thread that the servers run, where a stop cannot wait for itself.
thread_local bool t_server_thread = false;

// With a client, the line is that client's peer's: it takes from the log
// budget of the peer's address (lines no peer causes are never limited).
void report(int line, const char *message, const Client *peer = nullptr) {
    const DiagPeer scope(peer != nullptr
                             ? record_of(const_cast<Client *>(peer))->peer_address.load(
                                   std::memory_order_relaxed)
                             : 0);
    diag_message(kModule, line, message);
}

// A diagnostic ending in the text of the last endpoint failure.
void report_socket(int line, const char *message) {
    const int code = serrno.load(std::memory_order_relaxed);
    diag_detail(kModule, line, message, code >= 0 && code < 8 ? serrlib[code] : "");
}

void progress(const char *line) {
    if (!progress_lines())
        return;
    if (const LineSink sink = line_sink())
        return sink(line, strlen(line));
    progress_write(line, strlen(line));
}

// The line before each request, the most frequent one: queued without the
// output's lock (progress_write_waiting).
void progress_waiting() {
    if (!progress_lines())
        return;
    if (const LineSink sink = line_sink())
        return sink(kWaitingLine, kWaitingLength);
    progress_write_waiting();
}

// A request that got as far as its dispatch and failed there.
int reject(Client *client, int line, const char *message) {
    report(line, message, client);
    send_err_client(client->id, 1);
    return 0;
}

// The result of call(), or failed after a diagnostic line with the text of
// the exception it threw: no exception of a handler leaves a server thread.
template <typename Call>
auto guarded(int line, const char *message, decltype(std::declval<Call>()()) failed, Call call) {
    try {
        return call();
    } catch (const std::exception &e) {
        diag_detail(kModule, line, message, e.what());
    } catch (...) {
        diag_detail(kModule, line, message, "exception inconnue");
    }
    return failed;
}

// The handler of a request: the routing's while a server object holds it,
// else the one registered in the list of its method.
int call_handler(ArrayList *list, const char *resource, Client *client, JsonParser *params) {
    return guarded(266, "Exception dans le callback", -1, [&] {
        if (const RouteFunction route = state().route.load(std::memory_order_acquire))
            return route(client, list == &post, resource, params);
        return arraylist_call(list, resource, client->id, params);
    });
}

// Refuses a change of the handlers while a server object holds the routing.
bool routing_refused(int line) {
    if (state().route.load(std::memory_order_acquire) == nullptr)
        return false;
    report(line, "Le routage appartient au GameServer en cours");
    return true;
}

// False when method or resource holds a newline: the head line would end
// early, and every later notification on the connection would be misread.
bool head_line_fits(const char *method, const char *resource) {
    return strchr(method, '\n') == nullptr && strchr(resource, '\n') == nullptr;
}

// The parts of the notification "method resource\n<json>\n".
struct NotificationParts {
    NotificationParts(const char *method, const char *resource, const char *json)
        : parts{{const_cast<char *>(method), strlen(method)},
                {const_cast<char *>(" "), 1},
                {const_cast<char *>(resource), strlen(resource)},
                {const_cast<char *>("\n"), 1},
                {const_cast<char *>(json), strlen(json)},
                {const_cast<char *>("\n"), 1}} {}
    iovec parts[6];
};

// ---- discovery ---------------------------------------------------------

// The pause after a failed wait or reception: an error that persists is
// retried ten times a second, not in a busy loop.
constexpr auto kDiscoveryRetryPause = std::chrono::milliseconds(100);

// Pauses after an error, or until a stop begins: true then.
bool discovery_pause(int stop_fd) {
    if (stop_fd < 0) {
        poll(nullptr, 0, static_cast<int>(kDiscoveryRetryPause.count()));
        return false;
    }
    pollfd entry = {stop_fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(kDiscoveryRetryPause.count())) > 0 &&
           entry.revents != 0;
}

// The local port of a bound socket (the one the system chose for port 0).
int bound_port(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The details probe: its text, in a datagram at least as large as the probe
// a browser sends, so that the answer is never larger than the question.
bool is_details_probe(const char *buffer, size_t length, size_t received) {
    return received >= kDetailsProbeSize && length == kDetailsProbeLength &&
           memcmp(buffer, kDetailsProbe, kDetailsProbeLength) == 0;
}

// The details answer of the server as it is now; false while no TCP server
// runs (a browser could not join it: it gets the plain announcement alone)
// or when memory runs out.
bool discovery_details(std::string &details) {
    const int port = state().request_port.load(std::memory_order_acquire);
    if (port == 0)
        return false;
    try {
        const ServerInfo info = server_info();
        // The most clients the server takes: its maximum of players, within
        // its cap of clients in all.
        const int total = server_limits().clients_total;
        const int maximum = info.max_players > 0 ? std::min(info.max_players, total) : total;
        details = details_answer(info, port, live_client_count(), maximum, kDetailsProbeSize);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void serve_discovery(ServerSocket *endpoint, int stop_fd) {
    char buffer[kRequestMax + 1];
    buffer[kRequestMax] = '\0';
    for (;;) {
        if (stop_fd >= 0) {
            pollfd entries[2] = {{endpoint->socket, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(entries, 2, -1) < 0) {
                // An interruption is waited out again at once, a failure
                // after a pause.
                if (errno != EINTR && discovery_pause(stop_fd))
                    return;
                continue;
            }
            if (entries[1].revents != 0)
                return;
            if (entries[0].revents == 0)
                continue;
        }
        const ssize_t received = endpoint->receive_op(endpoint, buffer, kRequestMax);
        if (received < 0) {
            report_socket(98, "Impossible de recevoir le demande de recherche");
            if (discovery_pause(stop_fd))
                return;
            continue;
        }
        // Only the exact probe is answered: answering a leading part of it
        // (an empty datagram too) would reflect 26 bytes to any spoofed sender.
        const size_t length = strnlen(buffer, static_cast<size_t>(received));
        const char *answer = nullptr;
        std::string details;
        if (length == kProbeLength && memcmp(buffer, kProbe, kProbeLength) == 0) {
            answer = kAnnouncement;
        } else if (is_details_probe(buffer, length, static_cast<size_t>(received)) &&
                   discovery_details(details)) {
            answer = details.c_str();
        }
        if (answer != nullptr && !endpoint->send_op(endpoint, answer))
            report_socket(104, "Impossible de repondre à la recherche");
    }
}

void *discovery_main(void *arg) {
    t_server_thread = true;
    auto *endpoint = static_cast<ServerSocket *>(arg);
    serve_discovery(endpoint, state().stop_fd);
    server_close(endpoint);
    return nullptr;
}

// ---- client threads ----------------------------------------------------

int receive_request(Client *client, RequestStream &stream);

// Serves the client's requests until it fails three times in a row or is
// removed. A frame of its own, apart from the join and leave events: the
// stream's bytes and the handlers' frames then lie on the same few stack
// pages as the events' frames, not below them.
[[gnu::noinline]] void serve_requests(ClientRecord *record, bool join_line_open) {
    Client *client = &record->client;
    // The bytes received and not served yet stay on this thread's stack.
    RequestStream stream;
    stream.client = client;
    stream.join_line_open = join_line_open;
    int failures = 0;
    while (!client_removed(client)) {
        const int result = receive_request(client, stream);
        // Removed meanwhile (by the host, a failed write, a cut-off or a
        // stop): nothing more is read or counted.
        if (client_removed(client))
            break;
        if (result) {
            failures = 0;
            continue;
        }
        report(65, "Erreur lors de la reception d'une requete du client");
        if (++failures < kMaxFailures)
            continue;
        const int reason = record->vanished.load() ? kLeaveVanished
                           : record->peer_gone.load() ? kLeaveClosed
                                                      : kLeaveFailures;
        drop_client(record, reason);
        break;
    }
}

// Serves one client between its join and its leave events. join_line_open:
// it was paired by address before its request connection sent a byte, so
// its first bytes may still be a join line.
void serve_client(int client_id, bool join_line_open = false) {
    ClientRecord *record = client_record(client_id);
    if (record == nullptr) {
        report(59, "Le client n'existe pas");
        return;
    }
    // Every line of this thread is caused by the client's peer.
    const DiagPeer peer(record->peer_address.load(std::memory_order_relaxed));
    // Also for a client removed before its thread ran: every registered
    // client joins once and leaves once.
    if (const ClientJoinHandler on_join = state().on_join.load(std::memory_order_acquire))
        guarded(61, "Exception dans on_join", 0, [&] { return on_join(client_id), 0; });
    serve_requests(record, join_line_open);
    wait_closed(record);
    if (const ClientLeaveHandler on_leave = state().on_leave.load(std::memory_order_acquire))
        guarded(67, "Exception dans on_leave", 0, [&] {
            return on_leave(client_id, record->reason.load(std::memory_order_acquire)), 0;
        });
}

// After the client's thread has served it: nothing touches its connections
// any more, so all but its small record is released.
void release_client(int client_id) {
    if (ClientRecord *record = client_record(client_id))
        release_session(record);
}

// The last step of a client thread started by an acceptor.
void end_client_thread() {
    // The last step: an acceptor joins this thread soon (a stop that took
    // its handle already joins it).
    ServerState &s = state();
    std::lock_guard guard(s.threads);
    if (s.clients_running.erase(pthread_self()) != 0) {
        s.clients_ended.push_back(pthread_self());
        const uint64_t one = 1;
        if (write(s.reap_fd, &one, sizeof one) < 0) {
            // Raised already: the acceptor reaps all the same.
        }
    }
}

// Joins the client threads that have ended since the last call.
void reap_client_threads() {
    ServerState &s = state();
    std::vector<pthread_t> ended;
    {
        std::lock_guard guard(s.threads);
        ended.swap(s.clients_ended);
    }
    for (const pthread_t thread : ended)
        pthread_join(thread, nullptr);
}

// ---- acceptor ----------------------------------------------------------

// What a pending connection has sent so far: nothing, the first bytes of
// a request (a client that pairs by address), or its whole join line.
enum class Opening { kSilent, kPlain, kToken };

// A connection accepted on either port, waiting for its other half.
struct Pending {
    int fd;
    sockaddr_in peer;  // the peer's address and port
    Clock::time_point arrived;
    bool notification;
    Opening opening = Opening::kSilent;
    std::string line;   // the join line read so far ('#' first), while it is in flight
    std::string token;  // once kToken
    std::string name;   // the player name of the join line, when one was given
    bool doomed = false;  // its token came twice on its port: closed without pairing
};

// A silent connection may be a token connection whose line is in flight:
// where that can be (see TokenAddresses), pairing by address waits this
// long after the later of the two accepts.
constexpr auto kTokenHold = std::chrono::milliseconds(10);

// How long an address counts as one that joins by token after its last
// join line.
constexpr auto kTokenRecent = std::chrono::seconds(30);

// The addresses remembered at most; past it the expired ones go, then all.
constexpr size_t kTokenAddressesMax = 4096;

// Once a join line has begun on a connection, its other half's line has
// this long to come (only a client that sent '#' first ever waits for it).
constexpr auto kJoinLineWait = std::chrono::milliseconds(1000);

// A refused token client has this long to read its refusal line and close.
constexpr auto kRefusalLinger = std::chrono::seconds(2);

// Pending connections of one peer address: enough for every client it may
// have to join at once (two connections each).
size_t pending_per_address() {
    const int clients = server_limits().clients_per_address;
    return std::max(kPendingPerAddress, 2 * static_cast<size_t>(std::max(clients, 0)));
}

// The addresses that joined by token lately. A silent connection of one of
// them may be a token connection whose line is in flight, so it is held for
// kTokenHold before it pairs by address; a silent connection of an address
// that only ever joins plainly pairs at once, as it did before join lines
// existed: plain clients gain nothing. A token line that comes too late for
// the acceptor all the same is checked by the client's thread (late_join).
// Shared by the acceptors and the client threads.
class TokenAddresses {
  public:
    void note(in_addr_t address, Clock::time_point now) {
        std::lock_guard guard(lock_);
        if (seen_.size() >= kTokenAddressesMax && seen_.find(address) == seen_.end()) {
            for (auto it = seen_.begin(); it != seen_.end();)
                it = now - it->second >= kTokenRecent ? seen_.erase(it) : std::next(it);
            if (seen_.size() >= kTokenAddressesMax)
                seen_.clear();
        }
        seen_[address] = now;
    }
    bool recent(in_addr_t address, Clock::time_point now) {
        std::lock_guard guard(lock_);
        const auto it = seen_.find(address);
        return it != seen_.end() && now - it->second < kTokenRecent;
    }

  private:
    std::mutex lock_;
    std::unordered_map<in_addr_t, Clock::time_point> seen_;
};

TokenAddresses &token_addresses() {
    static TokenAddresses *instance = new TokenAddresses;
    return *instance;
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
    static Refusals r;
    return r;
}

// The descriptor an acceptor keeps to give up when no other is left.
int open_spare() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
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

// What a join thread needs of a pair formed by the acceptor: copies of the
// two endpoints holding their connections, and how they were paired.
struct JoinStart {
    ServerSocket request;
    ServerSocket notify;
    bool by_token;      // paired by the token of their join lines
    bool join_line_open = false;  // paired by address before the request connection sent a byte
    std::string token;  // by_token: the token
    std::string name;   // the player name of the request connection's join line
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
        for (const Pending &p : pending_)
            close(p.fd);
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
            auto now = Clock::now();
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
            for (const Pending &p : pending_)
                entries.push_back(
                    {p.fd, static_cast<short>(POLLRDHUP | (p.opening == Opening::kSilent ? POLLIN : 0)), 0});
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
        if (!pending_.empty())
            next = std::min(next, pending_.front().arrived + kPendingExpiry);
        // The end of a silent connection's hold may pair it by address.
        for (const Pending &p : pending_) {
            if (p.opening == Opening::kSilent && p.line.empty() && p.arrived + kTokenHold > now)
                next = std::min(next, p.arrived + kTokenHold);
        }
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
        while (!pending_.empty() && now - pending_.front().arrived >= kPendingExpiry) {
            close(pending_.front().fd);
            pending_.pop_front();
        }
    }

    // Drops the pending connections whose peer closed them and reads the
    // first bytes of those that sent some (entries follow the four fixed
    // ones in the order of pending_).
    void scan(const std::vector<pollfd> &entries) {
        size_t index = 4;
        for (auto it = pending_.begin(); it != pending_.end(); ++index) {
            const short events = entries[index].revents;
            if ((events & (POLLRDHUP | POLLHUP | POLLERR)) ||
                ((events & POLLIN) && !read_opening(*it))) {
                close(it->fd);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        purge_doomed();
    }

    void purge_doomed() {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->doomed) {
                close(it->fd);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Reads what a silent connection sent: a request's first byte makes it
    // plain; a join line is taken whole, up to its newline and never past
    // it, so that a request written right behind it stays for the client's
    // thread. False when the connection is to be closed: a malformed or too
    // long join line, or a token that waits on its port already (sent
    // twice: which of them is whose cannot be told).
    bool read_opening(Pending &p) {
        char bytes[kJoinLineMax + 1];
        const ssize_t n = recv(p.fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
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
        const ssize_t got = recv(p.fd, bytes, take, MSG_DONTWAIT);
        if (got <= 0)
            return false;
        p.line.append(bytes, static_cast<size_t>(got));
        if (p.line.back() != '\n')
            return true;  // the rest of the line is in flight
        p.line.pop_back();
        if (!parse_join_line(p.line, p.token, p.name))
            return false;
        p.line.clear();
        for (Pending &other : pending_) {
            if (&other != &p && other.opening == Opening::kToken &&
                other.notification == p.notification && other.token == p.token) {
                // The first holder of the token goes too.
                other.doomed = true;
                return false;
            }
        }
        p.opening = Opening::kToken;
        token_addresses().note(p.peer.sin_addr.s_addr, Clock::now());
        return true;
    }

    static uint64_t side_key(in_addr_t address, bool notification) {
        return (static_cast<uint64_t>(address) << 1) | (notification ? 1U : 0U);
    }

    // True when p may be paired now: a token connection; a plain one; a
    // silent one of an address that shows no sign of joining by token; or a
    // silent one of an address that does, once kTokenHold has passed since
    // its accept and while no token connection of its address waits on the
    // other port (p may be that one's other half, its line in flight).
    // tokens holds the address and port of every waiting connection that
    // sent a join line or the beginning of one.
    static bool ready(const Pending &p, Clock::time_point now,
                      const std::unordered_set<uint64_t> &tokens) {
        if (p.doomed)
            return false;
        if (p.opening != Opening::kSilent)
            return true;
        if (!p.line.empty())
            return false;
        const in_addr_t address = p.peer.sin_addr.s_addr;
        const bool other_side = tokens.count(side_key(address, !p.notification)) != 0;
        const bool tokens_here = other_side || tokens.count(side_key(address, p.notification)) != 0 ||
                                 token_addresses().recent(address, now);
        return !tokens_here || (now - p.arrived >= kTokenHold && !other_side);
    }

    // True when two ready connections form one client: from one peer
    // address, one on each port, and either both carrying the same token
    // or neither a token.
    static bool partners(const Pending &a, const Pending &b) {
        if (a.notification == b.notification || a.peer.sin_addr.s_addr != b.peer.sin_addr.s_addr)
            return false;
        const bool token = a.opening == Opening::kToken;
        return token == (b.opening == Opening::kToken) && (!token || a.token == b.token);
    }

    // Forms every pair that can be formed now (only: just the pair of the
    // connection at that index), the oldest connections first, each with
    // the oldest partner it has, skipping the closed ones.
    void match(Clock::time_point now, size_t only = SIZE_MAX) {
        std::unordered_set<uint64_t> tokens;
        for (const Pending &p : pending_) {
            if ((p.opening == Opening::kToken || !p.line.empty()) && !p.doomed)
                tokens.insert(side_key(p.peer.sin_addr.s_addr, p.notification));
        }
        for (size_t i = only == SIZE_MAX ? 0 : only; i < pending_.size();) {
            if (!ready(pending_[i], now, tokens)) {
                if (only != SIZE_MAX)
                    return;
                ++i;
                continue;
            }
            size_t j = 0;
            while (j < pending_.size()) {
                if (j == i || !partners(pending_[i], pending_[j]) || !ready(pending_[j], now, tokens)) {
                    ++j;
                    continue;
                }
                if (still_open(pending_[j].fd))
                    break;
                close(pending_[j].fd);
                pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(j));
                if (j < i)
                    --i;
            }
            if (j >= pending_.size()) {
                if (only != SIZE_MAX)
                    return;
                ++i;
                continue;
            }
            Pending first = std::move(pending_[i]);
            Pending second = std::move(pending_[j]);
            pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(std::max(i, j)));
            pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(std::min(i, j)));
            if (j < i)
                --i;
            if (first.notification)
                std::swap(first, second);
            register_pair(first, second);
            if (only != SIZE_MAX)
                return;
        }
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
        const in_addr_t address = peer.sin_addr.s_addr;
        size_t same = 0;
        for (const Pending &p : pending_)
            same += p.peer.sin_addr.s_addr == address;
        if (same >= pending_per_address()) {
            const auto oldest = std::find_if(pending_.begin(), pending_.end(),
                                             [&](const Pending &p) {
                                                 return p.peer.sin_addr.s_addr == address;
                                             });
            close(oldest->fd);
            pending_.erase(oldest);
        } else if (pending_.size() >= kPendingMax) {
            close(pending_.front().fd);
            pending_.pop_front();
        }
        Pending added;
        added.fd = fd;
        added.peer = peer;
        added.arrived = Clock::now();
        added.notification = notification;
        pending_.push_back(std::move(added));
        if (!read_opening(pending_.back())) {
            close(fd);
            pending_.pop_back();
            purge_doomed();
            return;
        }
        // A silent other half of the same machine may have sent its join
        // line since it was looked at (accepted in this same wake-up, say):
        // looked at again before anything pairs by address. One look that
        // never waits.
        for (auto it = pending_.begin(); it + 1 != pending_.end();) {
            if (it->opening != Opening::kSilent || it->notification == notification ||
                it->peer.sin_addr.s_addr != address || read_opening(*it)) {
                ++it;
                continue;
            }
            close(it->fd);
            it = pending_.erase(it);
        }
        purge_doomed();
        if (!pending_.empty() && pending_.back().fd == fd)
            match(Clock::now(), pending_.size() - 1);
    }

    // Hands the pair to a thread of its own, which decides on the join
    // (the host's admission routine may take its time), registers the
    // client and serves it.
    void register_pair(const Pending &request_half, const Pending &notify_half) {
        std::unique_ptr<JoinStart> start(new (std::nothrow) JoinStart);
        if (start == nullptr) {
            close(request_half.fd);
            close(notify_half.fd);
            return;
        }
        start->request = *pair_->request_server;
        start->request.socket_client = request_half.fd;
        start->request.client_addr = request_half.peer;
        start->notify = *pair_->notify_server;
        start->notify.socket_client = notify_half.fd;
        start->notify.client_addr = notify_half.peer;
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
            close(request_half.fd);
            close(notify_half.fd);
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
    std::deque<Pending> pending_;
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
    token_addresses().note(join.request.client_addr.sin_addr.s_addr, Clock::now());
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
    if (const auto routine = admission_routine()) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &join.request.client_addr.sin_addr, address, sizeof address);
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
    const bool players_bound = max_players > 0 && max_players < total;
    if (players_bound)
        total = max_players;
    const int client_id = admit_client(&join.request, &join.notify, limits.clients_per_address, total);
    if (client_id >= 0)
        return client_id;
    char text[192];
    const char *reason = kRefusedNoMemory;
    if (client_id == kAdmitAddressFull) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &join.request.client_addr.sin_addr, address, sizeof address);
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


void run_acceptor(TcpServerPair *pair, int stop_fd, int reap_fd, int spare) {
    {
        Acceptor acceptor(pair, stop_fd, reap_fd, spare);
        acceptor.run();
    }
    server_close(pair->request_server);
    server_close(pair->notify_server);
    free(pair);
}

// What a launch hands its acceptor: the pair, and the spare descriptor
// opened by the launch, so that a launch that returned has opened every
// descriptor of its server.
struct AcceptorStart {
    TcpServerPair *pair;
    int spare;
};

void *acceptor_main(void *arg) {
    t_server_thread = true;
    const AcceptorStart start = *static_cast<AcceptorStart *>(arg);
    delete static_cast<AcceptorStart *>(arg);
    run_acceptor(start.pair, state().stop_fd, state().reap_fd, start.spare);
    return nullptr;
}

// Needs the lifecycle lock: the descriptors that tell every server thread
// that a stop began, and the acceptors that a client thread ended.
bool ensure_stop_fd(ServerState &s) {
    if (s.stop_fd < 0)
        s.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.reap_fd < 0)
        s.reap_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s.stop_fd >= 0 && s.reap_fd >= 0;
}

// The lifecycle lock for a launch. A server thread (an on_leave or a
// handler that launches) may run while a stop holds the lock and waits for
// that very thread to end: it gives up (an unlocked result) once it sees
// the stop, instead of waiting for ever.
std::unique_lock<std::mutex> lock_for_launch(ServerState &s) {
    std::unique_lock life(s.lifecycle, std::defer_lock);
    if (!t_server_thread) {
        life.lock();
        return life;
    }
    while (!life.try_lock()) {
        if (s.stopping.load(std::memory_order_acquire))
            return life;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return life;
}

}  // namespace

bool server_stopping() {
    return state().stopping.load(std::memory_order_acquire);
}

bool take_routing(RouteFunction route, ClientJoinHandler on_join, ClientLeaveHandler on_leave) {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    if (s.route.load(std::memory_order_acquire) != nullptr)
        return false;
    s.saved_join = s.on_join.exchange(on_join, std::memory_order_acq_rel);
    s.saved_leave = s.on_leave.exchange(on_leave, std::memory_order_acq_rel);
    s.route.store(route, std::memory_order_release);
    return true;
}

void release_routing() {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    if (s.route.exchange(nullptr, std::memory_order_acq_rel) == nullptr)
        return;
    s.on_join.store(s.saved_join, std::memory_order_release);
    s.on_leave.store(s.saved_leave, std::memory_order_release);
}

bool in_server_thread() {
    return t_server_thread;
}

bool servers_running() {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    return !s.services.empty();
}

void set_client_handlers(ClientJoinHandler on_join, ClientLeaveHandler on_leave) {
    if (routing_refused(270))
        return;
    ServerState &s = state();
    s.on_join.store(on_join, std::memory_order_release);
    s.on_leave.store(on_leave, std::memory_order_release);
}

void ini_server() {
    if (routing_refused(272))
        return;
    arraylist_ini(&get);
    arraylist_ini(&post);
}

void add_handler(const char *method, const char *resource, RequestHandler handler) {
    if (routing_refused(274))
        return;
    if (strcmp(method, "POST") == 0)
        arraylist_add(&post, resource, handler);
    if (strcmp(method, "GET") == 0)
        arraylist_add(&get, resource, handler);
}

namespace {

// Dispatches the request text[0, length), text[length] being a NUL: the text
// ends at its first NUL; the method by byte 0, the resource up to the
// newline, the parameters parsed for a POST, then the handler.
int dispatch_request(Client *client, char *text, size_t length) {
    // Only byte 0 chooses the method; the rest of the method word is skipped unread.
    size_t start;
    ArrayList *list;
    if (length > 0 && text[0] == 'P') {
        start = 5;
        list = &post;
    } else if (length > 0 && text[0] == 'G') {
        start = 4;
        list = &get;
    } else {
        return reject(client, 229, "Methode incorrect");
    }
    if (start >= length || text[start] == '\n')
        return reject(client, 239, "Aucune ressource demandée");

    char *newline = static_cast<char *>(memchr(text + start, '\n', length - start));

    JsonParser params{};
    JsonParser *parsed = nullptr;
    if (list == &post) {
        if (newline == nullptr)
            return reject(client, 249, "Absence de parametre en POST");
        // text[length] is a NUL, so the parameters end where the request ends.
        if (json_parse(&params, newline + 1) == -1)
            return reject(client, 256, "Impossible de parser le JSON");
        parsed = &params;
    }

    // The resource is read in place: its newline (the parameters were
    // copied by their parse) is its end while the handler runs.
    if (newline != nullptr)
        *newline = '\0';
    const int result = call_handler(list, text + start, client, parsed);
    if (newline != nullptr)
        *newline = '\n';
    if (parsed != nullptr)
        clean_json_parser(parsed);
    if (result == -1)
        return reject(client, 265, "Impossible d'executer le callback");
    return 1;
}

// Reads the next request of client from its stream, receiving until the
// request is complete or a bound is reached, then dispatches it; the bytes
// after it stay in the stream for the next call.
// The join line of the notification connection of client, once it has
// come (kJoinLineWait at most), read up to its newline and never past it:
// 1 with its text in line, 0 when none came, the connection began with
// something else, or the client was removed. Each look is one reception
// that never waits, made under the connection's lock, so that a removal
// never closes the connection under it.
int notify_join_line(Client *client, std::string &line) {
    ClientRecord *record = record_of(client);
    const auto deadline = Clock::now() + kJoinLineWait;
    line.clear();
    for (;;) {
        int fd = -1;
        {
            SessionPin session(record);
            if (!session)
                return 0;
            std::lock_guard guard(session->notify.lock);
            if (record->removed.load(std::memory_order_acquire))
                return 0;
            fd = client->notify_server->socket_client;
            char bytes[kJoinLineMax + 1];
            const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return 0;
            if (n > 0) {
                if (line.empty() && bytes[0] != '#')
                    return 0;
                const void *newline = memchr(bytes, '\n', static_cast<size_t>(n));
                const size_t take =
                    newline != nullptr
                        ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1
                        : static_cast<size_t>(n);
                if (line.size() + take > kJoinLineMax)
                    return 0;
                const ssize_t got = recv(fd, bytes, take, MSG_DONTWAIT);
                if (got <= 0)
                    return 0;
                line.append(bytes, static_cast<size_t>(got));
                if (line.back() == '\n') {
                    line.pop_back();
                    return 1;
                }
                continue;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        // Outside the lock: a removal meanwhile is seen at the next look.
        pollfd entry{fd, POLLIN, 0};
        poll(&entry, 1, static_cast<int>(std::min<decltype(left)>(left, 50)));
    }
}

// The first bytes of a client paired by address before its request
// connection sent any (join_line_open): a join line that came too late for
// the acceptor. 1 when the stream may be served from its start: the join
// line was there, its notification connection carried the same token, and
// the client has been given its id line (the line is taken off the stream);
// or the bytes are a request and the notification connection began no join
// line. 0 while the join line is not whole yet and more bytes may come
// (final: none can). -1 when the pair may be crossed (another token, a
// token on one half only, a bad line): the caller removes it. Not a failed
// request either way.
int late_join(Client *client, RequestStream &stream, bool final) {
    if (stream.bytes[0] != '#') {
        stream.join_line_open = false;
        // A plain client never writes on its notification connection.
        ClientRecord *record = record_of(client);
        SessionPin session(record);
        if (!session)
            return 1;
        std::lock_guard guard(session->notify.lock);
        if (record->removed.load(std::memory_order_acquire))
            return 1;
        char first = 0;
        const ssize_t n =
            recv(client->notify_server->socket_client, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 && first == '#' ? -1 : 1;
    }
    const size_t span = std::min(stream.length, kJoinLineMax);
    const void *newline = memchr(stream.bytes, '\n', span);
    if (newline == nullptr)
        return final || stream.length >= kJoinLineMax ? -1 : 0;
    const size_t end = static_cast<size_t>(static_cast<const char *>(newline) - stream.bytes);
    std::string token, name, notify_line, notify_token, ignored;
    if (!parse_join_line(std::string_view(stream.bytes, end), token, name) ||
        notify_join_line(client, notify_line) != 1 ||
        !parse_join_line(notify_line, notify_token, ignored) || notify_token != token)
        return -1;
    token_addresses().note(record_of(client)->peer_address.load(std::memory_order_relaxed),
                           Clock::now());
    char line[48];
    snprintf(line, sizeof line, "{\"%s\": %d}\n", kIdKey, client->id);
    client_send_request(client, line);
    stream.length -= end + 1;
    memmove(stream.bytes, stream.bytes + end + 1, stream.length);
    stream.join_line_open = false;
    return 1;
}

int receive_request(Client *client, RequestStream &stream) {
    progress_waiting();
    // Receptions that brought bytes of this request (bytes held from the
    // last one came in one).
    int receptions = stream.length > 0 ? 1 : 0;
    auto last_byte = Clock::now();
    RequestFrame frame;
    for (;;) {
        if (stream.after_post && stream.length > 0) {
            // The final newline of the POST before, come after it.
            if (stream.bytes[0] == '\n') {
                memmove(stream.bytes, stream.bytes + 1, --stream.length);
                receptions = stream.length > 0 ? 1 : 0;
            }
            stream.after_post = false;
        }
        const bool full = stream.length == kRequestMax;
        if (stream.join_line_open && stream.length > 0) {
            const int joined = late_join(client, stream, stream.nul_ended || full);
            if (joined < 0) {
                drop_client(record_of(client), kLeaveRemoved);
                return 0;
            }
        }
        if (!stream.join_line_open && (stream.length > 0 || stream.nul_ended)) {
            frame = frame_request(stream.bytes, stream.length, stream.nul_ended || full);
            if (frame.complete)
                break;
        }
        // Waiting for a first byte has no bound; the rest of an incomplete
        // request has kRequestWait after its last byte.
        int timeout_ms = -1;
        if (stream.length > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                last_byte + kRequestWait - Clock::now());
            timeout_ms = static_cast<int>(std::max<decltype(left.count())>(left.count(), 0));
            count_request_wait();
        }
        const ssize_t received = client_receive(client, stream.bytes + stream.length,
                                                kRequestMax - stream.length, timeout_ms);
        // A removed client (or a stop) ends here: its connection was closed on
        // the server's side, not by its peer, and no handler runs any more.
        if (client_removed(client) || state().stopping.load(std::memory_order_acquire))
            return 0;
        if (received == kReceiveTimedOut || received == 0) {
            // A join line cut short.
            if (stream.join_line_open && stream.length > 0) {
                drop_client(record_of(client), kLeaveRemoved);
                return 0;
            }
            // The deadline, or the peer's close (an empty text when nothing
            // was held): what was received is the request.
            frame = frame_request(stream.bytes, stream.length, true);
            break;
        }
        if (received < 0) {
            report_socket(215, "Impossible de recevoire les données du client");
            stream.length = 0;
            stream.after_post = false;
            stream.nul_ended = false;
            return 0;
        }
        // The text ends at the first NUL: the rest of that reception is not kept.
        char *at = stream.bytes + stream.length;
        const void *nul = memchr(at, '\0', static_cast<size_t>(received));
        stream.length += nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - at)
                                        : static_cast<size_t>(received);
        stream.nul_ended = nul != nullptr;
        last_byte = Clock::now();
        ++receptions;
    }
    // Held from before a removal or a stop began: no handler runs any more.
    if (client_removed(client) || state().stopping.load(std::memory_order_acquire))
        return 0;
    if (receptions > 1)
        count_reassembled_request();
    stream.after_post = frame.after_post && !stream.nul_ended;
    // The byte after the request is the next one's: set aside for the NUL.
    char *const text = stream.bytes;
    const char next = text[frame.end];
    text[frame.end] = '\0';
    const int result = dispatch_request(client, text, frame.end);
    text[frame.end] = next;
    stream.length -= frame.end;
    memmove(text, text + frame.end, stream.length);
    if (stream.length == 0)
        stream.nul_ended = false;
    return result;
}

}  // namespace

int receive_client(Client *client) {
    RequestStream *stream = thread_request_stream(client);
    if (stream == nullptr) {
        // No stream to keep what follows the request: this one alone.
        RequestStream single;
        single.client = client;
        return receive_request(client, single);
    }
    return receive_request(client, *stream);
}

int send_client(int client_id, JsonEncoder *reply) {
    Client *client = get_client(client_id);
    if (client == nullptr) {
        report(283, "Le client n'existe pas");
        return 0;
    }
    HeapText json(json_encode(reply));
    // The newline goes out as a second part of the same send: no copy.
    const iovec parts[2] = {{json.get(), json != nullptr ? strlen(json.get()) : 0},
                            {const_cast<char *>("\n"), 1}};
    if (json == nullptr) {
        report(293, "Impossible de repondre à la requete du client", client);
        return 0;
    }
    // A client removed since the lookup (-1) got nothing either. A send that
    // gives 0 because a stop is under way is no failure worth a line.
    if (client_send(client, false, parts, 2) != 1) {
        if (!server_stopping())
            report(293, "Impossible de repondre à la requete du client", client);
        return 0;
    }
    return 1;
}

void send_err_client(int client_id, int index) {
    char line[64];
    snprintf(line, sizeof line, "Erreur client %d : %d\n", client_id, index);
    progress(line);
    if (index != 0 && index != 1)
        index = 0;
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "statut", error_code[index]);
    add_string(&reply, "message", error_message[index]);
    progress("Envoi erreur client\n");
    if (!send_client(client_id, &reply) && !server_stopping())
        report(39, "Impossible d'avertir le client de l'erreur", get_client(client_id));
    clean_json_encoder(&reply);
    progress("Erreur envoyée\n");
}

int notify_client(Client *client, const char *method, const char *resource, JsonEncoder *object) {
    HeapText json(json_encode(object));
    if (json == nullptr || !head_line_fits(method, resource)) {
        report(315, "Impossible de notifier le client", client);
        return 0;
    }
    const NotificationParts message(method, resource, json.get());
    if (client_send(client, true, message.parts, 6) != 1) {
        // During a stop every send gives 0: no failure worth a line.
        if (!server_stopping())
            report(315, "Impossible de notifier le client", client);
        return 0;
    }
    return 1;
}

int notify_all(const char *method, const char *resource, JsonEncoder *object) {
    if (server_stopping())
        return 0;
    // Reused by each thread, so a broadcast allocates nothing for the list.
    thread_local std::vector<Client *> clients;
    live_clients(clients);
    if (clients.empty())
        return 1;
    // Every client gets the same text, so it is made once.
    HeapText json(json_encode(object));
    if (json == nullptr || !head_line_fits(method, resource)) {
        report(315, "Impossible de notifier le client");
        return 0;
    }
    const NotificationParts message(method, resource, json.get());
    // One dead client must not cost every client after it the message: the
    // sends go on after a failure and only the result records it. A client
    // removed since the list was taken is skipped like any removed client.
    // During a stop every send gives 0: no failure worth a line.
    const int failures =
        client_send_all(clients.data(), clients.size(), message.parts, 6, [](Client *client) {
            if (!server_stopping())
                report(315, "Impossible de notifier le client", client);
        });
    return failures == 0 ? 1 : 0;
}

int launch_udp_server(int port) {
    ServerState &s = state();
    const std::unique_lock life = lock_for_launch(s);
    if (!life.owns_lock()) {
        report(174, "Impossible de créer le thread UDP");
        return 0;
    }
    ServerSocket *endpoint = server_create_udp();
    if (endpoint == nullptr) {
        report_socket(165, "Impossible de créer le serveur UDP");
        return 0;
    }
    // A failed bind has destroyed the endpoint already.
    if (!endpoint->bind_op(endpoint, port)) {
        report_socket(169, "Impossible de bind le serveur UDP");
        return 0;
    }
    pthread_t thread;
    if (!ensure_stop_fd(s) || pthread_create(&thread, nullptr, discovery_main, endpoint) != 0) {
        report(174, "Impossible de créer le thread UDP");
        server_close(endpoint);
        return 0;
    }
    s.services.push_back(thread);
    return 1;
}

void *udp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    t_server_thread = true;
    serve_discovery(static_cast<ServerSocket *>(arg), -1);
    return nullptr;
}

int launch_tcp_server(int port) {
    ServerState &s = state();
    const std::unique_lock life = lock_for_launch(s);
    if (!life.owns_lock()) {
        report(198, "Impossible de créer le thread TCP");
        return 0;
    }
    std::unique_ptr<TcpServerPair, FreeDeleter> pair(
        static_cast<TcpServerPair *>(malloc(sizeof(TcpServerPair))));
    if (pair == nullptr) {
        report_socket(189, "Impossible de créer les serveurs TCP");
        return 0;
    }
    ServerSocket *request = server_create_tcp();
    ServerSocket *notify = server_create_tcp();
    if (request == nullptr || notify == nullptr) {
        report_socket(189, "Impossible de créer les serveurs TCP");
        if (request != nullptr)
            server_close(request);
        if (notify != nullptr)
            server_close(notify);
        return 0;
    }
    // A failed bind destroys its own endpoint; only the other one is closed.
    if (!request->bind_op(request, port)) {
        report_socket(193, "Impossible de bind les serveurs TCP");
        server_close(notify);
        return 0;
    }
    // Wraps instead of overflowing; only the low 16 bits of a port count.
    const int notify_port = static_cast<int>(static_cast<unsigned>(port) + 1U);
    if (!notify->bind_op(notify, notify_port)) {
        report_socket(193, "Impossible de bind les serveurs TCP");
        server_close(request);
        return 0;
    }
    const int request_port = bound_port(request->socket);
    // The acceptor waits in poll; an accept must never block it after that.
    for (ServerSocket *endpoint : {request, notify})
        fcntl(endpoint->socket, F_SETFL, fcntl(endpoint->socket, F_GETFL) | O_NONBLOCK);
    pair->request_server = request;
    pair->notify_server = notify;
    auto *start = new (std::nothrow) AcceptorStart{pair.get(), -1};
    pthread_t thread;
    if (start != nullptr)
        start->spare = open_spare();
    if (start == nullptr || !ensure_stop_fd(s) ||
        pthread_create(&thread, nullptr, acceptor_main, start) != 0) {
        report(198, "Impossible de créer le thread TCP");
        if (start != nullptr && start->spare >= 0)
            close(start->spare);
        delete start;
        server_close(request);
        server_close(notify);
        return 0;
    }
    pair.release();
    s.services.push_back(thread);
    s.request_port.store(request_port, std::memory_order_release);
    writer_start();
    progress_start();
    return 1;
}

void *tcp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    t_server_thread = true;
    run_acceptor(static_cast<TcpServerPair *>(arg), -1, -1, -1);
    return nullptr;
}

void *client_thread(void *arg) {
    pthread_detach(pthread_self());
    t_server_thread = true;
    const int client_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    serve_client(client_id);
    release_client(client_id);
    return nullptr;
}

int stop_server() {
    // A server thread cannot wait for itself to end.
    if (t_server_thread)
        return 0;
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    s.stopping.store(true, std::memory_order_release);
    if (s.stop_fd >= 0) {
        const uint64_t one = 1;
        if (write(s.stop_fd, &one, sizeof one) < 0) {
            // An eventfd counter this far from its limit always takes it.
        }
    }
    // No new client from here on: the acceptors and responders end first.
    for (const pthread_t thread : s.services)
        pthread_join(thread, nullptr);
    s.services.clear();
    s.request_port.store(0, std::memory_order_release);
    // A last broadcast made just before the stop must reach its clients.
    wait_queues_empty(Clock::now() + std::chrono::milliseconds(kStopDrainMilliseconds));
    drop_all_clients(kLeaveStopped);
    std::vector<pthread_t> clients;
    {
        std::lock_guard guard(s.threads);
        clients.assign(s.clients_running.begin(), s.clients_running.end());
        clients.insert(clients.end(), s.clients_ended.begin(), s.clients_ended.end());
        s.clients_running.clear();
        s.clients_ended.clear();
    }
    for (const pthread_t thread : clients)
        pthread_join(thread, nullptr);
    clean_clientlist();
    // The last summaries of the peers' log budgets, before the writer ends.
    peer_log_flush();
    progress_stop();
    for (int *fd : {&s.stop_fd, &s.reap_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    s.stopping.store(false, std::memory_order_release);
    return 1;
}

}  // namespace crateclashers
