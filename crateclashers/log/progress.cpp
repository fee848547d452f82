#include "crateclashers/log/progress.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "crateclashers/util/owned.hpp"

namespace crateclashers {

namespace {

// How long the writer lets lines gather after a write before it writes
// again: a busy server then costs one write for many lines, and a line still
// shows within this time.
constexpr int kGatherMicros = 500;
// How long the writer waits for a line once none came before it ends.
constexpr int kIdleMillis = 50;

// A mutex that spins a while before it sleeps. Every client thread takes the
// queue's lock for each line, only to append it: far shorter than a sleep and
// a wake-up, which a plain mutex costs as soon as two threads meet on it.
class SpinningMutex {
  public:
    SpinningMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    SpinningMutex(const SpinningMutex &) = delete;
    SpinningMutex &operator=(const SpinningMutex &) = delete;
    ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_;
};

struct ProgressOutput {
    // Bytes queued or held, plus one while a count of dropped lines waits:
    // 0 lets a flush return without any lock.
    std::atomic<size_t> backlog{0};

    SpinningMutex lock;  // everything down to wake; taken after out
    std::string queue;   // whole lines not taken yet, in order
    size_t queued_lines = 0;
    size_t held_lines = 0;  // lines in held (changed under both locks)
    size_t dropped = 0;
    bool running = false;
    bool stopping = false;
    bool asleep = false;  // the writer waits for a wake, not for a time
    bool ended = false;   // the thread has returned (or is about to) and waits to be joined
    bool kept = false;    // started by a server: runs until the stop, idle or not
    pthread_t thread{};
    int wake = -1;  // eventfd: a first line after a sleep, or a stop

