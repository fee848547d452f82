#include "crateclashers/client/connection.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <random>
#include <utility>

#include "crateclashers/client/address.hpp"
#include "crateclashers/client/owned_socket.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers::client {

// Raised by close(), it ends every wait of a reader of the connections: a
// shutdown alone does not wake a blocked wait on every system.
struct Connection::Wakeup {
    platform::Waker waker;
};

namespace {

using platform::Socket;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A line longer than this is no reply a game sends; it ends the reading
// instead of growing the buffer without bound.
constexpr size_t kMaxLine = 64u << 20;

Deadline deadline_after(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0)
        return std::nullopt;
    return Clock::now() + timeout;
}

// Milliseconds left for poll: -1 for ever, else at least 0.
int poll_timeout(const Deadline &deadline) {
    if (!deadline)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// The next line of fd into line (without its newline), keeping what follows
// it in pending. kTimeout when the deadline passes, kClosed at the end of the
// stream, after a reset or once wake is raised (kNoSocket: none), kSystem on
// another failure.
Error read_line(Socket fd, Socket wake, std::string &pending, std::string &line,
                const Deadline &deadline) {
    for (;;) {
        if (const size_t end = pending.find('\n'); end != std::string::npos) {
            line.assign(pending, 0, end);
            pending.erase(0, end + 1);
            return {};
        }
        if (pending.size() > kMaxLine)
            return make_error(ErrorKind::kSystem, "a line of more than 64 MiB");
        platform::PollEntry waiting[2] = {{fd, platform::kReadable, 0},
                                          {wake, platform::kReadable, 0}};
        const int ready = platform::poll_sockets(waiting, 2, poll_timeout(deadline));
        if (ready < 0) {
            const int poll_errno = errno;
            if (poll_errno == EINTR)
                continue;
            return system_error(ErrorKind::kSystem, "cannot wait for the server", poll_errno);
        }
        if (ready == 0) {
            if (deadline && Clock::now() >= *deadline)
                return make_error(ErrorKind::kTimeout, "timeout");
            continue;
        }
        // Bytes that came are read before a close() is heeded: a reply that
        // arrived as the server closed is still the reply.
        const bool woken = waiting[1].found != 0;
        if (waiting[0].found == 0 && woken)
            return make_error(ErrorKind::kClosed, "the connection is closed");
        char buffer[8192];
        const long long n = platform::socket_receive(fd, buffer, sizeof buffer, false);
        if (n < 0) {
            const int recv_errno = errno;
            if (woken && platform::error_would_block(recv_errno))
                return make_error(ErrorKind::kClosed, "the connection is closed");
            if (recv_errno == EINTR || platform::error_would_block(recv_errno))
                continue;
            if (recv_errno == ECONNRESET)
                return make_error(ErrorKind::kClosed, "the server reset the connection");
            return system_error(ErrorKind::kSystem, "cannot read from the server", recv_errno);
        }
        if (n == 0)
            return make_error(ErrorKind::kClosed, "the connection is closed");
        pending.append(buffer, static_cast<size_t>(n));
    }
}

Error connect_to(const Ipv4Endpoint &target, const Ipv4Endpoint *local,
                 std::chrono::milliseconds timeout, OwnedSocket &out) {
    OwnedSocket fd(platform::socket_open(platform::SocketKind::kTcp));
    if (!fd)
        return system_error(ErrorKind::kSystem, "cannot open a socket", errno);
    const std::string where = address_text(target) + ":" + std::to_string(target.port);
    if (local != nullptr) {
        // The port is chosen by connect(), as for any client socket: a port
        // taken by bind() would be held from every listener on the machine
        // for as long as its connection and its TIME_WAIT last.
        platform::socket_bind_port_at_connect(fd.get());
        if (!platform::socket_bind(fd.get(), platform::Ipv4{local->address, local->port}))
            return system_error(ErrorKind::kConnect, "cannot bind to " + address_text(*local),
                                errno);
    }
    const long long bound = timeout.count() < 0 ? -1 : timeout.count();
    if (!platform::socket_connect(fd.get(), platform::Ipv4{target.address, target.port},
                                  bound > INT_MAX ? INT_MAX : static_cast<int>(bound))) {
        const int connect_errno = errno;
        if (connect_errno == ETIMEDOUT)
            return make_error(ErrorKind::kConnect, "cannot connect to " + where + ": timeout");
        return system_error(ErrorKind::kConnect, "cannot connect to " + where, connect_errno);
    }
    // Each request leaves at once as the one segment it was written in.
    platform::socket_no_delay(fd.get());
    out = std::move(fd);
    return {};
}

Error check_resource(std::string_view resource) {
    if (resource.empty())
        return make_error(ErrorKind::kRefused, "the resource name is empty");
    for (const char c : resource) {
        if (c == '\n' || c == '\r' || c == '\0')
            return make_error(ErrorKind::kRefused,
                              "the resource name holds a newline, a carriage return or a NUL");
    }
    return {};
}

// Splits a notification's head line at its first space.
void fill_head(const std::string &head, Notification &out) {
    const size_t space = head.find(' ');
    out.method = head.substr(0, space);
    out.resource = space == std::string::npos ? std::string() : head.substr(space + 1);
}

Error read_notification(Socket fd, Socket wake, std::string &pending, Notification &out,
                        const Deadline &deadline) {
    std::string head;
    if (Error error = read_line(fd, wake, pending, head, deadline))
        return error;
    Notification notification;
    fill_head(head, notification);
    // The body line usually arrives with its head. When it is late past the
    // deadline, the head goes back in front of what was read, so the next
    // call takes the whole notification.
    if (Error error = read_line(fd, wake, pending, notification.text, deadline)) {
        if (error.kind == ErrorKind::kTimeout)
            pending.insert(0, head + "\n");
        return error;
    }
    notification.parsed = parse_value(notification.text, notification.value);
    out = std::move(notification);
    return {};
}

}  // namespace

