#include "crateclashers/server/connection.hpp"

#include <poll.h>
#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "crateclashers/log/error.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"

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
    int epoll = -1;
    int wake = -1;  // eventfd: a stop, or a first queued connection
    uint64_t generation = 0;  // starts so far: the one running, while running
    std::atomic<bool> stopping{false};
};

// Never destroyed: client threads may still send while the process exits.
Writer &writer() {
    static Writer *instance = new Writer;
    return *instance;
}

// Bytes in every connection's queue together, for the outbound budget.
std::atomic<size_t> g_outbound{0};
// Held by the one thread that cuts clients off for the budget at a time.
std::mutex g_budget;

// Bytes of queues dropped since the allocator was last asked to give its
// free memory back. The queues of clients cut off are freed in whichever
// thread drops them while others allocate in their own arenas: without
// this, each arena keeps its own peak and the process the sum of them.
std::atomic<size_t> g_dropped{0};
constexpr size_t kGiveBackAfter = size_t{8} << 20;

Clock::rep ticks(Clock::time_point at) {
    return at.time_since_epoch().count();
}

void wake_writer(const Writer &w) {
    const uint64_t one = 1;
    if (write(w.wake, &one, sizeof one) < 0) {
        // The counter is already raised: the writer wakes all the same.
    }
}

