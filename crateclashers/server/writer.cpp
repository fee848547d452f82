// The writer thread: sends what the sockets did not take at once as they
// take it again, cuts off the clients whose queues stall, and keeps the
// queues within the outbound budget.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>

#include "crateclashers/log/error.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers {

namespace {

using Clock = std::chrono::steady_clock;

// Parts of a queue handed to one send.
constexpr int kDrainParts = 16;

// The writer knows a connection by its record and which of the two it is,
// never by its address: a record outlives its session, so an event or a
// list entry of a client released meanwhile finds nothing to drain.
using ConnectionTag = uintptr_t;

ConnectionTag tag_of(const Connection &connection) {
    return reinterpret_cast<uintptr_t>(connection.owner) | (connection.notification ? 1U : 0U);
}

ClientRecord *record_of_tag(ConnectionTag tag) {
    return reinterpret_cast<ClientRecord *>(tag & ~uintptr_t{1});
}

Connection &connection_of(const SessionPin &session, ConnectionTag tag) {
    return (tag & 1U) != 0 ? session->notify : session->request;
}

constexpr ConnectionTag kWakeTag = 0;

struct Writer {
    std::mutex lock;  // everything below
    std::vector<ConnectionTag> queued;  // connections whose queue holds bytes
    bool running = false;
    pthread_t thread{};
    platform::Poller poller;
    platform::Waker wake;  // a stop, or a first queued connection
    uint64_t generation = 0;  // starts so far: the one running, while running
    std::atomic<bool> stopping{false};
};

// Never destroyed: client threads may still send while the process exits.
Writer &writer() {
    static Writer *instance = new Writer;
    return *instance;
}

// Held by the one thread that cuts clients off for the budget at a time.
std::mutex g_budget;

void wake_writer(Writer &w) {
    w.wake.raise();
}

// What the running writer's poller watches a connection for, from its state:
// its room while its queue holds bytes, and for a notification connection
// its peer's close until it was seen. The poller reports a condition at every
// wait while it holds, so nothing is watched that would be found again and
// again: a request connection with nothing queued is not in the poller at all.
unsigned interest_of(const Connection &connection) {
    unsigned watch = connection.enlisted ? platform::kWritable : 0U;
    if (connection.notification && !connection.peer_closed.load(std::memory_order_acquire))
        watch |= platform::kPeerClosed;
    return watch;
}

// Needs the writer's lock and the connection's: puts what the running
// writer's poller watches the connection for in step with its state. False
// with the poller's error in *errnum. A removed client's connection is only
// taken out: under its lock, a connection not removed is still open, and
// one removed was taken out before its close (writer_unwatch), so a number
// that may belong to another socket by now is never touched.
bool update_interest(Writer &w, Connection &connection, int *errnum) {
    const bool open = !connection.owner->removed.load(std::memory_order_acquire);
    const unsigned wanted = w.running && open ? interest_of(connection) : 0U;
    const bool in_poller = connection.watched_by == w.generation && connection.watching != 0;
    if (in_poller && wanted == connection.watching)
        return true;
    const platform::Socket s = socket_of(connection.endpoint->socket_client);
    bool done;
    if (wanted == 0)
        done = !in_poller || w.poller.remove(s);
    else if (in_poller)
        done = w.poller.modify(s, wanted, tag_of(connection));
    else
        done = w.poller.add(s, wanted, tag_of(connection));
    if (!done) {
        *errnum = errno != 0 ? errno : EINVAL;
        return false;
    }
    connection.watched_by = w.generation;
    connection.watching = wanted;
    return true;
}

// Needs the connection's lock; takes the writer's.
void delist(Connection &connection) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    if (!connection.enlisted)
        return;
    connection.enlisted = false;
    const auto it = std::find(w.queued.begin(), w.queued.end(), tag_of(connection));
    if (it != w.queued.end())
        w.queued.erase(it);
    // Writability is no longer wanted; a failure to say so only costs wake-ups
    // (the next drain finds the queue empty and tries again).
    int errnum = 0;
    update_interest(w, connection, &errnum);
}

// A notification connection whose peer closed it, or that has bytes to read
// where the system tells a close only through readability: the close is
// noted for the next send and no longer watched; bytes (a peer writes
// nothing there but a join line) are read, so they are not found at every
// wait, and the first of them kept for the client's thread (peer_bytes).
void notification_event(ConnectionTag tag, unsigned found) {
    ClientRecord *owner = record_of_tag(tag);
    SessionPin session(owner);
    if (!session)
        return;
    Connection &connection = session->notify;
    std::lock_guard guard(connection.lock);
    if (owner->removed.load(std::memory_order_acquire))
        return;
    bool closed = (found & (platform::kPeerClosed | platform::kFailed)) != 0;
    if (!closed) {
        char bytes[512];
        const platform::Socket s = socket_of(connection.endpoint->socket_client);
        for (int i = 0; i < 16; ++i) {
            const long long got = platform::socket_receive(s, bytes, sizeof bytes, false);
            if (got > 0) {
                const size_t room = kJoinLineMax - std::min(connection.peer_bytes.size(), kJoinLineMax);
                connection.peer_bytes.append(bytes, std::min(static_cast<size_t>(got), room));
                continue;
            }
            closed = got == 0 || !platform::error_would_block(errno);
            break;
        }
    }
    if (!closed)
        return;
    connection.peer_closed.store(true, std::memory_order_release);
    Writer &w = writer();
    std::lock_guard writer_guard(w.lock);
    int errnum = 0;
    update_interest(w, connection, &errnum);
}