namespace {

// The request "<word><resource>\n", then "<json>\n" for a POST, into out
// once it is known to fit in one reception of the server.
Error frame(std::string_view word, std::string_view resource, const std::string_view *json,
            std::string &out) {
    if (Error error = check_resource(resource))
        return error;
    // The server's text of a request ends at its first NUL.
    if (json != nullptr && json->find('\0') != std::string_view::npos)
        return make_error(ErrorKind::kRefused, "the parameters hold a NUL byte");
    std::string request(word);
    request += resource;
    request += '\n';
    if (json != nullptr) {
        request += *json;
        request += '\n';
    }
    if (request.size() > kRequestMax)
        return make_error(ErrorKind::kRefused, "the request has " + std::to_string(request.size()) +
                                                   " bytes, the server reads at most " +
                                                   std::to_string(kRequestMax));
    out = std::move(request);
    return {};
}

// A new random token for a join line: 16 of [A-Za-z0-9].
std::string new_token() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::string token(16, 'A');
    for (char &c : token)
        c = kAlphabet[source() % (sizeof kAlphabet - 1)];
    return token;
}

Error send_all(Socket fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const long long n = platform::socket_send(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0)
            return system_error(ErrorKind::kConnect, "cannot write the join line", errno);
        sent += static_cast<size_t>(n);
    }
    return {};
}

// One attempt at joining: both connections opened, each followed at once by
// the join line of token unless it is empty, and, with a token, the server's
// first line read into first (what follows it into pending).
Error open_pair(const Ipv4Endpoint &target, const Ipv4Endpoint *bind_to, int port,
                const ConnectOptions &options, const std::string &token, OwnedSocket &request,
                OwnedSocket &notify, std::string &pending, Reply &first) {
    Ipv4Endpoint local{};
    if (bind_to != nullptr)
        local = *bind_to;
    if (Error error = connect_to(target, bind_to, options.timeout, request))
        return error;
    std::string line;
    if (!token.empty()) {
        line = std::string(kJoinPrefix) + token;
        if (!options.player_name.empty())
            line += " " + options.player_name;
        line += '\n';
        if (Error error = send_all(request.get(), line))
            return error;
    }
    // Without a chosen address, the notification connection leaves from the
    // address the request connection got, so the server can pair them.
    if (bind_to == nullptr) {
        platform::Ipv4 mine{};
        if (!platform::socket_local_address(request.get(), &mine))
            return system_error(ErrorKind::kSystem, "cannot read the local address", errno);
        local = Ipv4Endpoint{mine.address, 0};
    }
    Ipv4Endpoint notify_target = target;
    notify_target.port = static_cast<std::uint16_t>(port + 1);
    if (Error error = connect_to(notify_target, &local, options.timeout, notify))
        return error;
    if (token.empty())
        return {};
    if (Error error = send_all(notify.get(), line.substr(0, kJoinPrefixLength + token.size()) + "\n"))
        return error;
    if (Error error = read_line(request.get(), platform::kNoSocket, pending, first.text,
                                deadline_after(options.timeout))) {
        if (error.kind == ErrorKind::kTimeout)
            error.message = "no answer to the join line within " +
                            std::to_string(options.timeout.count()) + " ms";
        return error;
    }
    first.parsed = parse_value(first.text, first.value);
    return {};
}