// Needs the connection's lock.
void append(Connection &connection, const iovec *parts, int count, size_t skip) {
    std::string message;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    message.reserve(total - skip);
    for (int i = 0; i < count; ++i) {
        const char *bytes = static_cast<const char *>(parts[i].iov_base);
        size_t length = parts[i].iov_len;
        const size_t skipped = std::min(skip, length);
        skip -= skipped;
        message.append(bytes + skipped, length - skipped);
    }
    connection.queued += message.size();
    g_outbound.fetch_add(message.size(), std::memory_order_relaxed);
    connection.queue.push_back(std::move(message));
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
            iovec parts[kDrainParts];
            int count = 0;
            for (auto it = connection.queue.begin();
                 it != connection.queue.end() && count < kDrainParts; ++it, ++count) {
                const size_t skip = count == 0 ? connection.offset : 0;
                parts[count] = iovec{it->data() + skip, it->size() - skip};
            }
            int errnum = 0;
            ssize_t sent = server_send_tcp_nowait(connection.endpoint, parts, count, &errnum);
            if (sent < 0) {
                reason = leave_reason_of(errnum);
                break;
            }
            if (sent == 0)
                break;
            connection.progress.store(ticks(now), std::memory_order_relaxed);
            connection.queued -= static_cast<size_t>(sent);
            g_outbound.fetch_sub(static_cast<size_t>(sent), std::memory_order_relaxed);
            while (sent > 0) {
                const size_t rest = connection.queue.front().size() - connection.offset;
                if (static_cast<size_t>(sent) < rest) {
                    connection.offset += static_cast<size_t>(sent);
                    break;
                }
                sent -= static_cast<ssize_t>(rest);
                connection.queue.pop_front();
                connection.offset = 0;
            }
        }
        if (reason == 0 && connection.queue.empty()) {
            delist(connection);
        } else if (reason == 0 &&
                   ticks(now) - connection.progress.load(std::memory_order_relaxed) >=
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

// Past the outbound budget, cuts off the clients whose queues have gone
// longest without progress until the queues fit again: those are the ones
// that stopped reading, never a slow reader whose bytes keep going out.
// Never under a connection lock.
void enforce_budget() {
    std::unique_lock budget(g_budget, std::try_to_lock);
    // Another thread is at it: what it cuts off counts for this send too.
    if (!budget.owns_lock())
        return;
    const size_t limit = server_limits().outbound_budget;
    Writer &w = writer();
    while (g_outbound.load(std::memory_order_relaxed) > limit) {
        ClientRecord *stalled = nullptr;
        {
            std::lock_guard guard(w.lock);
            Clock::rep oldest = std::numeric_limits<Clock::rep>::max();
            for (const ConnectionTag tag : w.queued) {
                ClientRecord *record = record_of_tag(tag);
                SessionPin session(record);
                if (!session || record->removed.load(std::memory_order_acquire))
                    continue;
                const Clock::rep progress =
                    connection_of(session, tag).progress.load(std::memory_order_relaxed);
                if (progress < oldest) {
                    oldest = progress;
                    stalled = record;
                }
            }
        }
        if (stalled == nullptr)
            return;
        server_report_send_failure(ENOBUFS);
        drop_client(stalled, kLeaveCutOff);
    }
}

void *writer_main(void *) {
    Writer &w = writer();
    epoll_event events[64];
    std::vector<ConnectionTag> snapshot;
    auto last_check = Clock::now();
    while (!w.stopping.load(std::memory_order_acquire)) {
        bool any_queued;
        {
            std::lock_guard guard(w.lock);
            any_queued = !w.queued.empty();
        }
        const int timeout = any_queued ? static_cast<int>(kStallCheckPeriod.count()) : -1;
        const int ready = epoll_wait(w.epoll, events, 64, timeout);
        const auto now = Clock::now();
        for (int i = 0; i < ready; ++i) {
            const ConnectionTag tag = events[i].data.u64;
            if (tag == kWakeTag) {
                uint64_t count;
                if (read(w.wake, &count, sizeof count) < 0) {
                    // Nothing to reset: another event raised it meanwhile.
                }
                continue;
            }
            if ((tag & 1U) != 0 && (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                SessionPin session(record_of_tag(tag));
                if (session)
                    session->notify.peer_closed.store(true, std::memory_order_release);
            }
            if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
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

// One broadcast, taken chunk by chunk by its caller and the fan-out thread.
struct Broadcast {
    Client *const *clients;
    size_t size;
    const iovec *parts;
    int count;
    void (*on_failure)(Client *);
    std::atomic<size_t> next{0};  // first client of the next chunk
    std::atomic<int> failures{0};
};

// The fan-out threads: they help one broadcast at a time, offered by its
// caller until the caller has taken the last chunk itself.
struct Fanout {
    std::mutex lock;  // everything below
    std::condition_variable wake;  // a broadcast was offered, or a stop
    std::condition_variable done;  // the last fan-out thread finished its part
    Broadcast *offered = nullptr;
    int working = 0;   // fan-out threads sending chunks of a broadcast
    int sleeping = 0;  // fan-out threads waiting on wake
    bool stopping = false;
    std::vector<pthread_t> threads;
};

Fanout &fanout() {
    static Fanout *instance = new Fanout;
    return *instance;
}

// Sends chunks of the broadcast until none is left.
void send_chunks(Broadcast &b) {
    for (;;) {
        const size_t start = b.next.fetch_add(kFanoutChunk, std::memory_order_relaxed);
        if (start >= b.size)
            return;
        const size_t end = std::min(b.size, start + kFanoutChunk);
        for (size_t i = start; i < end; ++i) {
            if (client_send(b.clients[i], true, b.parts, b.count) == 0) {
                b.failures.fetch_add(1, std::memory_order_relaxed);
                if (b.on_failure != nullptr)
                    b.on_failure(b.clients[i]);
            }
        }
    }
}

// Needs the fan-out lock.
bool fanout_has_work(const Fanout &f) {
    return f.stopping || (f.offered != nullptr &&
                          f.offered->next.load(std::memory_order_relaxed) < f.offered->size);
}

// Needs the fan-out lock (held again on return): waits for work. No spin
// first: the broadcasts that follow each other most closely (one on the
// reply to the one before) come a round trip apart, longer than a spin
// that pays for itself, and a spin showed no gain in the fan-out load.
void fanout_wait(Fanout &f, std::unique_lock<std::mutex> &guard) {
    ++f.sleeping;
    f.wake.wait(guard, [&] { return fanout_has_work(f); });
    --f.sleeping;
}

void *fanout_main(void *) {
    Fanout &f = fanout();
    std::unique_lock guard(f.lock);
    for (;;) {
        fanout_wait(f, guard);
        if (f.stopping)
            return nullptr;
        Broadcast *b = f.offered;
        ++f.working;
        guard.unlock();
        send_chunks(*b);
        guard.lock();
        if (--f.working == 0)
            f.done.notify_all();
    }
}

void start_fanout() {
    Fanout &f = fanout();
    std::lock_guard guard(f.lock);
    f.stopping = false;
    // Fewer threads (none, at worst) only make broadcasts slower.
    while (f.threads.size() < kFanoutThreads) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, fanout_main, nullptr) != 0)
            break;
        f.threads.push_back(thread);
    }
}

void stop_fanout() {
    Fanout &f = fanout();
    std::vector<pthread_t> threads;
    {
        std::lock_guard guard(f.lock);
        f.stopping = true;
        f.wake.notify_all();
        threads.swap(f.threads);
    }
    for (const pthread_t thread : threads)
        pthread_join(thread, nullptr);
    std::lock_guard guard(f.lock);
    f.stopping = false;
    f.offered = nullptr;
}

// Needs the writer's lock; errno tells why it gave false.
bool start_writer(Writer &w) {
    if (w.running)
        return true;
    w.epoll = epoll_create1(EPOLL_CLOEXEC);
    w.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = kWakeTag;
    w.stopping.store(false, std::memory_order_relaxed);
    if (w.epoll < 0 || w.wake < 0 ||
        epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.wake, &wake_event) != 0 ||
        (errno = pthread_create(&w.thread, nullptr, writer_main, nullptr)) != 0) {
        const int errnum = errno;
        if (w.epoll >= 0)
            close(w.epoll);
        if (w.wake >= 0)
            close(w.wake);
        w.epoll = w.wake = -1;
        errno = errnum;
        return false;
    }
    w.running = true;
    ++w.generation;
    return true;
}

// Needs the writer's lock: the connection in the running writer's epoll,
// started first if need be.
bool watch(Writer &w, Connection &connection, int *errnum) {
    if (!start_writer(w)) {
        *errnum = errno != 0 ? errno : EAGAIN;
        return false;
    }
    if (connection.watched_by == w.generation)
        return true;
    // Edge-triggered: one event when the socket has room again after a send
    // that it refused, and for a notification connection when its peer closes.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET | (connection.notification ? uint32_t{EPOLLRDHUP} : 0U);
    event.data.u64 = tag_of(connection);
    if (epoll_ctl(w.epoll, EPOLL_CTL_ADD, connection.endpoint->socket_client, &event) != 0) {
        *errnum = errno;
        return false;
    }
    connection.watched_by = w.generation;
    return true;
}

// False when nothing came on fd within timeout_ms. An error of the wait
// counts as readable: the reception that follows reports it.
bool readable_within(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int ready = poll(&entry, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
        if (ready == 0)
            return false;
    }
}

}  // namespace

