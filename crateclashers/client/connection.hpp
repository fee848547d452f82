// One game client's link to a server: the request connection to port P and
// the notification connection to P + 1, opened in this order from one local
// address. Both begin with the same join line, which names them as one
// client, and the server answers with the client's id; a server that knows
// no join line is joined by address alone. Requests go out one at a time, each in
// a single write, and each waits for its reply line; notifications are taken
// with next_notification or handed to a handler on a thread of the
// connection's own. Every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "crateclashers/client/object.hpp"
#include "crateclashers/client/status.hpp"
#include "crateclashers/client/value.hpp"

namespace crateclashers::client {

inline constexpr std::chrono::milliseconds kReplyTimeout{5000};
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

struct ConnectOptions {
    // Both connections are bound to this local IPv4 address; empty lets the
    // system choose (the same address for both, on one route).
    std::string local_address;
    std::chrono::milliseconds timeout = kConnectTimeout;  // for each connect, and for the id line
    // Joins by address alone, without a join line (the server gives no id).
    bool plain_join = false;
    // Sent in the join line for the host's admission: 1 to 64 bytes, no
    // control byte; empty sends none.
    std::string player_name = {};
};

// A reply line of the request connection.
struct Reply {
    std::string text;     // the line without its newline
    Value value;          // text read as JSON, when parsed
    bool parsed = false;  // false when the line is no JSON text
};

// A notification: a head line "METHOD RESOURCE", then a JSON line.
struct Notification {
    std::string method;    // the head line up to its first space
    std::string resource;  // the rest of the head line
    std::string text;      // the JSON line without its newline
    Value value;
    bool parsed = false;
};

using NotificationHandler = std::function<void(const Notification &)>;
// Called once on the handler's thread when the notifications end, with the
// reason (kind kClosed when the server or close() ended them).
using EndHandler = std::function<void(const Error &)>;

// The bytes of a GET request for resource, into out. Refused (kind kRefused)
// when the resource is empty or holds a newline, a carriage return or a NUL,
// or when the request would exceed the server's 2048 bytes.
Error get_request(std::string_view resource, std::string &out);

// The bytes of a POST request for resource with the object text json, into
// out; refused as for get_request, and when json holds a NUL.
Error post_request(std::string_view resource, std::string_view json, std::string &out);

// True when reply is the server's error reply: an object of exactly the
// string members "statut" and "message", in this order.
bool is_error_reply(const Reply &reply);

class Connection {
  public:
    Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // Closes. Not from this connection's own notification handler.
    ~Connection();

    // Opens the request connection to host:port, then the notification
    // connection to host:port + 1, each followed by the join line of one new
    // random token, and reads the id line. A server that answers the join
    // line with its error reply knows none: the library joins it again by
    // address on new connections. A refusal gives kind kJoinRefused with the
    // server's reason as its message. Refused when already open. On failure
    // nothing stays open. Not from this connection's own notification handler.
    Error open(const std::string &host, int port, const ConnectOptions &options = {});
    // The id the server gave this client (the one its notifications name),
    // or -1 when it joined by address alone.
    int id() const { return id_.load(); }
    // False once closed by close(), by a reply timeout, or found closed by
    // the server.
    bool is_open() const { return open_.load(); }

    // Sends one request and waits for its reply line. The error reply is
    // kind kErrorReply with reply filled. A reply that does not come within
    // timeout (kTimeout) closes the connection: replies carry nothing that
    // tells a late one from the reply to the next request.
    Error get(std::string_view resource, Reply &reply,
              std::chrono::milliseconds timeout = kReplyTimeout);
    // The object is refused (kRefused) when it holds a refusal of its own.
    Error post(std::string_view resource, const Object &parameters, Reply &reply,
               std::chrono::milliseconds timeout = kReplyTimeout);
    // Posts json as it is, checked only for the request's framing.
    Error post_text(std::string_view resource, std::string_view json, Reply &reply,
                    std::chrono::milliseconds timeout = kReplyTimeout);

    // The next notification; a negative timeout waits for ever. One whose
    // body line is still missing at the timeout stays whole for the next
    // call. Refused while a handler takes the notifications.
    Error next_notification(Notification &out, std::chrono::milliseconds timeout);

    // From now on every notification goes to handler, called in order on a
    // thread of this connection's own, then on_end once. Refused when a
    // handler is already set or the connection is not open.
    Error on_notification(NotificationHandler handler, EndHandler on_end = {});

    // Closes both connections (request first) and ends the handler's thread,
    // waiting for it unless called from the handler itself. Blocked calls on
    // other threads return with kind kClosed. Safe to call more than once.
    void close();

  private:
    Error exchange(const std::string &request, Reply &reply, std::chrono::milliseconds timeout);
    Error closed_error();
    Error not_open_error() const;
    void shut_down_sockets();
    // Closes the descriptors held and holds these; under all three locks.
    void replace_descriptors(int request_fd, int notify_fd);
    void notification_loop(int fd, std::string pending, NotificationHandler handler,
                           EndHandler on_end);

    struct Wakeup;
    std::unique_ptr<Wakeup> wakeup_;  // made at the first open, raised by close()
    // Lock order: close_mutex_, then request_mutex_, then notify_mutex_.
    std::mutex close_mutex_;
    std::mutex request_mutex_;  // one request and its reply at a time
    std::mutex notify_mutex_;   // one reader of the notification connection
    std::atomic<bool> open_{false};
    std::atomic<int> id_{-1};
    std::atomic<bool> server_closed_{false};  // the server ended the connection
    // Descriptors; -1 when closed. Written only under all three locks.
    int request_fd_ = -1;
    int notify_fd_ = -1;
    std::string request_pending_;  // bytes read past the last reply line
    std::string notify_pending_;   // bytes read past the last notification
    bool handler_set_ = false;     // under notify_mutex_
    std::thread handler_thread_;
    std::atomic<std::thread::id> handler_id_{};
};

}  // namespace crateclashers::client