// The server's first line to a token join: the id (0 or more), or -1 with
// the reason of a refusal, or -2 for any other line.
int join_answer(const Reply &first, std::string &reason) {
    const auto &members = first.value.members;
    if (!first.parsed || first.value.kind != ValueKind::kObject || members.size() != 1)
        return -2;
    if (members[0].key == kRefusedKey && members[0].value.kind == ValueKind::kString) {
        reason = members[0].value.text;
        return -1;
    }
    if (members[0].key == kIdKey && members[0].value.kind == ValueKind::kNumber &&
        members[0].value.number >= 0 && members[0].value.number <= 2147483647.0)
        return static_cast<int>(members[0].value.number);
    return -2;
}

}  // namespace

Error get_request(std::string_view resource, std::string &out) {
    return frame("GET ", resource, nullptr, out);
}

Error post_request(std::string_view resource, std::string_view json, std::string &out) {
    return frame("POST ", resource, &json, out);
}

bool is_error_reply(const Reply &reply) {
    const auto &members = reply.value.members;
    return reply.parsed && reply.value.kind == ValueKind::kObject && members.size() == 2 &&
           members[0].key == "statut" && members[0].value.kind == ValueKind::kString &&
           members[1].key == "message" && members[1].value.kind == ValueKind::kString;
}

Connection::Connection() = default;

Connection::~Connection() {
    close();
}

Error Connection::open(const std::string &host, int port, const ConnectOptions &options) {
    std::lock_guard<std::mutex> closing(close_mutex_);
    if (open_.load())
        return make_error(ErrorKind::kRefused, "the connection is already open");
    if (port < 1 || port > 65534)
        return make_error(ErrorKind::kRefused, "port " + std::to_string(port) +
                                                   " is not from 1 to 65534 (P + 1 is used too)");
    // A handler that closed the connection from its own thread has ended by
    // now or ends soon; its descriptors go before new ones are made.
    if (handler_thread_.joinable())
        handler_thread_.join();
    Ipv4Endpoint target{};
    if (Error error = resolve_ipv4(host, port, target))
        return error;
    Ipv4Endpoint local{};
    const bool bind_local = !options.local_address.empty();
    if (bind_local) {
        if (Error error = resolve_ipv4(options.local_address, 0, local))
            return error;
    }
    if (!options.player_name.empty() && !player_name_valid(options.player_name))
        return make_error(ErrorKind::kRefused,
                          "the player name is not 1 to 64 bytes without a control byte");
    if (!wakeup_) {
        auto made = std::make_unique<Wakeup>();
        if (!made->waker.open())
            return system_error(ErrorKind::kSystem, "cannot make the wake-up of close()", errno);
        wakeup_ = std::move(made);
    }
    OwnedSocket request;
    OwnedSocket notify;
    std::string pending;
    int client_id = -1;
    // A pair the server found crossed with another client's is closed before
    // the id line: the join is tried again, with a new token.
    constexpr int kJoinAttempts = 3;
    bool plain = options.plain_join;
    for (int attempt = 0;; ++attempt) {
        request = OwnedSocket();
        notify = OwnedSocket();
        pending.clear();
        Reply first;
        const std::string token = plain ? std::string() : new_token();
        Error error = open_pair(target, bind_local ? &local : nullptr, port, options, token,
                                request, notify, pending, first);
        if (plain || (error && error.kind != ErrorKind::kClosed)) {
            if (error)
                return error;
            break;
        }
        if (error) {
            if (attempt + 1 < kJoinAttempts)
                continue;
            return make_error(ErrorKind::kClosed, "the server closed the connection before the id line");
        }
        std::string reason;
        client_id = join_answer(first, reason);
        if (client_id >= 0)
            break;
        if (client_id == -1)
            return make_error(ErrorKind::kJoinRefused, reason);
        if (!is_error_reply(first))
            return make_error(ErrorKind::kSystem, "the server answered the join line with " + first.text);
        // A server that knows no join line: joined by address, on new
        // connections (the old ones carry a failed request).
        plain = true;
        client_id = -1;
    }

    std::lock_guard<std::mutex> requesting(request_mutex_);
    std::lock_guard<std::mutex> notifying(notify_mutex_);
    replace_descriptors(platform::socket_number(request.release()),
                        platform::socket_number(notify.release()));
    // The raise of the last close() ends no wait of this opening.
    wakeup_->waker.clear();
    request_pending_ = std::move(pending);
    id_.store(client_id);
    server_closed_.store(false);
    open_.store(true);
    return {};
}

