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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "crateclashers/server/client.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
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
// What every send reads comes first, on one cache line where it can: a
// client thread finds it cold after each wake.
struct Connection {
    std::mutex lock;                   // queue, offset, queued; sends and the close
    ServerSocket *endpoint = nullptr;  // the client's clone; socket_client is the connection
    std::list<std::string> queue;     // whole messages or their unsent tails (nothing allocated while empty)
    // Notification connections: the peer has closed it (the client never
    // writes on it), so the next notification counts as a failed write.
    std::atomic<bool> peer_closed{false};
    bool notification = false;
    bool enlisted = false;  // on the writer's list of queued connections (writer's lock)
    size_t offset = 0;      // bytes of queue.front() already sent
    size_t queued = 0;      // bytes of the queue not sent yet
    ClientRecord *owner = nullptr;
    // Last time queued bytes went out (steady clock ticks), or the time the
    // queue began: written under the lock, read by the outbound budget's
    // choice of whom to cut off without it.
    std::atomic<std::chrono::steady_clock::rep> progress{0};
    // Notification connections: the first bytes its peer sent, a join
    // line's worth at most, that the writer read where it sees a close only
    // through readability; kept for the client's thread, which looks for a
    // join line that came too late for the acceptor (lock).
    std::string peer_bytes;
    // The writer (by its start, counted from 1) whose poller last took this
    // connection, and what it watches it for there (0: not in it); writer's
    // lock. A request connection is in it only while its queue holds bytes:
    // until then an incoming request wakes nobody but the client's thread.
    // A notification connection is in it from the start, so that its peer's
    // close is seen, and for its room while its queue holds bytes. A writer
    // started again after a stop watches a connection again when it first
    // queues bytes.
    uint64_t watched_by = 0;
    unsigned watching = 0;
};

// What a client needs while it is served: its connections with their
// queues and the reception lock. Made at the registration and released once
// the client has left and no thread can touch its connections any more.
// What a request's reception reads comes first, then the request
// connection's sending fields: three or four cache lines for a request and
// its reply (a session padded to a line of its own holds more memory per
// client and measured no faster).
struct ClientSession {
    std::mutex request_read;  // held across a reception, so a removal never closes under it
    // Raised by the removal where a shutdown does not wake a reception
    // (platform::kShutdownWakesReceive false); never opened elsewhere.
    platform::Waker removal;
    // Bytes read from the request connection before the client was
    // registered, given out by the next receptions (request_read).
    std::string received;
    Connection request;
    Connection notify;
};

// What the registry keeps for one id until it is emptied, small enough to
// outlive its client: a Client pointer that a handler still holds stays
// readable, and sends through it give 0. The record of id p is used again
// once ids start again from 0.
struct ClientRecord {
    Client client;  // first member: a Client pointer is the record's address
    // What every request reads, in the record's first 48 bytes with its
    // Client (a record outlives its client, so it is not padded to a cache
    // line of its own): the session while the client may still be served,
    // null once released (reached only through a SessionPin), and the pins
    // held on it.
    std::atomic<ClientSession *> session{nullptr};
    std::atomic<int> users{0};
    // IPv4 address of the request connection's peer (network order), whose
    // client cap and log budget the client counts against; set under the
    // registry's lock, read anywhere.
    std::atomic<uint32_t> peer_address{0};
    std::atomic<bool> removed{false};
    std::atomic<bool> closed{false};  // both connections closed after the removal
    // What receptions saw of the peer: it closed or reset the connection, or
    // it vanished (keepalive or retransmissions gave up).
    std::atomic<bool> peer_gone{false};
    std::atomic<bool> vanished{false};
    std::atomic<int> reason{0};  // why it left, set once by the removal
    ClientListNode node;
    ClientRecord *live_prev = nullptr;  // registered clients in id order (registry's lock)
    ClientRecord *live_next = nullptr;
};

inline ClientRecord *record_of(Client *client) {
    return reinterpret_cast<ClientRecord *>(client);
}

// The session of a record, kept from being released while the pin lives;
// empty once the session was released.
class SessionPin {
  public:
    explicit SessionPin(ClientRecord *record) : record_(record) {
        // Announced before the look: a release that empties the pointer
        // first waits for this pin to end, one that comes after finds it.
        record->users.fetch_add(1);
        session_ = record->session.load();
    }
    ~SessionPin() { record_->users.fetch_sub(1, std::memory_order_release); }
    SessionPin(const SessionPin &) = delete;
    SessionPin &operator=(const SessionPin &) = delete;
    explicit operator bool() const { return session_ != nullptr; }
    ClientSession *operator->() const { return session_; }

  private:
    ClientRecord *record_;
    ClientSession *session_;
};

