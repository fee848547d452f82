#include "crateclashers/server/crateclashers_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/request_stream.hpp"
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

void report(int line, const char *message) {
    diag_message(kModule, line, message);
}

// A diagnostic ending in the text of the last endpoint failure.
void report_socket(int line, const char *message) {
    const int code = serrno.load(std::memory_order_relaxed);
    diag_detail(kModule, line, message, code >= 0 && code < 8 ? serrlib[code] : "");
}

void progress(const char *line) {
    progress_write(line, strlen(line));
}

// A request that got as far as its dispatch and failed there.
int reject(Client *client, int line, const char *message) {
    report(line, message);
    send_err_client(client->id, 1);
    return 0;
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

void serve_discovery(ServerSocket *endpoint, int stop_fd) {
    char buffer[kRequestMax + 1];
    buffer[kRequestMax] = '\0';
    for (;;) {
        if (stop_fd >= 0) {
            pollfd entries[2] = {{endpoint->socket, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(entries, 2, -1) < 0 && errno != EINTR)
                continue;
            if (entries[1].revents != 0)
                return;
            if (entries[0].revents == 0)
                continue;
        }
        const ssize_t received = endpoint->receive_op(endpoint, buffer, kRequestMax);
        if (received < 0) {
            report_socket(98, "Impossible de recevoir le demande de recherche");
            continue;
        }
        // Only the exact probe is answered: answering a leading part of it
        // (an empty datagram too) would reflect 26 bytes to any spoofed sender.
        const size_t length = strnlen(buffer, static_cast<size_t>(received));
        if (length != kProbeLength || memcmp(buffer, kProbe, kProbeLength) != 0)
            continue;
        if (!endpoint->send_op(endpoint, kAnnouncement))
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

// Serves one client until it fails three times in a row or is removed,
// between its join and its leave events.
void serve_client(int client_id) {
    ClientRecord *record = client_record(client_id);
    if (record == nullptr) {
        report(59, "Le client n'existe pas");
        return;
    }
    Client *client = &record->client;
    // Also for a client removed before its thread ran: every registered
    // client joins once and leaves once.
    if (const ClientJoinHandler on_join = state().on_join.load(std::memory_order_acquire))
        on_join(client_id);
    // The bytes received and not served yet stay on this thread's stack.
    RequestStream stream;
    stream.client = client;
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
    wait_closed(record);
    if (const ClientLeaveHandler on_leave = state().on_leave.load(std::memory_order_acquire))
        on_leave(client_id, record->reason.load(std::memory_order_acquire));
}

void *client_main(void *arg) {
    t_server_thread = true;
    serve_client(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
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
    return nullptr;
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

// A connection accepted on either port, waiting for its other half.
struct Pending {
    int fd;
    sockaddr_in peer;  // the peer's address and port
    Clock::time_point arrived;
    bool notification;
};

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
}

// False once the peer of a pending connection has closed or reset it.
bool still_open(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) <= 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

class Acceptor {
  public:
    Acceptor(TcpServerPair *pair, int stop_fd, int reap_fd)
        : pair_(pair), stop_fd_(stop_fd), reap_fd_(reap_fd) {}
    ~Acceptor() {
        for (const Pending &p : pending_)
            close(p.fd);
    }
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Accepts and pairs until a stop.
    void run() {
        std::vector<pollfd> entries;
        for (;;) {
            const auto now = Clock::now();
            expire(now);
            const bool listening = now >= paused_until_;
            entries.clear();
            entries.push_back({stop_fd_, POLLIN, 0});
            entries.push_back({listening ? pair_->request_server->socket : -1, POLLIN, 0});
            entries.push_back({listening ? pair_->notify_server->socket : -1, POLLIN, 0});
            entries.push_back({reap_fd_, POLLIN, 0});
            for (const Pending &p : pending_)
                entries.push_back({p.fd, POLLRDHUP, 0});
            const int ready = poll(entries.data(), entries.size(), timeout_ms(now));
            if (ready < 0)
                continue;
            if (entries[0].revents != 0)
                return;
            if (entries[3].revents != 0) {
                uint64_t count;
                if (read(reap_fd_, &count, sizeof count) < 0) {
                    // Another acceptor took the count: reaping finds nothing to do.
                }
                reap_client_threads();
            }
            drop_closed(entries);
            if (entries[1].revents != 0)
                accept_one(pair_->request_server, false);
            // Not right after a failure on the other port: the pause holds for both.
            if (entries[2].revents != 0 && Clock::now() >= paused_until_)
                accept_one(pair_->notify_server, true);
        }
    }

  private:
    int timeout_ms(Clock::time_point now) const {
        Clock::time_point next = Clock::time_point::max();
        if (now < paused_until_)
            next = paused_until_;
        if (!pending_.empty())
            next = std::min(next, pending_.front().arrived + kPendingExpiry);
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

    // Drops the pending connections whose peer closed them (entries follow
    // the four fixed ones in the order of pending_).
    void drop_closed(const std::vector<pollfd> &entries) {
        size_t index = 4;
        for (auto it = pending_.begin(); it != pending_.end(); ++index) {
            if (entries[index].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                close(it->fd);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void accept_one(ServerSocket *endpoint, bool notification) {
        if (!endpoint->accept_op(endpoint)) {
            report_socket(132, "Impossible d'etablir la connexion TCP");
            // A failure that lasts (no descriptor left) would otherwise spin
            // the acceptor and write its line without end.
            paused_until_ = Clock::now() + kAcceptRetryPause;
            return;
        }
        const int fd = endpoint->socket_client;
        const sockaddr_in peer = endpoint->client_addr;
        // Closed while it waited in the port's queue: it never pairs.
        if (peer.sin_family != AF_INET || !still_open(fd)) {
            close(fd);
            return;
        }
        configure_connection(fd);
        const in_addr_t address = peer.sin_addr.s_addr;
        // The oldest other half from the same machine, skipping the closed ones.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->notification == notification || it->peer.sin_addr.s_addr != address) {
                ++it;
                continue;
            }
            if (!still_open(it->fd)) {
                close(it->fd);
                it = pending_.erase(it);
                continue;
            }
            const Pending other = *it;
            pending_.erase(it);
            const Pending self{fd, peer, Clock::now(), notification};
            register_pair(notification ? other : self, notification ? self : other);
            return;
        }
        size_t same = 0;
        for (const Pending &p : pending_)
            same += p.peer.sin_addr.s_addr == address;
        if (same >= kPendingPerAddress) {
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
        pending_.push_back({fd, peer, Clock::now(), notification});
    }

    // Each clone keeps its own connection and that connection's peer.
    void register_pair(const Pending &request_half, const Pending &notify_half) {
        ServerSocket *request = pair_->request_server;
        ServerSocket *notify = pair_->notify_server;
        request->socket_client = request_half.fd;
        request->client_addr = request_half.peer;
        notify->socket_client = notify_half.fd;
        notify->client_addr = notify_half.peer;
        const int client_id = add_client(request, notify);
        if (client_id < 0) {
            server_close_client(request);
            server_close_client(notify);
            return;
        }
        reap_client_threads();
        ServerState &s = state();
        std::lock_guard guard(s.threads);
        pthread_t thread;
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(client_id));
        if (pthread_create(&thread, nullptr, client_main, arg) != 0) {
            report(138, "Impossible de créer le thread CLient");
            // Nobody would ever serve or close its connections otherwise.
            drop_client(record_of(get_client(client_id)), kLeaveRemoved);
            return;
        }
        s.clients_running.insert(thread);
    }

    TcpServerPair *pair_;
    int stop_fd_;
    int reap_fd_;
    std::deque<Pending> pending_;
    Clock::time_point paused_until_{};
};

void run_acceptor(TcpServerPair *pair, int stop_fd, int reap_fd) {
    {
        Acceptor acceptor(pair, stop_fd, reap_fd);
        acceptor.run();
    }
    server_close(pair->request_server);
    server_close(pair->notify_server);
    free(pair);
}

void *acceptor_main(void *arg) {
    t_server_thread = true;
    run_acceptor(static_cast<TcpServerPair *>(arg), state().stop_fd, state().reap_fd);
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

}  // namespace

bool server_stopping() {
    return state().stopping.load(std::memory_order_acquire);
}

void set_client_handlers(ClientJoinHandler on_join, ClientLeaveHandler on_leave) {
    ServerState &s = state();
    s.on_join.store(on_join, std::memory_order_release);
    s.on_leave.store(on_leave, std::memory_order_release);
}

void ini_server() {
    arraylist_ini(&get);
    arraylist_ini(&post);
}

void add_handler(const char *method, const char *resource, RequestHandler handler) {
    if (strcmp(method, "POST") == 0)
        arraylist_add(&post, resource, handler);
    if (strcmp(method, "GET") == 0)
        arraylist_add(&get, resource, handler);
}

namespace {

// Dispatches the request text[0, length), text[length] being a NUL: the text
// ends at its first NUL; the method by byte 0, the resource up to the
// newline, the parameters parsed for a POST, then the handler.
int dispatch_request(Client *client, const char *text, size_t length) {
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

    const char *newline = static_cast<const char *>(memchr(text + start, '\n', length - start));
    const size_t end = newline != nullptr ? static_cast<size_t>(newline - text) : length;
    char resource[kRequestMax + 1];
    memcpy(resource, text + start, end - start);
    resource[end - start] = '\0';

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

    const int result = arraylist_call(list, resource, client->id, parsed);
    if (parsed != nullptr)
        clean_json_parser(parsed);
    if (result == -1)
        return reject(client, 265, "Impossible d'executer le callback");
    return 1;
}

// Reads the next request of client from its stream, receiving until the
// request is complete or a bound is reached, then dispatches it; the bytes
// after it stay in the stream for the next call.
int receive_request(Client *client, RequestStream &stream) {
    progress("Attente client\n");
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
        if (stream.length > 0 || stream.nul_ended) {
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
    // A client removed since the lookup (-1) got nothing either.
    if (json == nullptr || client_send(client, false, parts, 2) != 1) {
        report(293, "Impossible de repondre à la requete du client");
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
    if (!send_client(client_id, &reply))
        report(39, "Impossible d'avertir le client de l'erreur");
    clean_json_encoder(&reply);
    progress("Erreur envoyée\n");
}

int notify_client(Client *client, const char *method, const char *resource, JsonEncoder *object) {
    HeapText json(json_encode(object));
    if (json == nullptr || !head_line_fits(method, resource)) {
        report(315, "Impossible de notifier le client");
        return 0;
    }
    const NotificationParts message(method, resource, json.get());
    if (client_send(client, true, message.parts, 6) != 1) {
        report(315, "Impossible de notifier le client");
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
    const int failures = client_send_all(clients.data(), clients.size(), message.parts, 6,
                                         [] { report(315, "Impossible de notifier le client"); });
    return failures == 0 ? 1 : 0;
}

int launch_udp_server(int port) {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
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
    std::lock_guard life(s.lifecycle);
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
    // The acceptor waits in poll; an accept must never block it after that.
    for (ServerSocket *endpoint : {request, notify})
        fcntl(endpoint->socket, F_SETFL, fcntl(endpoint->socket, F_GETFL) | O_NONBLOCK);
    pair->request_server = request;
    pair->notify_server = notify;
    pthread_t thread;
    if (!ensure_stop_fd(s) || pthread_create(&thread, nullptr, acceptor_main, pair.get()) != 0) {
        report(198, "Impossible de créer le thread TCP");
        server_close(request);
        server_close(notify);
        return 0;
    }
    pair.release();
    s.services.push_back(thread);
    writer_start();
    progress_start();
    return 1;
}

void *tcp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    t_server_thread = true;
    run_acceptor(static_cast<TcpServerPair *>(arg), -1, -1);
    return nullptr;
}

void *client_thread(void *arg) {
    pthread_detach(pthread_self());
    t_server_thread = true;
    serve_client(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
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