int leave_reason_of(int errnum) {
    switch (errnum) {
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
        return kLeaveVanished;
    default:
        return kLeaveClosed;
    }
}

int client_send(Client *client, bool notification, const iovec *parts, int count) {
    ClientRecord *record = record_of(client);
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    int reason = 0;
    int unwatched = 0;  // the error that kept the writer from taking the connection
    // The lines of a failed send are the client's, and are only queued
    // while the connection's lock is held.
    const DiagPeer peer(record->peer_address.load(std::memory_order_relaxed));
    {
        const OutputQueueOnly queue_only;
        SessionPin session(record);
        if (!session)
            return -1;
        Connection &connection = notification ? session->notify : session->request;
        std::lock_guard guard(connection.lock);
        if (record->removed.load(std::memory_order_acquire))
            return -1;
        // A stop is under way: nothing more goes out, nobody is dropped
        // here (the stop removes every client with its own reason).
        if (server_stopping())
            return 0;
        if (connection.peer_closed.load(std::memory_order_acquire)) {
            server_report_send_failure(EPIPE);
            reason = kLeaveClosed;
        } else if (connection.queue.empty()) {
            int errnum = 0;
            const ssize_t sent = server_send_tcp_nowait(connection.endpoint, parts, count, &errnum);
            if (sent < 0) {
                reason = leave_reason_of(errnum);
            } else if (static_cast<size_t>(sent) == total) {
                return 1;
            } else {
                // Whole, however large: a big reply still reaches a slow reader.
                append(connection, parts, count, static_cast<size_t>(sent));
                connection.progress.store(ticks(Clock::now()), std::memory_order_relaxed);
                // Still open under this lock, so the descriptor is this connection's.
                writer_enlist(&connection, &unwatched);
            }
        } else if (connection.queued - (connection.queue.front().size() - connection.offset) +
                       total >
                   kBacklogMax) {
            // The message going out now is not counted: one larger than the
            // bound, taken whole, still lets the bound's worth queue behind it.
            server_report_send_failure(ENOBUFS);
            reason = kLeaveCutOff;
        } else {
            append(connection, parts, count, 0);
        }
    }
    if (unwatched != 0) {
        writer_failed(record, unwatched);
        return 0;
    }
    if (reason != 0) {
        // A reception has seen the peer close: the client's thread counts its
        // failures and removes it, with their lines, as for any departure.
        if (notification || !(record->peer_gone.load(std::memory_order_relaxed) ||
                              record->vanished.load(std::memory_order_relaxed)))
            drop_client(record, reason);
        return 0;
    }
    if (g_outbound.load(std::memory_order_relaxed) > server_limits().outbound_budget)
        enforce_budget();
    return 1;
}