void Connection::replace_descriptors(int request_fd, int notify_fd) {
    if (request_fd_ >= 0)
        platform::socket_close(platform::socket_from_number(request_fd_));
    if (notify_fd_ >= 0)
        platform::socket_close(platform::socket_from_number(notify_fd_));
    request_fd_ = request_fd;
    notify_fd_ = notify_fd;
    request_pending_.clear();
    notify_pending_.clear();
    handler_set_ = false;
}

Error Connection::closed_error() {
    // Found closed while open: the server closed it. Either way it is no
    // longer open, and later calls say the same.
    if (open_.exchange(false))
        server_closed_.store(true);
    return not_open_error();
}

Error Connection::not_open_error() const {
    return make_error(ErrorKind::kClosed, server_closed_.load() ? "the server closed the connection"
                                                                : "the connection was closed");
}

void Connection::shut_down_sockets() {
    // Wakes every reader blocked on the connections; the descriptors stay
    // valid until close() has waited for them.
    if (request_fd_ >= 0)
        platform::socket_shutdown(platform::socket_from_number(request_fd_));
    if (notify_fd_ >= 0)
        platform::socket_shutdown(platform::socket_from_number(notify_fd_));
    if (wakeup_)
        wakeup_->waker.raise();
}

void Connection::close() {
    if (handler_id_.load() == std::this_thread::get_id()) {
        // On the handler's own thread: it cannot wait for itself. The
        // descriptors are released by the next open(), close() or the end.
        open_.store(false);
        shut_down_sockets();
        return;
    }
    std::lock_guard<std::mutex> closing(close_mutex_);
    open_.store(false);
    shut_down_sockets();
    if (handler_thread_.joinable())
        handler_thread_.join();
    std::lock_guard<std::mutex> requesting(request_mutex_);
    std::lock_guard<std::mutex> notifying(notify_mutex_);
    replace_descriptors(-1, -1);
}