// Sends what the socket takes of the connection's queue; cuts the client off
// when the queue made no progress for the send timeout.
void drain(ConnectionTag tag, Clock::time_point now) {
    ClientRecord *owner = record_of_tag(tag);
    int reason = 0;
    // The lines of a failed or stalled drain are the client's, and are only
    // queued while the connection's lock is held.
    const DiagPeer peer(owner->peer_address.load(std::memory_order_relaxed));
    const OutputQueueOnly queue_only;
    {
        SessionPin session(owner);
        if (!session)
            return;
        Connection &connection = connection_of(session, tag);
        std::lock_guard guard(connection.lock);
        if (owner->removed.load(std::memory_order_acquire) || connection.queue.empty()) {
            delist(connection);
            return;
        }
        while (!connection.queue.empty()) {
            platform::SendPart parts[kDrainParts];
            int count = 0;
            for (auto it = connection.queue.begin();
                 it != connection.queue.end() && count < kDrainParts; ++it, ++count) {
                const size_t skip = count == 0 ? connection.offset : 0;
                parts[count] = platform::SendPart{it->data() + skip, it->size() - skip};
            }
            int errnum = 0;
            ssize_type sent = server_send_tcp_nowait(connection.endpoint, parts, count, &errnum);
            if (sent < 0) {
                reason = leave_reason_of(errnum);
                break;
            }
            if (sent == 0)
                break;
            connection.progress.store(progress_ticks(now), std::memory_order_relaxed);
            connection.queued -= static_cast<size_t>(sent);
            outbound_sent(static_cast<size_t>(sent));
            while (sent > 0) {
                const size_t rest = connection.queue.front().size() - connection.offset;
                if (static_cast<size_t>(sent) < rest) {
                    connection.offset += static_cast<size_t>(sent);
                    break;
                }
                sent -= static_cast<ssize_type>(rest);
                connection.queue.pop_front();
                connection.offset = 0;
            }
        }
        if (reason == 0 && connection.queue.empty()) {
            delist(connection);
        } else if (reason == 0 &&
                   progress_ticks(now) - connection.progress.load(std::memory_order_relaxed) >=
                       std::chrono::duration_cast<Clock::duration>(
                           std::chrono::seconds(kSendTimeoutSeconds))
                           .count()) {
            // Stalled: the bytes waited a whole send timeout without any going out.
            server_report_send_failure(ETIMEDOUT);
            reason = kLeaveCutOff;
        }
    }
    if (reason != 0)
        drop_client(owner, reason);
}

// The client whose queue has gone longest without progress, among those not
// removed yet; null when no queue holds bytes.
ClientRecord *most_stalled(Writer &w) {
    ClientRecord *stalled = nullptr;
    std::lock_guard guard(w.lock);
    Clock::rep oldest = std::numeric_limits<Clock::rep>::max();
    for (const ConnectionTag tag : w.queued) {
        ClientRecord *record = record_of_tag(tag);
        SessionPin session(record);
        if (!session || record->removed.load(std::memory_order_acquire))
            continue;
        const Clock::rep progress = connection_of(session, tag).progress.load(std::memory_order_relaxed);
        if (progress < oldest) {
            oldest = progress;
            stalled = record;
        }
    }
    return stalled;
}

}  // namespace

void enforce_outbound_budget() {
    const size_t limit = server_limits().outbound_budget;
    std::vector<ClientRecord *> cut;
    {
        // Every send past the budget waits here for the one cutting clients
        // off, which never waits for another thread: what that one cuts off
        // may be enough for this send too, and a send that queued on instead
        // would take the queues past the budget while the thread holding the
        // lock waits for a core on a busy machine.
        std::lock_guard budget(g_budget);
        while (outbound_queued() > limit) {
            ClientRecord *stalled = most_stalled(writer());
            if (stalled == nullptr)
                break;
            // Its queues are dropped here, so the next look sees them gone.
            if (cut_client(stalled, kLeaveCutOff)) {
                server_report_send_failure(ENOBUFS);
                cut.push_back(stalled);
            }
        }
    }
    // Closed with the lock let go: a close waits for the client's thread to
    // leave its reception, and other sends may meanwhile have to cut clients off.
    for (ClientRecord *record : cut)
        close_cut_client(record);
}

