#include "crateclashers/log/progress.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "crateclashers/platform/mutex.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

namespace {

// How long the writer lets lines gather after a write before it writes
// again: a busy server then costs one write for many lines, and a line still
// shows within this time.
constexpr int kGatherMicros = 500;
// Lines given without the lock past which the writer takes them without
// waiting for the rest of that time: the queue's bound stays far off.
constexpr size_t kHurryLines = kProgressQueueMax / 2;
// How long the writer waits for a line once none came before it ends.
constexpr int kIdleMillis = 50;

constexpr int kStdout = 1;
constexpr int kStderr = 2;


// Consecutive lines of one stream with no line of the other between them.
// Sequence numbers grow at each change of stream, so the runs of the two
// streams never share one and their order tells the order of the lines.
struct Run {
    uint64_t seq;
    size_t bytes;
    size_t lines;
};

// Lines of standard output given without the queue's lock are copied into
// slots of a fixed pool (no allocation, and the writer hands the slots of a
// take back at once). Given lines form a stack, newest on top, that shares
// one word with the count of all lines given since the writer last took
// them: the waiting line is only counted, so its place is one that no line
// with a text holds. A line longer than a slot, or one given while every
// slot is taken, is queued under the lock.
constexpr uint32_t kGivenSlots = 2048;
constexpr size_t kGivenText = 112;

struct PendingLine {
    uint32_t below = 0;   // the number of the line given before it (slot + 1); 0: none
    uint32_t place = 0;   // lines given before it since the last take
    uint32_t length = 0;
    std::atomic<uint32_t> next_free{0};  // the free slot after it (slot + 1); 0: none
    char text[kGivenText];
};

// The given lines' word: the top line's number over the count's 20 bits.
// The count stays far below its bound: lines are given only while the
// queue has room, and each thread passes that by one at most.
constexpr unsigned kCountBits = 20;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;

size_t pending_count(uint64_t word) {
    return static_cast<size_t>(word & kCountMask);
}

uint32_t pending_top(uint64_t word) {
    return static_cast<uint32_t>(word >> kCountBits);
}

uint64_t pending_word(uint32_t top, size_t count) {
    return uint64_t{top} << kCountBits | static_cast<uint64_t>(count);
}

// The free slots' word: the first free slot's number, and above it a count
// of the word's changes, so that a slot taken and given back meanwhile
// never passes for the one seen before.
constexpr uint64_t kSlotMask = 0xffffffffu;
constexpr uint64_t kChange = uint64_t{1} << 32;

struct Stream {
    Stream(int descriptor, const char *format) : fd(descriptor), drop_format(format) {}
    const int fd;
    const char *const drop_format;  // the line telling how many were dropped
    // The lock's:
    std::string queue;  // whole lines not taken yet, in order
    std::deque<Run> runs;
    size_t queued_lines = 0;
    size_t held_lines = 0;  // lines in held (changed under both locks)
    size_t dropped = 0;
    // out's:
    std::string held;  // taken from the queue, not written yet
    std::deque<Run> held_runs;
};

struct ProgressOutput {
    ProgressOutput() {
        for (uint32_t i = 0; i + 1 < kGivenSlots; ++i)
            slots[i].next_free.store(i + 2, std::memory_order_relaxed);
        free_slots.store(1, std::memory_order_release);
    }

    // Bytes queued or held, plus one per stream while a count of dropped
    // lines waits: 0 lets a flush return without any lock.
    std::atomic<size_t> backlog{0};
    // Lines of standard output given without the lock while the writer is
    // awake, not queued yet (pending_lines): they take their place in the
    // queue before the next line queued under the lock, or when the writer
    // takes the queue. A cache line of its own: every client thread adds to it.
    alignas(64) std::atomic<uint64_t> pending{0};
    // The writer runs and will take the queue again without a wake, and no
    // line of standard output waits to be told dropped: what a line given
    // without the lock needs (set under the lock; read without it).
    alignas(64) std::atomic<bool> awake{false};
    alignas(64) std::atomic<uint64_t> free_slots{0};
    PendingLine slots[kGivenSlots];