Error Connection::exchange(const std::string &request, Reply &reply,
                           std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> requesting(request_mutex_);
    if (!open_.load() || request_fd_ < 0)
        return not_open_error();
    // Whatever arrived since the last reply answers no request sent from now
    // on (a handler that replied twice): it is dropped before this one goes.
    request_pending_.clear();
    const Socket fd = platform::socket_from_number(request_fd_);
    char scratch[4096];
    while (platform::socket_receive(fd, scratch, sizeof scratch, false) > 0) {
    }
    // One send for the whole request: the server reads a request in one
    // reception; a vanished server is an error, never a signal.
    size_t sent = 0;
    while (sent < request.size()) {
        const long long n = platform::socket_send(fd, request.data() + sent, request.size() - sent);
        if (n < 0) {
            const int send_errno = errno;
            if (send_errno == EPIPE || send_errno == ECONNRESET) {
                Error error = closed_error();
                shut_down_sockets();
                return error;
            }
            return system_error(ErrorKind::kSystem, "cannot send the request", send_errno);
        }
        sent += static_cast<size_t>(n);
    }
    Reply got;
    Error error = read_line(fd, wakeup_->waker.socket(), request_pending_, got.text,
                            deadline_after(timeout));
    if (error.kind == ErrorKind::kTimeout) {
        open_.store(false);
        shut_down_sockets();
        return make_error(ErrorKind::kTimeout,
                          "no reply within " + std::to_string(timeout.count()) +
                              " ms; the connection is closed, since a late reply could not be "
                              "told from the next one");
    }
    if (error.kind == ErrorKind::kClosed) {
        error = closed_error();
        shut_down_sockets();
        return error;
    }
    if (error)
        return error;
    got.parsed = parse_value(got.text, got.value);
    reply = std::move(got);
    if (is_error_reply(reply))
        return make_error(ErrorKind::kErrorReply,
                          "error reply " + reply.value.members[0].value.text + " " +
                              reply.value.members[1].value.text);
    return {};
}

Error Connection::get(std::string_view resource, Reply &reply, std::chrono::milliseconds timeout) {
    std::string request;
    if (Error error = get_request(resource, request))
        return error;
    return exchange(request, reply, timeout);
}

Error Connection::post(std::string_view resource, const Object &parameters, Reply &reply,
                       std::chrono::milliseconds timeout) {
    if (!parameters.error().empty())
        return make_error(ErrorKind::kRefused, "the parameters are refused: " + parameters.error());
    return post_text(resource, parameters.text(), reply, timeout);
}

Error Connection::post_text(std::string_view resource, std::string_view json, Reply &reply,
                            std::chrono::milliseconds timeout) {
    std::string request;
    if (Error error = post_request(resource, json, request))
        return error;
    return exchange(request, reply, timeout);
}

Error Connection::next_notification(Notification &out, std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> notifying(notify_mutex_);
    if (handler_set_)
        return make_error(ErrorKind::kRefused, "a handler takes the notifications");
    if (!open_.load() || notify_fd_ < 0)
        return not_open_error();
    Error error = read_notification(platform::socket_from_number(notify_fd_),
                                    wakeup_->waker.socket(), notify_pending_, out,
                                    deadline_after(timeout));
    if (error.kind == ErrorKind::kTimeout)
        return make_error(ErrorKind::kTimeout,
                          "no notification within " + std::to_string(timeout.count()) + " ms");
    if (error.kind == ErrorKind::kClosed) {
        error = closed_error();
        shut_down_sockets();
    }
    return error;
}

Error Connection::on_notification(NotificationHandler handler, EndHandler on_end) {
    std::lock_guard<std::mutex> closing(close_mutex_);
    std::lock_guard<std::mutex> notifying(notify_mutex_);
    if (!open_.load() || notify_fd_ < 0)
        return not_open_error();
    if (handler_set_ || handler_thread_.joinable())
        return make_error(ErrorKind::kRefused, "a handler is already set");
    if (!handler)
        return make_error(ErrorKind::kRefused, "the handler is empty");
    handler_set_ = true;
    // The thread owns the reading from now on, with what was read ahead.
    handler_thread_ = std::thread(&Connection::notification_loop, this, notify_fd_,
                                  std::exchange(notify_pending_, std::string()),
                                  std::move(handler), std::move(on_end));
    return {};
}

void Connection::notification_loop(int fd, std::string pending, NotificationHandler handler,
                                   EndHandler on_end) {
    handler_id_.store(std::this_thread::get_id());
    const Socket wake = wakeup_->waker.socket();
    for (;;) {
        Notification notification;
        Error error = read_notification(platform::socket_from_number(fd), wake, pending,
                                        notification, std::nullopt);
        if (error) {
            if (error.kind == ErrorKind::kClosed) {
                // Read without a lock: open() and close() wait for this
                // thread before they change the descriptors.
                error = closed_error();
                shut_down_sockets();
            }
            if (on_end)
                on_end(error);
            break;
        }
        handler(notification);
    }
    handler_id_.store(std::thread::id());
}

}  // namespace crateclashers::client
