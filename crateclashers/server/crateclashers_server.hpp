// The game server: the discovery responder, the request dispatch with its
// replies and notifications, and the connection acceptor with one thread per
// client, pairing connections by the token of their join lines or by peer
// address; each join decided (admission, caps) on the client's own thread.
#pragma once

#include <cstddef>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/lists/arraylist.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/server/client.hpp"

namespace crateclashers {

// Handler lists, one per request method: filled before the launch, only read
// afterwards.
extern ArrayList get;
extern ArrayList post;

// Texts of the error reply, indexed together: 0 "520" "Unknown error",
// 1 "400" "Bad Request".
extern const char *const error_code[2];
extern const char *const error_message[2];

// The two listening endpoints handed to the acceptor thread, which owns them.
struct TcpServerPair {
    ServerSocket *request_server;  // request port P
    ServerSocket *notify_server;   // notification port P + 1
};

// Seconds that bytes queued for a client may wait without any of them going
// out before the client is cut off. No send ever blocks on a client: what
// its socket does not take at once waits in the connection's queue.
inline constexpr int kSendTimeoutSeconds = 3;

// Pairing: two connections whose join lines carry the same token make one
// client at once; a connection without one goes with the oldest connection
// without one on the other port from the same peer address. A connection
// left without its other half this long is closed; at most so many wait per
// peer address (or twice the clients per address of limits.hpp, when that is
// more; the oldest of that address goes first) and in all.
inline constexpr int kPendingExpirySeconds = 5;
inline constexpr size_t kPendingPerAddress = 128;
inline constexpr size_t kPendingMax = 1024;

// TCP keepalive of accepted connections: a peer that vanished without
// closing is found out after about idle + interval * probes seconds.
inline constexpr int kKeepaliveIdleSeconds = 10;
inline constexpr int kKeepaliveIntervalSeconds = 2;
inline constexpr int kKeepaliveProbes = 3;

// Why a client left, as on_leave receives it.
inline constexpr int LEAVE_CLOSED = 1;    // the peer closed or reset its connections
inline constexpr int LEAVE_FAILURES = 2;  // three failed requests in a row
inline constexpr int LEAVE_CUT_OFF = 3;   // its backlog passed the bound or stalled
inline constexpr int LEAVE_VANISHED = 4;  // keepalive found it gone
inline constexpr int LEAVE_REMOVED = 5;   // the host called remove_client, or the server
                                          // closed a pair its join lines showed crossed
inline constexpr int LEAVE_STOPPED = 6;   // stop_server

// Client events. on_join runs once per registered client, in its own thread,
// before its first request is read (its Client record is readable there).
// on_leave runs exactly once for every client that joined, in that same
// thread, after both of its connections are closed; it may send to the
// other clients.
typedef void (*ClientJoinHandler)(int id);
typedef void (*ClientLeaveHandler)(int id, int reason);

// Sets the client event handlers (either may be null); set them before the
// launch. While a GameServer runs it holds the events and the routing: this,
// ini_server and add_handler are then refused with a diagnostic line.
void set_client_handlers(ClientJoinHandler on_join, ClientLeaveHandler on_leave);

// Empties both handler lists (without releasing what they held); refused
// while a GameServer runs.
void ini_server();

// Registers handler for resource under "POST" or "GET"; any other method
// registers nothing; refused while a GameServer runs.
void add_handler(const char *method, const char *resource, RequestHandler handler);

// Reads one request of client (from get_client), calls its handler, or sends
// the error reply: 1 when a handler ran and did not give -1, 0 otherwise.
// A request is read until it is complete, however its bytes arrive (a POST
// to its object's closing brace, a GET to its newline or the end of the
// reception that holds its resource), waiting at most 1 s after the last
// byte and 2048 bytes in all; bytes after it are kept for the next call,
// which must come from the same thread.
int receive_client(Client *client);

// Sends the JSON text of reply and a newline on the request connection of
// client id; 1 sent, 0 not (reply stays the caller's).
int send_client(int id, JsonEncoder *reply);

// Sends the error reply of index (0 or 1; another index counts as 0) to
// client id, with its progress lines on standard output.
void send_err_client(int id, int index);

// Sends "method resource\n<JSON text>\n" on the notification connection of
// client (from get_client, never null); 1 sent, 0 not (also when removed,
// and when method or resource holds a newline, which would break the head
// line: nothing is sent then).
int notify_client(Client *client, const char *method, const char *resource, JsonEncoder *object);

// Notifies every client registered when it starts; 1 when all were sent (or
// nobody was registered), 0 when any failed. A failure stops nobody else.
// A method or resource that holds a newline is sent to nobody (0).
int notify_all(const char *method, const char *resource, JsonEncoder *object);

// Starts the discovery responder on port: 1 once its thread runs, 0 after a
// diagnostic.
int launch_udp_server(int port);

// Discovery responder thread on the UDP endpoint arg, which it owns; returns
// null only when it cannot detach itself.
void *udp_thread(void *arg);

// Listens on port and port + 1 and starts the acceptor: 1 once its thread
// runs, 0 after a diagnostic, with nothing of the attempt left. Called from
// a server thread (a handler, on_leave) while a stop runs, it gives 0 after
// line 198 at once, as launch_udp_server does after line 174: the stop
// waits for that thread.
int launch_tcp_server(int port);

// Acceptor thread on the TcpServerPair arg, which it owns; returns null only
// when it cannot detach itself.
void *tcp_thread(void *arg);

// How long a stop lets the bytes already queued for the clients go out
// before it closes their connections.
inline constexpr int kStopDrainMilliseconds = 1000;

// Stops everything the launch routines started: the discovery responders,
// the acceptors (no client joins from then on), then, once what was queued
// for the clients went out or kStopDrainMilliseconds passed, every client (both connections closed, on_leave with
// LEAVE_STOPPED), the writers. 1 once all those threads have ended, their
// descriptors are closed and the registry is empty (ids start again at 0),
// also at once when nothing runs. From a server thread (a handler) it does
// nothing and gives 0. The handler lists are kept; the servers may be
// launched again, on the same ports.
int stop_server(void);

// Serves the client whose id is arg (an int passed by value) until three of
// its requests in a row fail, then removes it; returns null.
void *client_thread(void *arg);

}  // namespace crateclashers