// Releases the session of a removed client once no pin holds it: its
// queues, endpoint clones and buffers. Only where no thread will serve the
// client any more (the end of its thread, or where no thread could start).
// The record's endpoint pointers then name one shared endpoint without a
// connection.
void release_session(ClientRecord *record);

// The reason of a client whose connection failed with errnum.
int leave_reason_of(int errnum);

// Sends the parts, in order, on the request or the notification connection
// of client: 1 when all were written or queued behind the earlier messages;
// 0 when the send failed or the backlog passed its bound (the line 78
// report written, the client removed); -1 when the client was removed before.
int client_send(Client *client, bool notification, const platform::SendPart *parts, int count);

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
// each client for which it gave 0, with that client. Returns once every send
// was made: the number of those failures.
int client_send_all(Client *const *clients, size_t size, const platform::SendPart *parts, int count,
                    void (*on_failure)(Client *));

// As client_send for one text on the request connection.
int client_send_request(Client *client, const char *text);

// As client_send for one text on the notification connection.
int client_send_notify(Client *client, const char *text);

// client_receive's result when nothing came within its timeout.
inline constexpr ssize_type kReceiveTimedOut = -2;

// One reception on the request connection through its receive_op (which
// zero-fills length bytes first); for a removed client the buffer is only
// zero-filled and the result is 0, as for a peer that closed. With a
// timeout of 0 or more, kReceiveTimedOut when no byte came within it.
ssize_type client_receive(Client *client, void *buffer, size_t length, int timeout_ms = -1);

// What admit_client gives instead of an id when it registers nothing; the
// connections then still belong to the caller.
inline constexpr int kAdmitNoMemory = -1;
inline constexpr int kAdmitAddressFull = -2;  // the peer address has per_address clients
inline constexpr int kAdmitServerFull = -3;   // total clients are registered

// add_client, unless the request connection's peer address already has
// per_address registered clients or total clients are registered in all,
// checked and counted under the registry's lock: the new id, or one of the
// kAdmit results. received: bytes already read from the request connection,
// given to its first receptions before anything more is read.
int admit_client(ServerSocket *request, ServerSocket *notify, int per_address, int total,
                 std::string received = std::string());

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

// drop_client in two steps, for a caller that cuts several clients off
// while others wait for it: cut_client removes the client, shuts both
// connections down and drops their queues, without waiting for any other
// thread; close_cut_client, which the call that gave true must make, closes
// them once a reception under way has ended. Neither under a connection lock.
bool cut_client(ClientRecord *record, int reason);
void close_cut_client(ClientRecord *record);

// Removes every registered client for reason.
void drop_all_clients(int reason);

// Waits until the removal of a removed client has closed both connections.
void wait_closed(ClientRecord *record);

// Waits until no registered client has bytes queued (the writer sends them
// as the sockets take them) or deadline passes: true when all went out.
bool wait_queues_empty(std::chrono::steady_clock::time_point deadline);

// Fills clients with the clients registered now, in id order.
void live_clients(std::vector<Client *> &clients);

// The writer thread: starts it (at a launch, or on first need), registers a
// connection with it (while the connection is open, under its lock), puts a
// connection whose queue holds bytes on its list (under its lock), and ends
// it (at the emptying of the registry). writer_watch and writer_enlist give
// false, with errno's reason in *errnum, when no writer could be started or
// the connection could not be watched (writer_enlist watches it first when
// the running writer does not): its client must then be removed
// (writer_failed), since nothing would ever drain or check its queue.
void writer_start();
bool writer_watch(Connection *connection, int *errnum);
bool writer_enlist(Connection *connection, int *errnum);
void writer_stop();

// The diagnostic of a client that the writer could not take on, then its
// removal. Never under a connection lock.
void writer_failed(ClientRecord *record, int errnum);

// Takes an open connection out of the writer's poller before its close
// (under its lock).
void writer_unwatch(Connection *connection);

// Takes a released client's connections off the writer's list.
void writer_forget(ClientRecord *record);

// Drops what the connection's queue holds (under its lock).
void connection_discard(Connection &connection);

// Once the queues dropped since the last call hold enough, asks the
// allocator to give its free memory back to the system. Never under a lock.
void give_back_dropped_memory();

// Bytes queued for all clients together.
size_t outbound_queued();

// Takes bytes that went out of a queue off the count of all queues.
void outbound_sent(size_t bytes);

// A connection's progress stamp: steady clock ticks.
inline std::chrono::steady_clock::rep progress_ticks(std::chrono::steady_clock::time_point at) {
    return at.time_since_epoch().count();
}

// Past the outbound budget, cuts off the clients whose queues have gone
// longest without progress until the queues fit again: those are the ones
// that stopped reading, never a slow reader whose bytes keep going out.
// Never under a connection lock.
void enforce_outbound_budget();

// The fan-out threads, started with the writer and stopped before it.
void fanout_start();
void fanout_stop();

}  // namespace crateclashers