    // Lines queued or held for standard output (a copy kept under the lock):
    // a line is given without the lock only while the queue has room for it.
    std::atomic<size_t> out_lines{0};

    alignas(64) platform::QueueMutex lock;  // the streams' queues and everything down to wake; taken after out
    Stream streams[2] = {{kStdout, "%zu lignes de progression perdues\n"},
                         {kStderr, "%zu lignes de diagnostic perdues\n"}};
    uint64_t seq = 0;
    int last_stream = -1;
    bool running = false;
    bool stopping = false;
    bool asleep = false;  // the writer waits for a wake, not for a time
    bool ended = false;   // the thread has returned (or is about to) and waits to be joined
    bool kept = false;    // started by a server: runs until the stop, idle or not
    // Left behind, never destroyed, in a forked child, where the thread
    // does not exist.
    std::thread *thread = nullptr;
    platform::Waker wake;  // a first line after a sleep, or a stop

    // Held by whoever writes queued lines, so batches go out in the order
    // they were taken.
    std::mutex out;

    // The writer's time for lines to gather, cut short once kHurryLines
    // were given (hurry, under hurry_lock).
    std::mutex hurry_lock;
    std::condition_variable hurry_wake;
    bool hurry = false;
};

PendingLine &slot(ProgressOutput &o, uint32_t number) {
    return o.slots[number - 1];
}

// A free slot for a line to give, or null when every slot is taken.
PendingLine *take_slot(ProgressOutput &o) {
    uint64_t word = o.free_slots.load(std::memory_order_acquire);
    for (;;) {
        const auto first = static_cast<uint32_t>(word & kSlotMask);
        if (first == 0)
            return nullptr;
        const uint32_t next = slot(o, first).next_free.load(std::memory_order_relaxed);
        const uint64_t taken = ((word & ~kSlotMask) + kChange) | next;
        if (o.free_slots.compare_exchange_weak(word, taken, std::memory_order_acquire,
                                               std::memory_order_acquire))
            return &slot(o, first);
    }
}

// Gives back the slots first ... last, linked by their next_free.
void give_back_slots(ProgressOutput &o, uint32_t first, uint32_t last) {
    uint64_t word = o.free_slots.load(std::memory_order_relaxed);
    for (;;) {
        slot(o, last).next_free.store(static_cast<uint32_t>(word & kSlotMask),
                                      std::memory_order_relaxed);
        const uint64_t given = ((word & ~kSlotMask) + kChange) | first;
        if (o.free_slots.compare_exchange_weak(word, given, std::memory_order_release,
                                               std::memory_order_relaxed))
            return;
    }
}

// Gives back the slots of the given lines of word, not written.
void discard_pending(ProgressOutput &o, uint64_t word) {
    const uint32_t top = pending_top(word);
    if (top == 0)
        return;
    uint32_t last = top;
    for (uint32_t below = slot(o, last).below; below != 0; below = slot(o, below).below) {
        slot(o, last).next_free.store(below, std::memory_order_relaxed);
        last = below;
    }
    give_back_slots(o, top, last);
}

// Needs the lock: publishes whether a counted line will be taken without a
// wake. Sequentially consistent with the count's add: a writer that goes to
// sleep sees the count, or the thread that counted sees it asleep.
void publish_awake(ProgressOutput &o) {
    o.awake.store(o.running && !o.asleep && !o.stopping && o.streams[0].dropped == 0);
}

thread_local int t_queue_only = 0;
thread_local uint32_t t_peer = 0;
std::atomic<DiagGate> g_gate{nullptr};

void flush_at_exit();
void fork_prepare();
void fork_parent();
void fork_child();

// Never destroyed: client threads may still write while the process exits.
// What is queued then goes out if the stream takes it at once.
ProgressOutput &output() {
    static ProgressOutput *instance = [] {
        auto *o = new ProgressOutput;
        atexit(flush_at_exit);
        platform::at_fork(fork_prepare, fork_parent, fork_child);
        return o;
    }();
    return *instance;
}

// Locks held across a fork, so the child finds them free and the queues whole.
void fork_prepare() {
    ProgressOutput &o = output();
    o.out.lock();
    o.lock.lock();
    o.hurry_lock.lock();
}

void fork_parent() {
    ProgressOutput &o = output();
    o.hurry_lock.unlock();
    o.lock.unlock();
    o.out.unlock();
}

// The child has no writer thread: the next line starts one of its own.
void fork_child() {
    ProgressOutput &o = output();
    o.wake.close();
    o.thread = nullptr;
    o.running = o.stopping = o.asleep = o.ended = o.kept = false;
    publish_awake(o);
    o.hurry_lock.unlock();
    o.lock.unlock();
    o.out.unlock();
}

constexpr long long kWouldBlock = platform::kStreamWouldBlock;
constexpr long long kBroken = platform::kStreamBroken;  // the stream never takes anything (closed)

// One write of bytes on fd unless it would block: the bytes written,
// kWouldBlock or kBroken. A regular file always takes them at once.
long long write_nowait(int fd, const char *bytes, size_t length) {
    return platform::stream_write_nowait(fd, bytes, length);
}

// True when descriptors 1 and 2 refer to the same file: their lines then
// keep their order between them, and one that does not drain holds up both.
bool same_file() {
    return platform::same_stream_file(kStdout, kStderr);
}

// Needs the lock.
void append_line(ProgressOutput &o, int index, const char *line, size_t length, size_t times = 1) {
    Stream &s = o.streams[index];
    if (o.last_stream != index) {
        ++o.seq;
        o.last_stream = index;
    }
    if (s.runs.empty() || s.runs.back().seq != o.seq)
        s.runs.push_back({o.seq, 0, 0});
    s.runs.back().bytes += length * times;
    s.runs.back().lines += times;
    for (size_t i = 0; i < times; ++i)
        s.queue.append(line, length);
    s.queued_lines += times;
    if (index == 0)
        o.out_lines.store(s.queued_lines + s.held_lines, std::memory_order_relaxed);
}

// Needs the lock: the lines given without it take their place in the queue
// of standard output, in the order they were given. They were given only
// while it had room (threads that give one at the same moment may pass its
// bound by one line each).
void gather_pending(ProgressOutput &o) {
    if (o.pending.load(std::memory_order_relaxed) == 0)
        return;
    // One byte of the backlog before they leave the word: a diagnostic
    // written past the queue (idle_output) finds them in one or the other.
    o.backlog.fetch_add(1);
    const uint64_t taken = o.pending.exchange(0);
    if (taken == 0) {
        o.backlog.fetch_sub(1, std::memory_order_release);
        return;
    }
    const size_t count = pending_count(taken);
    // The stack's newest line is on top: turned over, oldest first (below
    // then names the line after).
    uint32_t oldest = 0;
    for (uint32_t number = pending_top(taken); number != 0;) {
        PendingLine &line = slot(o, number);
        const uint32_t below = line.below;
        line.below = oldest;
        oldest = number;
        number = below;
    }
    size_t next = 0;  // the place of the next line, among all those given
    size_t bytes = 0;
    uint32_t last = 0;
    for (uint32_t number = oldest; number != 0; number = slot(o, number).below) {
        PendingLine &line = slot(o, number);
        // Waiting lines (those with no text of their own) fill the places
        // between lines with a text.
        if (line.place > next) {
            append_line(o, 0, kWaitingLine, kWaitingLength, line.place - next);
            bytes += (line.place - next) * kWaitingLength;
        }
        append_line(o, 0, line.text, line.length);
        bytes += line.length;
        next = line.place + 1;
        if (last != 0)
            slot(o, last).next_free.store(number, std::memory_order_relaxed);
        last = number;
    }
    if (oldest != 0)
        give_back_slots(o, oldest, last);
    if (count > next) {
        append_line(o, 0, kWaitingLine, kWaitingLength, count - next);
        bytes += (count - next) * kWaitingLength;
    }
    o.backlog.fetch_add(bytes - 1, std::memory_order_release);
}

// Needs the lock: queues one line behind every line counted before it.
void append(ProgressOutput &o, int index, const char *line, size_t length) {
    gather_pending(o);
    append_line(o, index, line, length);
}

// Needs the lock. The line telling how many were dropped takes its place
// before whatever comes after the drop.
void note_dropped(ProgressOutput &o, int index) {
    Stream &s = o.streams[index];
    char text[64];
    const int length = snprintf(text, sizeof text, s.drop_format, s.dropped);
    append(o, index, text, static_cast<size_t>(length));
    s.dropped = 0;
    publish_awake(o);
    // The count's one byte of the backlog becomes the line's bytes.
    o.backlog.fetch_add(static_cast<size_t>(length) - 1, std::memory_order_release);
}

// Needs the lock. The first drop holds one byte of the backlog for the line
// that will tell the count.
void drop_line(ProgressOutput &o, Stream &s) {
    if (s.dropped++ == 0) {
        o.backlog.fetch_add(1, std::memory_order_release);
        // Later lines of the stream come after the count's line.
        publish_awake(o);
    }
}

// Needs out's lock: moves the queued lines behind those held.
void take(ProgressOutput &o) {
    std::lock_guard guard(o.lock);
    gather_pending(o);
    for (int index = 0; index < 2; ++index) {
        Stream &s = o.streams[index];
        if (s.queue.empty() && s.dropped > 0 && s.held.empty() && !o.stopping)
            note_dropped(o, index);
        if (s.queue.empty())
            continue;
        // Held is mostly empty here: the swap keeps the lock for no copy.
        if (s.held.empty())
            s.held.swap(s.queue);
        else
            s.held.append(s.queue);
        s.held_runs.insert(s.held_runs.end(), s.runs.begin(), s.runs.end());
        s.held_lines += s.queued_lines;
        s.queue.clear();
        s.runs.clear();
        s.queued_lines = 0;
    }
}

// Needs out's lock: forgets the first bytes of held, written or lost.
void release_held(ProgressOutput &o, Stream &s, size_t bytes) {
    s.held.erase(0, bytes);
    o.backlog.fetch_sub(bytes, std::memory_order_release);
    size_t lines = 0;
    while (bytes > 0 && !s.held_runs.empty()) {
        Run &run = s.held_runs.front();
        if (bytes < run.bytes) {
            run.bytes -= bytes;
            break;
        }
        bytes -= run.bytes;
        lines += run.lines;
        s.held_runs.pop_front();
    }
    if (lines > 0) {
        std::lock_guard guard(o.lock);
        s.held_lines -= std::min(lines, s.held_lines);
        if (&s == &o.streams[0])
            o.out_lines.store(s.queued_lines + s.held_lines, std::memory_order_relaxed);
    }
}

// Needs out's lock: writes what the streams take of held now, in order. A
// stream that would block holds up the other only when both are one file.
// Writes in blocked the descriptors that would block (-1 for the others),
// and in *wrote whether any byte went out; false when some is left.
bool write_held(ProgressOutput &o, int blocked[2], bool *wrote = nullptr) {
    blocked[0] = blocked[1] = -1;
    if (wrote != nullptr)
        *wrote = false;
    const bool shared = same_file();
    for (;;) {
        Stream *candidates[2] = {&o.streams[0], &o.streams[1]};
        Stream *first = nullptr;
        for (int i = 0; i < 2; ++i) {
            Stream *s = candidates[i];
            if (s->held.empty() || blocked[i] >= 0)
                continue;
            if (first == nullptr || s->held_runs.front().seq < first->held_runs.front().seq)
                first = s;
        }
        if (first == nullptr)
            break;
        const int index = first == &o.streams[0] ? 0 : 1;
        Stream &other = o.streams[1 - index];
        // Blocked behind a stream of the same file: the order holds.
        if (shared && blocked[1 - index] >= 0 && !other.held.empty())
            break;
        // Up to the first line of the other stream that was queued after them.
        size_t bytes = 0;
        for (const Run &run : first->held_runs) {
            if (!other.held.empty() && blocked[1 - index] < 0 &&
                run.seq > other.held_runs.front().seq)
                break;
            bytes += run.bytes;
        }
        const long long written = write_nowait(first->fd, first->held.data(), bytes);
        if (written == kWouldBlock || written == 0) {
            blocked[index] = first->fd;
            if (shared)
                break;
            continue;
        }
        // A closed stream never takes them: they are dropped.
        release_held(o, *first, written == kBroken ? first->held.size()
                                                   : static_cast<size_t>(written));
        if (wrote != nullptr && written > 0)
            *wrote = true;
    }
    return o.streams[0].held.empty() && o.streams[1].held.empty();
}

void set_asleep(ProgressOutput &o, bool asleep) {
    std::lock_guard guard(o.lock);
    o.asleep = asleep;
    publish_awake(o);
}

bool stopping_now(ProgressOutput &o) {
    std::lock_guard guard(o.lock);
    return o.stopping;
}

void writer_main() {
    ProgressOutput &o = output();
    for (;;) {
        bool drained;
        bool stopping;
        int blocked[2];
        {
            std::lock_guard out(o.out);
            // Again while bytes go out: a stream that drained may have lines
            // (or the count of dropped ones) queued behind those just written,
            // while the other still waits for room.
            bool wrote;
            do {
                take(o);
                drained = write_held(o, blocked, &wrote);
            } while (!drained && wrote);
            stopping = stopping_now(o);
            // Lines given after the take and before the stop began are
            // taken too: they came before the stop.
            if (stopping) {
                take(o);
                write_held(o, blocked);
            }
        }
        // Once stopping, only what the streams took at once was written.
        if (stopping)
            return;
        // Only this thread closes the waker, as it ends.
        const platform::Socket wake = o.wake.socket();
        if (!drained) {
            // Waits for room without holding anybody up; a new line wakes it,
            // since it may be for the stream that does not wait.
            // Asleep before the count is read, as below.
            set_asleep(o, true);
            if (o.pending.load() == 0)
                platform::wait_streams(blocked, 2, wake, -1);
            set_asleep(o, false);
            o.wake.clear();
            continue;
        }
        // Lets lines gather (only a stop raises the waker meanwhile, and it
        // waits for this thread), unless many were given meanwhile; with none
        // after that, waits a while for a line to wake it, and ends once none
        // came: an idle server keeps no thread for its output (whoever
        // starts the next one joins it).
        {
            std::unique_lock hurry(o.hurry_lock);
            o.hurry_wake.wait_for(hurry, std::chrono::microseconds(kGatherMicros),
                                  [&o] { return o.hurry; });
            o.hurry = false;
        }
        platform::PollEntry entry{wake, platform::kReadable, 0};
        for (bool waited = false;; waited = true) {
            bool kept;
            {
                std::lock_guard guard(o.lock);
                kept = o.kept;
                // Asleep before the count is read: a line counted after
                // this finds the writer asleep and wakes it.
                o.asleep = true;
                publish_awake(o);
                const bool idle = o.streams[0].queue.empty() && o.streams[1].queue.empty() &&
                                  o.pending.load() == 0 && o.streams[0].dropped == 0 &&
                                  o.streams[1].dropped == 0 && !o.stopping;
                if (idle && waited && !kept) {
                    o.running = false;
                    o.ended = true;
                    o.asleep = false;
                    o.wake.close();
                    return;
                }
                if (!idle) {
                    o.asleep = false;
                    publish_awake(o);
                    break;
                }
            }
            if (platform::poll_sockets(&entry, 1, kept ? -1 : kIdleMillis) > 0)
                break;
        }
        o.wake.clear();
    }
}

// Needs the lock: joins the thread that has returned.
void join_ended(ProgressOutput &o) {
    if (!o.ended)
        return;
    o.thread->join();
    delete o.thread;
    o.thread = nullptr;
    o.ended = false;
}

// Needs the lock.
bool start_writer(ProgressOutput &o) {
    // The last thread only returns once it has let go of the lock.
    join_ended(o);
    o.stopping = false;
    o.asleep = false;
    if (!o.wake.open())
        return false;
    try {
        o.thread = new std::thread(writer_main);
    } catch (const std::exception &) {
        o.thread = nullptr;
        o.wake.close();
        return false;
    }
    o.running = true;
    publish_awake(o);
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

// Needs both locks: forgets everything of the stream.
void discard(ProgressOutput &o, Stream &s) {
    o.backlog.fetch_sub(s.queue.size() + s.held.size() + (s.dropped > 0 ? 1 : 0),
                        std::memory_order_release);
    s.queue.clear();
    s.runs.clear();
    s.held.clear();
    s.held_runs.clear();
    s.queued_lines = s.held_lines = 0;
    s.dropped = 0;
    if (&s == &o.streams[0]) {
        discard_pending(o, o.pending.exchange(0, std::memory_order_acquire));
        o.out_lines.store(0, std::memory_order_relaxed);
        publish_awake(o);
    }
}

// Nothing queued, held or given. The given lines are looked at first: once
// taken from the word they hold a byte of the backlog.
bool idle_output(ProgressOutput &o) {
    return o.pending.load() == 0 && o.backlog.load() == 0;
}

// Writes the queued lines that the streams take now; true when they took
// them all (neither would block).
bool flush_now(ProgressOutput &o) {
    std::lock_guard out(o.out);
    take(o);
    int blocked[2];
    write_held(o, blocked);
    return blocked[0] < 0 && blocked[1] < 0;
}

// With the lock held by guard, after a line was queued: wakes a sleeping
// writer (under the lock, since an idle writer closes its waker as it ends).
// Without a writer (none could be started: out of descriptors, say), what
// the streams take now is written here, the rest waits for the next line.
void wake_writer(ProgressOutput &o, std::unique_lock<platform::QueueMutex> &guard, bool writer) {
    if (o.asleep) {
        o.asleep = false;
        publish_awake(o);
        o.wake.raise();
    }
    if (!writer && t_queue_only == 0) {
        guard.unlock();
        progress_flush();
    }
}

void queue_line(int index, const char *line, size_t length) {
    ProgressOutput &o = output();
    Stream &s = o.streams[index];
    // Again while the streams take all: other threads may fill the queue
    // again between this thread's flush and its next look.
    for (bool flushed = false, taking = false;; flushed = true) {
        std::unique_lock guard(o.lock);
        const bool writer = o.running || start_writer(o);
        gather_pending(o);
        if (s.dropped > 0 && s.queued_lines + s.held_lines < kProgressQueueMax)
            note_dropped(o, index);
        if (s.queued_lines + s.held_lines >= kProgressQueueMax) {
            // Faster than the writer gathers them: what the streams take now
            // is written here (unless this thread must not write), and lines
            // are dropped only when they take none.
            if ((!flushed || taking) && t_queue_only == 0) {
                guard.unlock();
                taking = flush_now(o);
                continue;
            }
            drop_line(o, s);
            return;
        }
        append(o, index, line, length);
        o.backlog.fetch_add(length, std::memory_order_release);
        wake_writer(o, guard, writer);
        return;
    }
}

// Gives one line of standard output (line null: the waiting line, only
// counted) without the lock, while the writer is awake and the queue has
// room: it takes its place at the next line queued or taken. False when the
// line must be queued under the lock.
bool give_unlocked(ProgressOutput &o, const char *line, size_t length) {
    if (!o.awake.load(std::memory_order_relaxed))
        return false;
    const size_t queued = o.out_lines.load(std::memory_order_relaxed);
    size_t given_count = 0;  // lines given since the last take, this one included
    if (line == nullptr) {
        if (pending_count(o.pending.load(std::memory_order_relaxed)) + queued >= kProgressQueueMax)
            return false;
        given_count = pending_count(o.pending.fetch_add(1)) + 1;
    } else {
        if (length > kGivenText)
            return false;
        PendingLine *given = take_slot(o);
        if (given == nullptr)
            return false;
        memcpy(given->text, line, length);
        given->length = static_cast<uint32_t>(length);
        const auto number = static_cast<uint32_t>(given - o.slots) + 1;
        uint64_t word = o.pending.load(std::memory_order_relaxed);
        for (;;) {
            const size_t count = pending_count(word);
            if (count + queued >= kProgressQueueMax) {
                given->next_free.store(0, std::memory_order_relaxed);
                give_back_slots(o, number, number);
                return false;
            }
            given->below = pending_top(word);
            given->place = static_cast<uint32_t>(count);
            if (o.pending.compare_exchange_weak(word, pending_word(number, count + 1))) {
                given_count = count + 1;
                break;
            }
        }
    }
    // The one line that makes kHurryLines cuts the writer's gathering short.
    if (given_count == kHurryLines) {
        {
            std::lock_guard hurry(o.hurry_lock);
            o.hurry = true;
        }
        o.hurry_wake.notify_one();
    }
    if (o.awake.load())
        return true;
    // The writer went to sleep meanwhile (or a drop began): the line is
    // queued and the writer woken as for any line.
    std::unique_lock guard(o.lock);
    const bool writer = o.running || start_writer(o);
    gather_pending(o);
    wake_writer(o, guard, writer);
    return true;
}

}  // namespace

void progress_write(const char *line, size_t length) {
    if (!give_unlocked(output(), line, length))
        queue_line(0, line, length);
}

void progress_write_waiting() {
    if (!give_unlocked(output(), nullptr, kWaitingLength))
        queue_line(0, kWaitingLine, kWaitingLength);
}

void diag_queue(const char *line, size_t length) {
    ProgressOutput &o = output();
    // Diagnostics are rare: with nothing queued, one that the stream takes
    // at once is written here, and no writer thread is needed for it.
    if (t_queue_only == 0 && idle_output(o)) {
        std::unique_lock out(o.out, std::try_to_lock);
        if (out.owns_lock() && idle_output(o)) {
            const long long written = write_nowait(kStderr, line, length);
            if (written == kBroken || written == static_cast<long long>(length))
                return;
            const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
            // The rest is queued before out is let go, so no other line can
            // be written into the middle of this one.
            // Without a writer thread it waits for the next line's flush.
            std::lock_guard guard(o.lock);
            if (!o.running)
                start_writer(o);
            append(o, 1, line + done, length - done);
            o.backlog.fetch_add(length - done, std::memory_order_release);
            if (o.asleep) {
                o.asleep = false;
                publish_awake(o);
                o.wake.raise();
            }
            return;
        }
    }
    queue_line(1, line, length);
}

void progress_flush() {
    ProgressOutput &o = output();
    if (!idle_output(o))
        flush_now(o);
}

bool output_drain(int wait_ms) {
    ProgressOutput &o = output();
    if (idle_output(o))
        return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::lock_guard out(o.out);
    for (;;) {
        take(o);
        int blocked[2];
        if (write_held(o, blocked))
            return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        platform::wait_streams(blocked, 2, platform::kNoSocket, static_cast<int>(left));
    }
}

void output_repoint(int fd) {
    if (fd != kStdout && fd != kStderr)
        return;
    ProgressOutput &o = output();
    if (output_drain(kRepointWaitMillis))
        return;
    std::lock_guard out(o.out);
    std::lock_guard guard(o.lock);
    discard(o, o.streams[fd == kStdout ? 0 : 1]);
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
    std::thread *thread;
    {
        std::lock_guard guard(o.lock);
        o.kept = false;
        if (!o.running) {
            join_ended(o);
            return;
        }
        o.stopping = true;
        publish_awake(o);
        o.wake.raise();
        thread = o.thread;
    }
    thread->join();
    std::lock_guard out(o.out);
    std::lock_guard guard(o.lock);
    delete o.thread;
    o.thread = nullptr;
    o.running = false;
    o.stopping = false;
    o.asleep = false;
    o.kept = false;
    publish_awake(o);
    for (Stream &s : o.streams)
        discard(o, s);
    o.backlog.store(0, std::memory_order_release);
    o.wake.close();
}

OutputQueueOnly::OutputQueueOnly() {
    ++t_queue_only;
}

OutputQueueOnly::~OutputQueueOnly() {
    --t_queue_only;
}

void set_diag_gate(DiagGate gate) {
    g_gate.store(gate, std::memory_order_release);
}

DiagPeer::DiagPeer(uint32_t address) : saved_(t_peer) {
    if (address != 0)
        t_peer = address;
}

DiagPeer::~DiagPeer() {
    t_peer = saved_;
}

bool diag_peer_allowed() {
    if (t_peer == 0)
        return true;
    const DiagGate gate = g_gate.load(std::memory_order_acquire);
    return gate == nullptr || gate(t_peer);
}

}  // namespace crateclashers
