#include "crateclashers/server/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/server/crateclashers_server.hpp"

namespace crateclashers {

namespace {

using Clock = std::chrono::steady_clock;

// Parts of a queue handed to one send.
constexpr int kDrainParts = 16;

struct Writer {
    std::mutex lock;  // everything below
    std::vector<Connection *> queued;  // connections whose queue holds bytes
    bool running = false;
    pthread_t thread{};
    int epoll = -1;
    int wake = -1;  // eventfd: a stop, or a first queued connection
    std::atomic<bool> stopping{false};
};

// Never destroyed: client threads may still send while the process exits.
Writer &writer() {
    static Writer *instance = new Writer;
    return *instance;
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
    connection.queue.push_back(std::move(message));
}

// Needs the connection's lock; takes the writer's.
void delist(Connection &connection) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    if (!connection.enlisted)
        return;
    connection.enlisted = false;
    w.queued.erase(std::find(w.queued.begin(), w.queued.end(), &connection));
}

// Sends what the socket takes of the connection's queue; cuts the client off
// when the queue made no progress for the send timeout.
void drain(Connection &connection, Clock::time_point now) {
    ClientRecord *owner = connection.owner;
    int reason = 0;
    {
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
            connection.progress = now;
            connection.queued -= static_cast<size_t>(sent);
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
                   now - connection.progress >= std::chrono::seconds(kSendTimeoutSeconds)) {
            // Stalled: the bytes waited a whole send timeout without any going out.
            server_report_send_failure(ETIMEDOUT);
            reason = kLeaveCutOff;
        }
    }
    if (reason != 0)
        drop_client(owner, reason);
}

void *writer_main(void *) {
    Writer &w = writer();
    epoll_event events[64];
    std::vector<Connection *> snapshot;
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
            auto *connection = static_cast<Connection *>(events[i].data.ptr);
            if (connection == nullptr) {
                uint64_t count;
                if (read(w.wake, &count, sizeof count) < 0) {
                    // Nothing to reset: another event raised it meanwhile.
                }
                continue;
            }
            if (connection->notification && (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                connection->peer_closed.store(true, std::memory_order_release);
            if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                drain(*connection, now);
        }
        if (now - last_check >= kStallCheckPeriod) {
            last_check = now;
            {
                std::lock_guard guard(w.lock);
                snapshot = w.queued;
            }
            for (Connection *connection : snapshot)
                drain(*connection, now);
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
    void (*on_failure)();
    std::atomic<size_t> next{0};  // first client of the next chunk
    std::atomic<int> failures{0};
};

// The fan-out threads: they help one broadcast at a time, offered by its
// caller until the caller has taken the last chunk itself.
struct Fanout {
    std::mutex lock;  // everything below
    std::condition_variable wake;  // a broadcast was offered, or a stop
    std::condition_variable done;  // a fan-out thread finished its part
    Broadcast *offered = nullptr;
    int working = 0;  // fan-out threads sending chunks of a broadcast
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
                    b.on_failure();
            }
        }
    }
}

void *fanout_main(void *) {
    Fanout &f = fanout();
    std::unique_lock guard(f.lock);
    for (;;) {
        f.wake.wait(guard, [&] {
            return f.stopping || (f.offered != nullptr &&
                                  f.offered->next.load(std::memory_order_relaxed) <
                                      f.offered->size);
        });
        if (f.stopping)
            return nullptr;
        Broadcast *b = f.offered;
        ++f.working;
        guard.unlock();
        send_chunks(*b);
        guard.lock();
        --f.working;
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

// Needs the writer's lock.
bool start_writer(Writer &w) {
    if (w.running)
        return true;
    w.epoll = epoll_create1(EPOLL_CLOEXEC);
    w.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.ptr = nullptr;
    w.stopping.store(false, std::memory_order_relaxed);
    if (w.epoll < 0 || w.wake < 0 ||
        epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.wake, &wake_event) != 0 ||
        pthread_create(&w.thread, nullptr, writer_main, nullptr) != 0) {
        if (w.epoll >= 0)
            close(w.epoll);
        if (w.wake >= 0)
            close(w.wake);
        w.epoll = w.wake = -1;
        return false;
    }
    w.running = true;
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
    Connection &connection = notification ? record->notify : record->request;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    int reason = 0;
    bool enlist = false;
    {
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
                connection.progress = Clock::now();
                enlist = true;
                // Still open under this lock, so the descriptor is this connection's.
                if (!connection.watched) {
                    writer_watch(&connection);
                    connection.watched = true;
                }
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
    if (reason != 0) {
        // A reception has seen the peer close: the client's thread counts its
        // failures and removes it, with their lines, as for any departure.
        if (notification || !(record->peer_gone.load(std::memory_order_relaxed) ||
                              record->vanished.load(std::memory_order_relaxed)))
            drop_client(record, reason);
        return 0;
    }
    if (enlist)
        writer_enlist(&connection);
    return 1;
}

int client_send_all(Client *const *clients, size_t size, const iovec *parts, int count,
                    void (*on_failure)()) {
    Broadcast b{clients, size, parts, count, on_failure};
    Fanout &f = fanout();
    bool offered = false;
    if (size >= kFanoutSplitMin) {
        std::lock_guard guard(f.lock);
        // Busy with another caller's broadcast: this one is sent alone.
        if (!f.threads.empty() && !f.stopping && f.offered == nullptr) {
            f.offered = &b;
            offered = true;
            f.wake.notify_all();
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
    std::lock_guard guard(record->request_read);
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

void writer_start() {
    {
        Writer &w = writer();
        std::lock_guard guard(w.lock);
        start_writer(w);
    }
    start_fanout();
}

void writer_watch(Connection *connection) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    if (!start_writer(w))
        return;
    // Edge-triggered: one event when the socket has room again after a send
    // that it refused, and for a notification connection when its peer closes.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET | (connection->notification ? uint32_t{EPOLLRDHUP} : 0U);
    event.data.ptr = connection;
    epoll_ctl(w.epoll, EPOLL_CTL_ADD, connection->endpoint->socket_client, &event);
}

void writer_enlist(Connection *connection) {
    Writer &w = writer();
    std::lock_guard guard(w.lock);
    if (connection->enlisted || !w.running)
        return;
    connection->enlisted = true;
    w.queued.push_back(connection);
    if (w.queued.size() == 1)
        wake_writer(w);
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
    for (Connection *connection : w.queued)
        connection->enlisted = false;
    w.queued.clear();
    close(w.epoll);
    close(w.wake);
    w.epoll = w.wake = -1;
    w.running = false;
}

}  // namespace crateclashers