int client_send_all(Client *const *clients, size_t size, const iovec *parts, int count,
                    void (*on_failure)(Client *)) {
    Broadcast b{clients, size, parts, count, on_failure};
    Fanout &f = fanout();
    bool offered = false;
    if (size >= kFanoutSplitMin) {
        std::lock_guard guard(f.lock);
        // Busy with another caller's broadcast: this one is sent alone.
        if (!f.threads.empty() && !f.stopping && f.offered == nullptr) {
            f.offered = &b;
            offered = true;
            // As many helpers as there are chunks beside the caller's first.
            const size_t chunks = (size + kFanoutChunk - 1) / kFanoutChunk;
            const int wanted = static_cast<int>(std::min(f.threads.size(), chunks - 1));
            // One call wakes them all when all are wanted.
            if (wanted >= f.sleeping) {
                f.wake.notify_all();
            } else {
                for (int i = 0; i < wanted; ++i)
                    f.wake.notify_one();
            }
        }
    }
    send_chunks(b);
    if (offered) {
        std::unique_lock guard(f.lock);
        // No fan-out thread takes it from here on; those that did finish
        // their chunk (every thread works on this one broadcast only).
        f.offered = nullptr;
        f.done.wait(guard, [&] { return f.working == 0; });
    }
    return b.failures.load(std::memory_order_relaxed);
}

int client_send_request(Client *client, const char *text) {
    const iovec part{const_cast<char *>(text), strlen(text)};
    return client_send(client, false, &part, 1);
}

int client_send_notify(Client *client, const char *text) {
    const iovec part{const_cast<char *>(text), strlen(text)};
    return client_send(client, true, &part, 1);
}

ssize_t client_receive(Client *client, void *buffer, size_t length, int timeout_ms) {
    ClientRecord *record = record_of(client);
    SessionPin session(record);
    if (!session) {
        memset(buffer, 0, length);
        return 0;
    }
    std::lock_guard guard(session->request_read);
    if (record->removed.load(std::memory_order_acquire)) {
        memset(buffer, 0, length);
        return 0;
    }
    ServerSocket *endpoint = client->request_server;
    // A removal shuts the connection down before it takes the lock, which
    // ends this wait as it ends a blocked read.
    if (timeout_ms >= 0 && !readable_within(endpoint->socket_client, timeout_ms))
        return kReceiveTimedOut;
    const ssize_t received = endpoint->receive_op(endpoint, buffer, length);
    if (received == 0) {
        record->peer_gone.store(true, std::memory_order_relaxed);
    } else if (received < 0) {
        const int errnum = errno;
        if (leave_reason_of(errnum) == kLeaveVanished)
            record->vanished.store(true, std::memory_order_relaxed);
        else
            record->peer_gone.store(true, std::memory_order_relaxed);
        errno = errnum;
    }
    return received;
}

bool wait_queues_empty(std::chrono::steady_clock::time_point deadline) {
    std::vector<Client *> clients;
    for (;;) {
        live_clients(clients);
        bool empty = true;
        for (size_t i = 0; i < clients.size() && empty; ++i) {
            ClientRecord *record = record_of(clients[i]);
            SessionPin session(record);
            if (!session)
                continue;
            for (Connection *connection : {&session->request, &session->notify}) {
                std::lock_guard guard(connection->lock);
                empty = empty && (connection->queued == 0 || record->removed.load());
            }
        }
        if (empty)
            return true;
        if (Clock::now() >= deadline)
            return false;
        // The writer drains the queues as their sockets take bytes; this
        // only looks whether it is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void writer_start() {
    {
        Writer &w = writer();
        std::lock_guard guard(w.lock);
        start_writer(w);
    }
    start_fanout();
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
    if (!watch(w, *connection, errnum))
        return false;
    if (connection->enlisted)
        return true;
    connection->enlisted = true;
    w.queued.push_back(tag_of(*connection));
    if (w.queued.size() == 1)
        wake_writer(w);
    return true;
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

void connection_discard(Connection &connection) {
    connection.queue.clear();
    connection.offset = 0;
    g_outbound.fetch_sub(connection.queued, std::memory_order_relaxed);
    g_dropped.fetch_add(connection.queued, std::memory_order_relaxed);
    connection.queued = 0;
}

void give_back_dropped_memory() {
    if (g_dropped.load(std::memory_order_relaxed) < kGiveBackAfter ||
        g_dropped.exchange(0, std::memory_order_relaxed) < kGiveBackAfter)
        return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

size_t outbound_queued() {
    return g_outbound.load(std::memory_order_relaxed);
}

void writer_stop() {
    stop_fanout();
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
    close(w.epoll);
    close(w.wake);
    w.epoll = w.wake = -1;
    w.running = false;
}

}  // namespace crateclashers
