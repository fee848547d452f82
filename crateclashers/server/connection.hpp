// Private to the library (not installed): what the registry keeps per client
// beside its public record, the sends and receptions on a client's
// connections, and the writer thread that drains what the sockets did not
// take at once.
//
// Locks, in the order they may be taken: a connection's lock (or the
// request reception lock), then the writer's lock, then the registry's lock.
// Nothing is sent or received under the registry's lock, and removing a
// client takes the connection locks only after the registry's lock is free.
// The fan-out lock is taken with no other held, and nothing is sent under it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"

namespace crateclashers {

// Bytes that may wait in one connection's queue, beyond what the kernel
// holds and behind the message going out, before the client is cut off. A
// single message larger than this is still taken whole into an empty queue.
inline constexpr size_t kBacklogMax = size_t{1} << 20;

// Pause of the acceptor after a failed accept: a failure that lasts (no
// descriptor left) would otherwise spin it.
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);

// How long a pending connection waits for its other half.
inline constexpr auto kPendingExpiry = std::chrono::seconds(kPendingExpirySeconds);

// How often the writer looks for queues that make no progress.
inline constexpr auto kStallCheckPeriod = std::chrono::milliseconds(100);

// Why a client left.
inline constexpr int kLeaveClosed = LEAVE_CLOSED;
inline constexpr int kLeaveFailures = LEAVE_FAILURES;
inline constexpr int kLeaveCutOff = LEAVE_CUT_OFF;
inline constexpr int kLeaveVanished = LEAVE_VANISHED;
inline constexpr int kLeaveRemoved = LEAVE_REMOVED;
inline constexpr int kLeaveStopped = LEAVE_STOPPED;

struct ClientRecord;

// One connection of a client with the bytes still to go out on it, in order.
struct Connection {
    ClientRecord *owner = nullptr;
    ServerSocket *endpoint = nullptr;  // the client's clone; socket_client is the connection
    bool notification = false;
    std::mutex lock;                // queue, offset, queued, progress; sends and the close
    std::deque<std::string> queue;  // whole messages or their unsent tails
    size_t offset = 0;              // bytes of queue.front() already sent
    size_t queued = 0;              // bytes of the queue not sent yet
    std::chrono::steady_clock::time_point progress;  // last time queued bytes went out
    // Notification connections: the peer has closed it (the client never
    // writes on it), so the next notification counts as a failed write.
    std::atomic<bool> peer_closed{false};
    bool enlisted = false;  // on the writer's list of queued connections (writer's lock)
    // Request connections: registered with the writer's epoll, which happens
    // at the first reply the socket did not take whole (the connection's
    // lock). Until then an incoming request wakes nobody but the client's
    // thread. Notification connections are watched from the start, so that
    // their peer's close is seen.
    bool watched = false;
};

// Everything the registry keeps for one id. Records are never released while
// the process runs, so a Client pointer stays readable after a removal; the
// record of id p is used again once ids start again from 0.
struct ClientRecord {
    Client client;  // first member: a Client pointer is the record's address
    ClientListNode node;
    Connection request;
    Connection notify;
    std::mutex request_read;  // held across a reception, so a removal never closes under it
    std::atomic<bool> removed{false};
    std::atomic<bool> closed{false};  // both connections closed after the removal
    std::atomic<int> reason{0};       // why it left, set once by the removal
    // What receptions saw of the peer: it closed or reset the connection, or
    // it vanished (keepalive or retransmissions gave up).
    std::atomic<bool> peer_gone{false};
    std::atomic<bool> vanished{false};
    ClientRecord *live_prev = nullptr;  // registered clients in id order (registry's lock)
    ClientRecord *live_next = nullptr;
};

inline ClientRecord *record_of(Client *client) {
    return reinterpret_cast<ClientRecord *>(client);
}

// The reason of a client whose connection failed with errnum.
int leave_reason_of(int errnum);

// Sends the parts, in order, on the request or the notification connection
// of client: 1 when all were written or queued behind the earlier messages;
// 0 when the send failed or the backlog passed its bound (the line 78
// report written, the client removed); -1 when the client was removed before.
int client_send(Client *client, bool notification, const iovec *parts, int count);

// Broadcasts at least this long are split between the calling thread and
// kFanoutThreads fan-out threads, in chunks of kFanoutChunk clients: the
// kernel's send and wake-up of each listener cost the same on any thread,
// so each thread that helps shortens the time to the last listener.
inline constexpr size_t kFanoutSplitMin = 24;
inline constexpr size_t kFanoutChunk = 8;
inline constexpr size_t kFanoutThreads = 2;

// client_send of the same parts on the notification connection of every
// client of the list, each message whole and in order behind the earlier
// ones of its connection; on_failure runs (in whichever thread sent) for
// each client for which it gave 0. Returns once every send was made: the
// number of those failures.
int client_send_all(Client *const *clients, size_t size, const iovec *parts, int count,
                    void (*on_failure)());

// As client_send for one text on the request connection.
int client_send_request(Client *client, const char *text);

// As client_send for one text on the notification connection.
int client_send_notify(Client *client, const char *text);

// client_receive's result when nothing came within its timeout.
inline constexpr ssize_t kReceiveTimedOut = -2;

// One reception on the request connection through its receive_op (which
// zero-fills length bytes first); for a removed client the buffer is only
// zero-filled and the result is 0, as for a peer that closed. With a
// timeout of 0 or more, kReceiveTimedOut when no byte came within it.
ssize_t client_receive(Client *client, void *buffer, size_t length, int timeout_ms = -1);

// True from the start of a stop until its end: every send gives 0 then.
bool server_stopping();

// The record of an id handed out since the registry was last emptied,
// removed or not; null for any other id.
ClientRecord *client_record(int id);

// True once the client was removed.
bool client_removed(Client *client);

// Removes the client for reason unless it was removed before: both
// connections shut down and closed, their queues dropped. True for the call
// that removed it. Never under a connection lock.
bool drop_client(ClientRecord *record, int reason);

// Removes every registered client for reason.
void drop_all_clients(int reason);

// Waits until the removal of a removed client has closed both connections.
void wait_closed(ClientRecord *record);

// Fills clients with the clients registered now, in id order.
void live_clients(std::vector<Client *> &clients);

// The writer thread: starts it (at a launch, or on first need), registers a
// connection with it (while the connection is open), puts a connection whose
// queue holds bytes on its list, and ends it (at the emptying of the registry).
void writer_start();
void writer_watch(Connection *connection);
void writer_enlist(Connection *connection);
void writer_stop();

}  // namespace crateclashers