    // Held by whoever writes queued lines on descriptor 1, so batches go out
    // in the order they were taken.
    std::mutex out;
    std::string held;  // taken from the queue, not written yet
};

void flush_at_exit();

// Never destroyed: client threads may still write while the process exits.
// What is queued then goes out if the stream takes it at once.
ProgressOutput &output() {
    static ProgressOutput *instance = [] {
        auto *o = new ProgressOutput;
        atexit(flush_at_exit);
        return o;
    }();
    return *instance;
}

// True when descriptor 1 takes bytes now without blocking (a pipe with room,
// a file, a terminal that is not held), or within wait_ms; a raised wake
// descriptor ends the wait.
bool stream_ready(int wait_ms, int wake) {
    pollfd entries[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int result = poll(entries, wake >= 0 ? 2 : 1, wait_ms);
    return result > 0 && (entries[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void clear_wake(int wake) {
    uint64_t count;
    if (read(wake, &count, sizeof count) < 0) {
        // Not raised: nothing to reset.
    }
}

constexpr ssize_t kWouldBlock = -1;
constexpr ssize_t kBroken = -2;  // the stream never takes anything (closed)

// One write of the parts on descriptor 1 unless it would block: the bytes
// written, kWouldBlock or kBroken.
ssize_t write_nowait(const iovec *parts, int count) {
    for (;;) {
        const ssize_t written = pwritev2(STDOUT_FILENO, parts, count, -1, RWF_NOWAIT);
        if (written >= 0)
            return written;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return kWouldBlock;
        if (errno != EOPNOTSUPP && errno != EINVAL)
            return kBroken;
        // Streams without non-blocking writes (files, terminals, older
        // kernels' pipes) are asked first whether they take bytes now.
        if (!stream_ready(0, -1))
            return kWouldBlock;
        const ssize_t plain = writev(STDOUT_FILENO, parts, count);
        if (plain >= 0)
            return plain;
        if (errno != EINTR)
            return errno == EAGAIN ? kWouldBlock : kBroken;
    }
}

// Needs the lock. The line telling how many were dropped takes its place
// before whatever comes after the drop.
void note_dropped(ProgressOutput &o) {
    char text[64];
    const int length =
        snprintf(text, sizeof text, "%zu lignes de progression perdues\n", o.dropped);
    o.queue.append(text, static_cast<size_t>(length));
    ++o.queued_lines;
    o.dropped = 0;
    // The count's one byte of the backlog becomes the line's bytes.
    o.backlog.fetch_add(static_cast<size_t>(length) - 1, std::memory_order_release);
}

// Needs out's lock: moves the queued lines behind those held.
void take(ProgressOutput &o) {
    std::lock_guard guard(o.lock);
    if (o.queue.empty() && o.dropped > 0 && o.held.empty() && !o.stopping)
        note_dropped(o);
    if (o.queue.empty())
        return;
    // Held is mostly empty here: the swap keeps the lock for no copy.
    if (o.held.empty())
        o.held.swap(o.queue);
    else
        o.held.append(o.queue);
    o.held_lines += o.queued_lines;
    o.queue.clear();
    o.queued_lines = 0;
}

// Needs out's lock: forgets the first bytes of held, written or lost.
void release_held(ProgressOutput &o, size_t bytes) {
    o.held.erase(0, bytes);
    o.backlog.fetch_sub(bytes, std::memory_order_release);
    if (o.held.empty()) {
        std::lock_guard guard(o.lock);
        o.held_lines = 0;
    }
}

// Needs out's lock: writes what the stream takes of held now. False when
// some is left because the stream would block.
bool write_held(ProgressOutput &o) {
    while (!o.held.empty()) {
        const iovec part{o.held.data(), o.held.size()};
        const ssize_t written = write_nowait(&part, 1);
        if (written == kWouldBlock)
            return false;
        // A closed stream never takes them: they are dropped.
        release_held(o, written == kBroken ? o.held.size() : static_cast<size_t>(written));
    }
    return true;
}

void *writer_main(void *) {
    ProgressOutput &o = output();
    for (;;) {
        bool drained;
        bool stopping;
        {
            std::lock_guard out(o.out);
            take(o);
            drained = write_held(o);
            std::lock_guard guard(o.lock);
            stopping = o.stopping;
        }
        // Once stopping, only what the stream took at once was written.
        if (stopping)
            return nullptr;
        const int wake = o.wake;
        if (!drained) {
            // Waits for room without holding anybody up.
            stream_ready(-1, wake);
            clear_wake(wake);
            continue;
        }
        // Lets lines gather; with none after that, waits a while for a line
        // to wake it, and ends once none came: an idle server keeps no thread
        // for its progress lines (whoever starts the next one joins it).
        pollfd entry{wake, POLLIN, 0};
        const timespec gather{0, kGatherMicros * 1000L};
        ppoll(&entry, 1, &gather, nullptr);
        for (bool waited = false;; waited = true) {
            bool kept;
            {
                std::lock_guard guard(o.lock);
                kept = o.kept;
                const bool idle = o.queue.empty() && o.dropped == 0 && !o.stopping;
                if (idle && waited && !kept) {
                    o.running = false;
                    o.ended = true;
                    o.asleep = false;
                    close(o.wake);
                    o.wake = -1;
                    return nullptr;
                }
                o.asleep = idle;
                if (!idle)
                    break;
            }
            if (poll(&entry, 1, kept ? -1 : kIdleMillis) > 0)
                break;
        }
        clear_wake(wake);
    }
}

// Needs the lock.
bool start_writer(ProgressOutput &o) {
    // The last thread only returns once it has let go of the lock.
    if (o.ended) {
        pthread_join(o.thread, nullptr);
        o.ended = false;
    }
    o.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    o.stopping = false;
    o.asleep = false;
    if (o.wake < 0 || pthread_create(&o.thread, nullptr, writer_main, nullptr) != 0) {
        if (o.wake >= 0)
            close(o.wake);
        o.wake = -1;
        return false;
    }
    o.running = true;
    return true;
}

// A writer that no server keeps is ended and joined (it has nothing left to
// do once the queue is written); one that a server keeps goes on with it.
void flush_at_exit() {
    ProgressOutput &o = output();
    bool unkept;
    {
        std::lock_guard guard(o.lock);
        unkept = (o.running && !o.kept) || o.ended;
    }
    if (unkept)
        progress_stop();
    else
        progress_flush();
}

void raise_wake(int wake) {
    const uint64_t one = 1;
    if (write(wake, &one, sizeof one) < 0) {
        // Raised already: the writer wakes all the same.
    }
}

// Needs the lock. The first drop holds one byte of the backlog for the line
// that will tell the count.
void drop_line(ProgressOutput &o) {
    if (o.dropped++ == 0)
        o.backlog.fetch_add(1, std::memory_order_release);
}

}  // namespace

void progress_write(const char *line, size_t length) {
    ProgressOutput &o = output();
    for (bool flushed = false;; flushed = true) {
        std::unique_lock guard(o.lock);
        if (!o.running && !start_writer(o)) {
            // Nobody could write it without blocking this thread.
            drop_line(o);
            return;
        }
        if (o.dropped > 0 && o.queued_lines + o.held_lines < kProgressQueueMax)
            note_dropped(o);
        if (o.queued_lines + o.held_lines >= kProgressQueueMax) {
            // Faster than the writer gathers them: what the stream takes now
            // is written here, and lines are dropped only when it takes none.
            if (!flushed) {
                guard.unlock();
                progress_flush();
                continue;
            }
            drop_line(o);
            return;
        }
        o.queue.append(line, length);
        ++o.queued_lines;
        o.backlog.fetch_add(length, std::memory_order_release);
        // Under the lock: an idle writer closes this descriptor as it ends.
        if (o.asleep) {
            o.asleep = false;
            raise_wake(o.wake);
        }
        return;
    }
}

void progress_flush() {
    ProgressOutput &o = output();
    if (o.backlog.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard out(o.out);
    take(o);
    write_held(o);
}

void progress_start() {
    ProgressOutput &o = output();
    std::lock_guard guard(o.lock);
    o.kept = true;
    if (!o.running)
        start_writer(o);
}

void progress_stop() {
    ProgressOutput &o = output();
    pthread_t thread;
    {
        std::lock_guard guard(o.lock);
        o.kept = false;
        if (!o.running) {
            if (o.ended) {
                pthread_join(o.thread, nullptr);
                o.ended = false;
            }
            return;
        }
        o.stopping = true;
        raise_wake(o.wake);
        thread = o.thread;
    }
    pthread_join(thread, nullptr);
    std::lock_guard out(o.out);
    std::lock_guard guard(o.lock);
    o.running = false;
    o.stopping = false;
    o.asleep = false;
    o.kept = false;
    o.queue.clear();
    o.held.clear();
    o.queued_lines = o.held_lines = 0;
    o.dropped = 0;
    o.backlog.store(0, std::memory_order_release);
    close(o.wake);
    o.wake = -1;
}

}  // namespace crateclashers
