// The fan-out of a broadcast: the calling thread and the fan-out threads
// share its clients chunk by chunk, so the last listener hears it sooner.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "crateclashers/server/connection.hpp"

namespace crateclashers {

namespace {

// One broadcast, taken chunk by chunk by its caller and the fan-out thread.
struct Broadcast {
    Client *const *clients;
    size_t size;
    const platform::SendPart *parts;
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

}  // namespace

void fanout_start() {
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

void fanout_stop() {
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

int client_send_all(Client *const *clients, size_t size, const platform::SendPart *parts, int count,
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

}  // namespace crateclashers
