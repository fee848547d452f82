#include "crateclashers/server/progress.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "crateclashers/util/owned.hpp"

namespace crateclashers {

namespace {

struct ProgressOutput {
    // Lines queued (the one being written included) plus one while a count
    // of dropped lines waits: 0 lets a line go out at once without the lock.
    std::atomic<size_t> backlog{0};
    std::mutex lock;
    std::deque<std::string> lines;
    size_t dropped = 0;
    bool writing = false;  // the writer holds the front line, being written
    bool running = false;
    bool stopping = false;
    bool ended = false;  // the thread has returned (or is about to) and waits to be joined
    pthread_t thread{};
    int wake = -1;  // eventfd: wakes the writer out of its wait on the stream
};

// Never destroyed: client threads may still write while the process exits.
ProgressOutput &output() {
    static ProgressOutput *instance = new ProgressOutput;
    return *instance;
}

// True when descriptor 1 takes a short line now without blocking (a pipe
// with room, a file, a terminal that is not held).
bool stream_ready(int wait_ms, int wake) {
    pollfd entries[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int result = poll(entries, wake >= 0 ? 2 : 1, wait_ms);
    return result > 0 && (entries[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void write_out(const std::string &line) {
    write_all(STDOUT_FILENO, line.data(), line.size());
}

// Writes a short line on descriptor 1 unless that would block: true when
// it went out (or cannot ever: a closed stream drops it).
bool write_now(const char *line, size_t length) {
    iovec part{const_cast<char *>(line), length};
    const ssize_t written = pwritev2(STDOUT_FILENO, &part, 1, -1, RWF_NOWAIT);
    if (written >= 0) {
        if (static_cast<size_t>(written) < length)
            write_all(STDOUT_FILENO, line + written, length - static_cast<size_t>(written));
        return true;
    }
    if (errno == EAGAIN)
        return false;
    // Streams without non-blocking writes (files, terminals, older kernels'
    // pipes) are asked first whether they take the line now.
    if (errno == EOPNOTSUPP || errno == EINVAL) {
        if (!stream_ready(0, -1))
            return false;
        write_all(STDOUT_FILENO, line, length);
    }
    return true;
}

// Needs the lock.
void publish(ProgressOutput &o) {
    o.backlog.store(o.lines.size() + (o.dropped > 0 ? 1 : 0), std::memory_order_release);
}

// Needs the lock. The line telling how many were dropped takes its place
// before whatever comes after the drop.
void note_dropped(ProgressOutput &o) {
    char text[64];
    snprintf(text, sizeof text, "%zu lignes de progression perdues\n", o.dropped);
    o.lines.emplace_back(text);
    o.dropped = 0;
}

void push(ProgressOutput &o, const char *line, size_t length) {
    if (o.dropped > 0 && o.lines.size() < kProgressQueueMax)
        note_dropped(o);
    if (o.lines.size() >= kProgressQueueMax) {
        ++o.dropped;
        return;
    }
    o.lines.emplace_back(line, length);
}

void *writer_main(void *) {
    ProgressOutput &o = output();
    std::unique_lock guard(o.lock);
    for (;;) {
        if (o.lines.empty() && o.dropped > 0 && !o.stopping)
            note_dropped(o);
        // Drained: the thread ends until a line has to wait again (whoever
        // starts the next one, or a stop, joins it), or joins the stop that
        // is waiting for it.
        if (o.lines.empty()) {
            if (!o.stopping) {
                o.running = false;
                o.ended = true;
                close(o.wake);
                o.wake = -1;
            }
            return nullptr;
        }
        const int wake = o.wake;
        const bool stopping = o.stopping;
        o.writing = true;
        guard.unlock();
        // Waits for room without holding anybody up (the wake descriptor ends
        // the wait at a stop); once stopping, only what the stream takes at
        // once is written.
        const bool ready = stream_ready(stopping ? 0 : -1, wake);
        if (ready)
            write_out(o.lines.front());
        guard.lock();
        o.writing = false;
        if (ready || o.stopping)
            o.lines.pop_front();
        publish(o);
    }
}

}  // namespace

void progress_write(const char *line, size_t length) {
    ProgressOutput &o = output();
    // Written here, in one write, while nothing waits before it: the line
    // keeps its place among everything else the process writes.
    if (o.backlog.load(std::memory_order_acquire) == 0 && write_now(line, length))
        return;
    std::lock_guard guard(o.lock);
    if (!o.running) {
        // The last thread only returns once it has let go of the lock.
        if (o.ended) {
            pthread_join(o.thread, nullptr);
            o.ended = false;
        }
        o.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        o.stopping = false;
        if (o.wake < 0 || pthread_create(&o.thread, nullptr, writer_main, nullptr) != 0) {
            if (o.wake >= 0)
                close(o.wake);
            o.wake = -1;
            ++o.dropped;  // nobody could write it without blocking this thread
            publish(o);
            return;
        }
        o.running = true;
    }
    push(o, line, length);
    publish(o);
}

void progress_stop() {
    ProgressOutput &o = output();
    pthread_t thread;
    {
        std::lock_guard guard(o.lock);
        if (!o.running) {
            if (o.ended) {
                pthread_join(o.thread, nullptr);
                o.ended = false;
            }
            return;
        }
        o.stopping = true;
        const uint64_t one = 1;
        if (write(o.wake, &one, sizeof one) < 0) {
            // Raised already: the writer wakes all the same.
        }
        thread = o.thread;
    }
    pthread_join(thread, nullptr);
    std::lock_guard guard(o.lock);
    o.running = false;
    o.stopping = false;
    o.lines.clear();
    o.dropped = 0;
    publish(o);
    close(o.wake);
    o.wake = -1;
}

}  // namespace crateclashers