namespace {

void *writer_main(void *) {
    Writer &w = writer();
    platform::PollEvent events[64];
    std::vector<ConnectionTag> snapshot;
    auto last_check = Clock::now();
    while (!w.stopping.load(std::memory_order_acquire)) {
        bool any_queued;
        {
            std::lock_guard guard(w.lock);
            any_queued = !w.queued.empty();
        }
        const int timeout = any_queued ? static_cast<int>(kStallCheckPeriod.count()) : -1;
        const int ready = w.poller.wait(events, 64, timeout);
        const auto now = Clock::now();
        for (int i = 0; i < ready; ++i) {
            const ConnectionTag tag = events[i].tag;
            const unsigned found = events[i].found;
            if (tag == kWakeTag) {
                // A raise that comes after this clear wakes the next wait.
                w.wake.clear();
                continue;
            }
            if ((tag & 1U) != 0 &&
                (found & (platform::kPeerClosed | platform::kFailed | platform::kReadable)) != 0)
                notification_event(tag, found);
            if ((found & (platform::kWritable | platform::kFailed | platform::kPeerClosed)) != 0)
                drain(tag, now);
        }
        if (ready < 0 && errno != EINTR) {
            // A wait that fails for want of memory would fail again at once.
            std::this_thread::sleep_for(kStallCheckPeriod);
        }
        if (now - last_check >= kStallCheckPeriod) {
            last_check = now;
            {
                std::lock_guard guard(w.lock);
                snapshot = w.queued;
            }
            for (const ConnectionTag tag : snapshot)
                drain(tag, now);
        }
    }
    return nullptr;
}

// Needs the writer's lock; errno tells why it gave false.
bool start_writer(Writer &w) {
    if (w.running)
        return true;
    w.stopping.store(false, std::memory_order_relaxed);
    if (!w.poller.open() || !w.wake.open() ||
        !w.poller.add(w.wake.socket(), platform::kReadable, kWakeTag) ||
        (errno = pthread_create(&w.thread, nullptr, writer_main, nullptr)) != 0) {
        const int errnum = errno;
        w.poller.close();
        w.wake.close();
        errno = errnum;
        return false;
    }
    w.running = true;
    ++w.generation;
    return true;
}

// Needs the writer's lock and the connection's: the connection watched by
// the running writer as its state asks, the writer started first if need be.
bool watch(Writer &w, Connection &connection, int *errnum) {
    if (!start_writer(w)) {
        *errnum = errno != 0 ? errno : EAGAIN;
        return false;
    }
    return update_interest(w, connection, errnum);
}

}  // namespace

void writer_start() {
    {
        Writer &w = writer();
        std::lock_guard guard(w.lock);
        start_writer(w);
    }
    fanout_start();
}

bool writer_watch(Connection *connection, int *errnum) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    return watch(w, *connection, errnum);
}

bool writer_enlist(Connection *connection, int *errnum) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    // A queue that no writer drains or checks would hold its client for
    // ever: the writer starts here if it does not run, and watches the
    // connection if it was watched by a writer that has ended since.
    if (!start_writer(w)) {
        *errnum = errno != 0 ? errno : EAGAIN;
        return false;
    }
    if (connection->enlisted && connection->watched_by == w.generation)
        return true;
    const bool listed = connection->enlisted;
    connection->enlisted = true;
    if (!update_interest(w, *connection, errnum)) {
        connection->enlisted = listed;
        return false;
    }
    if (listed)
        return true;
    w.queued.push_back(tag_of(*connection));
    if (w.queued.size() == 1)
        wake_writer(w);
    return true;
}

void writer_unwatch(Connection *connection) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    if (!w.running || connection->watched_by != w.generation || connection->watching == 0)
        return;
    w.poller.remove(socket_of(connection->endpoint->socket_client));
    connection->watching = 0;
}

void writer_forget(ClientRecord *record) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    const auto gone = [record](ConnectionTag tag) { return record_of_tag(tag) == record; };
    w.queued.erase(std::remove_if(w.queued.begin(), w.queued.end(), gone), w.queued.end());
}

void writer_failed(ClientRecord *record, int errnum) {
    diag_perror("crateclashers_server", 142, "Impossible de surveiller la connexion du client ",
                errnum);
    drop_client(record, kLeaveRemoved);
}

void writer_stop() {
    fanout_stop();
    Writer &w = writer();
    pthread_t thread;
    {
        std::lock_guard guard(w.lock);
        if (!w.running)
            return;
        w.stopping.store(true, std::memory_order_release);
        wake_writer(w);
        thread = w.thread;
    }
    pthread_join(thread, nullptr);
    std::lock_guard guard(w.lock);
    for (const ConnectionTag tag : w.queued) {
        SessionPin session(record_of_tag(tag));
        if (session)
            connection_of(session, tag).enlisted = false;
    }
    w.queued.clear();
    w.poller.close();
    w.wake.close();
    w.running = false;
}

}  // namespace crateclashers
