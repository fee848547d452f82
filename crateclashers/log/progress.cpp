#include "crateclashers/log/progress.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
// How long the writer waits for a line once none came before it ends.
constexpr int kIdleMillis = 50;

// Lines a stream's queue holds at most while the stream drains: a writer
// that waits for a processor (a busy server has far more threads than
// processors) does not make every client thread write for it.
constexpr size_t kDrainingQueueMax = 4 * kProgressQueueMax;

constexpr int kStdout = 1;
constexpr int kStderr = 2;

// A lane holds each line behind two bytes of its length; longer lines than
// this go the locked way, so a lane always holds several.
constexpr size_t kLaneHeader = 2;
static_assert(kLaneHeader == 2, "a header is two bytes, written one by one");
constexpr size_t kLaneLineMax = kLaneBytes / 4;
// The header of a waiting line (kWaitingLine), which puts none of its
// bytes into the lane: the most frequent line takes two bytes of it.
constexpr size_t kLaneWaiting = 0xffff;
constexpr uint32_t kLaneMask = static_cast<uint32_t>(kLaneBytes - 1);
static_assert((kLaneBytes & (kLaneBytes - 1)) == 0, "a lane's size is a power of two");
static_assert(kLaneLineMax < 65536, "a line's length fits its two bytes");


// Consecutive lines of one stream with no line of the other between them.
// Sequence numbers grow at each change of stream, so the runs of the two
// streams never share one and their order tells the order of the lines.
struct Run {
    uint64_t seq;
    size_t bytes;
    size_t lines;
};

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
    // Bytes queued or held, plus one per stream while a count of dropped
    // lines waits: 0 lets a flush return without any lock.
    std::atomic<size_t> backlog{0};
    // Waiting lines counted without the lock while the writer is awake, not
    // queued yet: they take their place in the queue before the next line
    // queued under the lock, or when the writer takes the queue. A cache
    // line of its own: every client thread adds to it.
    alignas(64) std::atomic<size_t> waiting{0};
    // The writer runs and will take the queue again without a wake: what
    // a counted line needs (set under the lock; read without it).
    alignas(64) std::atomic<bool> awake{false};
    // Standard output holds kDrainingQueueMax lines or more, so lanes take
    // none. Stored only when it changes: the writer counts every line it
    // moves, and each line put into a lane reads this cache line.
    std::atomic<bool> lanes_closed{false};
    // Lines queued or held for standard output (a copy kept under the lock):
    // a line is counted only while the queue has room for it.
    alignas(64) std::atomic<size_t> out_lines{0};

    // Lanes registered (changed under the lock): while any lives, lines may
    // wait in one, so nothing is written past the queue.
    std::atomic<size_t> lane_count{0};

    alignas(64) platform::QueueMutex lock;  // the streams' queues and everything down to wake; taken after out
    OutputLane *lanes = nullptr;  // the live lanes
    OutputLane *cursor = nullptr;  // the next lane of a take's pass (out's holder's)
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
};

// Needs the lock: publishes whether a counted line will be taken without a
// wake. Sequentially consistent with the count's add: a writer that goes to
// sleep sees the count, or the thread that counted sees it asleep.
void publish_awake(ProgressOutput &o) {
    o.awake.store(o.running && !o.asleep && !o.stopping && o.streams[0].dropped == 0);
}

// Needs the lock: standard output's count of lines queued or held is now lines.
void set_out_lines(ProgressOutput &o, size_t lines) {
    o.out_lines.store(lines, std::memory_order_relaxed);
    const bool closed = lines >= kDrainingQueueMax;
    if (o.lanes_closed.load(std::memory_order_relaxed) != closed)
        o.lanes_closed.store(closed, std::memory_order_relaxed);
}

thread_local int t_queue_only = 0;
thread_local uint32_t t_peer = 0;
// No destructor: the lane itself lives in the thread's frame.
thread_local OutputLane *t_lane = nullptr;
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
}

void fork_parent() {
    ProgressOutput &o = output();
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
    // The lanes of the other threads stay behind with those threads.
    o.lanes = o.cursor = nullptr;
    if (t_lane != nullptr) {
        t_lane->prev = t_lane->next = nullptr;
        o.lanes = t_lane;
    }
    o.lane_count.store(o.lanes != nullptr ? 1 : 0);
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

// Needs the lock: counts times lines of length bytes at the queue's end
// (the caller appends their bytes).
void count_lines(ProgressOutput &o, int index, size_t length, size_t times) {
    Stream &s = o.streams[index];
    if (o.last_stream != index) {
        ++o.seq;
        o.last_stream = index;
    }
    if (s.runs.empty() || s.runs.back().seq != o.seq)
        s.runs.push_back({o.seq, 0, 0});
    s.runs.back().bytes += length * times;
    s.runs.back().lines += times;
    s.queued_lines += times;
    if (index == 0)
        set_out_lines(o, s.queued_lines + s.held_lines);
}

// Needs the lock.
void append_line(ProgressOutput &o, int index, const char *line, size_t length, size_t times = 1) {
    count_lines(o, index, length, times);
    for (size_t i = 0; i < times; ++i)
        o.streams[index].queue.append(line, length);
}

// Needs the lock: the counted waiting lines take their place in the queue
// of standard output. They were counted only while it had room (threads
// that count at the same moment may pass its bound by one line each).
void gather_waiting(ProgressOutput &o) {
    if (o.waiting.load(std::memory_order_relaxed) == 0)
        return;
    // One byte of the backlog before they leave the count: a diagnostic
    // written past the queue (idle_output) finds them in one or the other.
    o.backlog.fetch_add(1);
    const size_t count = o.waiting.exchange(0);
    if (count == 0) {
        o.backlog.fetch_sub(1, std::memory_order_release);
        return;
    }
    append_line(o, 0, kWaitingLine, kWaitingLength, count);
    o.backlog.fetch_add(count * kWaitingLength - 1, std::memory_order_release);
}

// Needs the lock. The line telling how many were dropped takes its place
// before whatever comes after the drop.
void note_dropped(ProgressOutput &o, int index) {
    Stream &s = o.streams[index];
    char text[64];
    const int length = snprintf(text, sizeof text, s.drop_format, s.dropped);
    gather_waiting(o);
    append_line(o, index, text, static_cast<size_t>(length));
    s.dropped = 0;
    publish_awake(o);
    // The count's one byte of the backlog becomes the line's bytes.
    o.backlog.fetch_add(static_cast<size_t>(length) - 1, std::memory_order_release);
}

// Copies length bytes into the lane's ring from position at on.
void lane_copy_in(OutputLane &lane, uint32_t at, const char *from, size_t length) {
    const size_t place = at & kLaneMask;
    const size_t first = std::min(length, kLaneBytes - place);
    memcpy(lane.bytes + place, from, first);
    if (first < length)
        memcpy(lane.bytes, from + first, length - first);
}

// Appends length bytes of the lane's ring from position at on to text.
void lane_copy_out(const OutputLane &lane, uint32_t at, size_t length, std::string &text) {
    const size_t place = at & kLaneMask;
    const size_t first = std::min(length, kLaneBytes - place);
    text.append(lane.bytes + place, first);
    text.append(lane.bytes, length - first);
}

// Needs the lock: the lines of the lane take their place in the queue of
// standard output, in their order. They were put there only while the queue
// had room (lanes that put lines at the same moment may pass its bound by
// the lines of one gathering interval).
void move_lane(ProgressOutput &o, OutputLane &lane) {
    uint32_t tail = lane.tail.load(std::memory_order_relaxed);
    // An empty lane is told without acquiring: a diagnostic passes every
    // lane, most of them empty, and an acquire costs a clock per thread
    // under the thread sanitizer. A line put before this holder took the
    // lock is still seen (coherence); one put meanwhile is concurrent.
    if (lane.head.load(std::memory_order_relaxed) == tail)
        return;
    const uint32_t head = lane.head.load(std::memory_order_acquire);
    Stream &s = o.streams[0];
    // Lines put as a drop began come before its count where the queue has
    // no room for the count yet, else after it.
    if (s.dropped > 0 && s.queued_lines + s.held_lines < kProgressQueueMax)
        note_dropped(o, 0);
    size_t bytes = 0;
    // Waiting lines in a row, queued together (one count of the run).
    size_t waiting = 0;
    auto queue_waiting = [&] {
        if (waiting == 0)
            return;
        append_line(o, 0, kWaitingLine, kWaitingLength, waiting);
        bytes += waiting * kWaitingLength;
        waiting = 0;
    };
    while (tail != head) {
        const size_t header = static_cast<unsigned char>(lane.bytes[tail & kLaneMask]) |
                              static_cast<size_t>(static_cast<unsigned char>(
                                  lane.bytes[(tail + 1) & kLaneMask]))
                                  << 8;
        tail += static_cast<uint32_t>(kLaneHeader);
        if (header == kLaneWaiting) {
            ++waiting;
            continue;
        }
        queue_waiting();
        count_lines(o, 0, header, 1);
        lane_copy_out(lane, tail, header, s.queue);
        tail += static_cast<uint32_t>(header);
        bytes += header;
    }
    queue_waiting();
    // The owner may use the room again once the bytes were copied.
    lane.tail.store(tail, std::memory_order_release);
    o.backlog.fetch_add(bytes, std::memory_order_release);
}

// Needs the lock: true when some lane holds a line. Sequentially
// consistent with the owner's put: a writer that marked itself asleep
// before sees the line, or the owner sees it asleep.
bool lanes_pending(ProgressOutput &o) {
    for (const OutputLane *lane = o.lanes; lane != nullptr; lane = lane->next)
        if (lane->head.load() != lane->tail.load(std::memory_order_relaxed))
            return true;
    return false;
}

// Needs the lock: the lines given without the lock take their place: the
// counted ones, and those of every lane or (a line from the owner of a
// lane) of own alone. The owner's line needs only its own lane's before it,
// and so holds the lock for no walk of all the lanes.
void gather(ProgressOutput &o, OutputLane *own = nullptr) {
    gather_waiting(o);
    if (own != nullptr) {
        move_lane(o, *own);
        return;
    }
    for (OutputLane *lane = o.lanes; lane != nullptr; lane = lane->next)
        move_lane(o, *lane);
}

// Needs the lock: queues one line behind every line given before it.
void append(ProgressOutput &o, int index, const char *line, size_t length) {
    gather(o);
    append_line(o, index, line, length);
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

// Needs out's lock: the lines of every lane take their place in the queue,
// one lane per hold of the lock. A writer that loses its processor (a busy
// server has far more threads than processors) then holds up the threads
// that need the lock meanwhile for one lane's move, not for all of them.
// Lanes made meanwhile are looked at by the next pass.
void gather_lanes_stepwise(ProgressOutput &o) {
    {
        std::lock_guard guard(o.lock);
        o.cursor = o.lanes;
    }
    for (;;) {
        std::lock_guard guard(o.lock);
        OutputLane *lane = o.cursor;
        if (lane == nullptr)
            return;
        move_lane(o, *lane);
        o.cursor = lane->next;
    }
}

// Needs out's lock: moves the queued lines behind those held (with own,
// the lines of that lane alone of all the lanes').
void take(ProgressOutput &o, OutputLane *own = nullptr) {
    if (own == nullptr)
        gather_lanes_stepwise(o);
    std::lock_guard guard(o.lock);
    gather_waiting(o);
    if (own != nullptr)
        move_lane(o, *own);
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
            set_out_lines(o, s.queued_lines + s.held_lines);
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

// True when lines were given without the lock and not queued yet.
bool set_asleep(ProgressOutput &o, bool asleep) {
    std::lock_guard guard(o.lock);
    o.asleep = asleep;
    publish_awake(o);
    return o.waiting.load() != 0 || lanes_pending(o);
}

bool stopping_now(ProgressOutput &o) {
    std::lock_guard guard(o.lock);
    return o.stopping;
}

// Needs the lock: no line waits anywhere, nor a count of dropped ones. Held
// lines count too: a thread that found the queue full may have left there
// what the streams did not take, and a writer asleep on it would let every
// later line be dropped.
bool output_idle(ProgressOutput &o) {
    return o.streams[0].queue.empty() && o.streams[1].queue.empty() &&
           o.streams[0].held_lines == 0 && o.streams[1].held_lines == 0 &&
           o.waiting.load() == 0 && !lanes_pending(o) && o.streams[0].dropped == 0 &&
           o.streams[1].dropped == 0 && !o.stopping;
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
            // Lines queued after the take and before the stop began are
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
            if (!set_asleep(o, true))
                platform::wait_streams(blocked, 2, wake, -1);
            set_asleep(o, false);
            o.wake.clear();
            continue;
        }
        // Lets lines gather (only a stop raises the waker meanwhile, and it
        // waits for this thread); with none after that, waits a while for a
        // line to wake it, and ends once none came: an idle server keeps no
        // thread for its output (whoever starts the next one joins it).
        std::this_thread::sleep_for(std::chrono::microseconds(kGatherMicros));
        platform::PollEntry entry{wake, platform::kReadable, 0};
        for (bool waited = false;; waited = true) {
            bool kept;
            {
                std::lock_guard guard(o.lock);
                kept = o.kept;
                // Lines came meanwhile (a busy server): taken without a mark
                // of sleep, whose store and undoing would reach the cache of
                // every client thread that puts a line.
                if (!waited && !output_idle(o))
                    break;
                // Asleep before the count is read: a line counted after
                // this finds the writer asleep and wakes it.
                o.asleep = true;
                publish_awake(o);
                const bool idle = output_idle(o);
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
        o.waiting.store(0);
        for (OutputLane *lane = o.lanes; lane != nullptr; lane = lane->next)
            lane->tail.store(lane->head.load(std::memory_order_acquire), std::memory_order_release);
        set_out_lines(o, 0);
        publish_awake(o);
    }
}

// Nothing queued, held or counted, and no lane that may hold lines. The
// count is looked at first: once taken from it the counted lines hold a
// byte of the backlog.
bool idle_output(ProgressOutput &o) {
    return o.lane_count.load() == 0 && o.waiting.load() == 0 && o.backlog.load() == 0;
}

// Writes the queued lines that the streams take now; true when they took
// them all (neither would block).
bool flush_now(ProgressOutput &o, OutputLane *own = nullptr) {
    std::lock_guard out(o.out);
    take(o, own);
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

// Needs the lock, with the queue of s full: true when the line may still
// wait behind the queued ones, up to kDrainingQueueMax lines: the writer is
// awake (so the streams took all it gave them, and it takes the queue again
// without a wake) or another thread writes the queue right now. Writing
// them here instead would line every thread that writes meanwhile up
// behind the write lock, one wake after another.
bool behind_a_write(ProgressOutput &o, const Stream &s) {
    if (s.dropped > 0 || s.queued_lines + s.held_lines >= kDrainingQueueMax)
        return false;
    if (o.awake.load(std::memory_order_relaxed))
        return true;
    // Out is taken before the lock, but a try never waits.
    if (!o.out.try_lock())
        return true;
    o.out.unlock();
    return false;
}

void queue_line(int index, const char *line, size_t length) {
    ProgressOutput &o = output();
    Stream &s = o.streams[index];
    // A line of a lane's owner, of either stream, comes after its own lane's
    // lines: it holds the lock for no walk of all the lanes, which a wave of
    // failing clients, each writing a diagnostic, would make a walk per
    // client. Lines of other lanes have no order with it.
    OutputLane *const own = t_lane;
    // Again while the streams take all: other threads may fill the queue
    // again between this thread's flush and its next look.
    for (bool flushed = false, taking = false;; flushed = true) {
        std::unique_lock guard(o.lock);
        const bool writer = o.running || start_writer(o);
        gather(o, own);
        if (s.dropped > 0 && s.queued_lines + s.held_lines < kProgressQueueMax)
            note_dropped(o, index);
        if (s.queued_lines + s.held_lines >= kProgressQueueMax && !behind_a_write(o, s)) {
            // Faster than the writer gathers them: what the streams take now
            // is written here (unless this thread must not write), and lines
            // are dropped only when they take none.
            if ((!flushed || taking) && t_queue_only == 0) {
                guard.unlock();
                taking = flush_now(o, own);
                continue;
            }
            drop_line(o, s);
            return;
        }
        append_line(o, index, line, length);
        o.backlog.fetch_add(length, std::memory_order_release);
        wake_writer(o, guard, writer);
        return;
    }
}

// Puts a record into the lane when it has room for it: header (a line's
// length, or kLaneWaiting) and the line's length bytes.
bool lane_put(OutputLane &lane, size_t header, const char *line, size_t length) {
    if (length > kLaneLineMax)
        return false;
    const uint32_t head = lane.head.load(std::memory_order_relaxed);
    const uint32_t tail = lane.tail.load(std::memory_order_acquire);
    if (kLaneBytes - (head - tail) < kLaneHeader + length)
        return false;
    // The header's two bytes go in one by one: each may be at the ring's end.
    lane.bytes[head & kLaneMask] = static_cast<char>(header & 0xff);
    lane.bytes[(head + 1) & kLaneMask] = static_cast<char>(header >> 8);
    if (length > 0)
        lane_copy_in(lane, head + kLaneHeader, line, length);
    // Sequentially consistent with the writer's mark of sleep (lanes_pending).
    lane.head.store(head + static_cast<uint32_t>(kLaneHeader + length));
    return true;
}

// A line of standard output into the lane of this thread, when it has one,
// the writer is awake and the queue and the lane have room: no lock, nothing
// written that other threads write. False when it must go the locked way.
// With header kLaneWaiting, the waiting line (line and length are empty).
bool lane_write(size_t header, const char *line, size_t length) {
    OutputLane *lane = t_lane;
    if (lane == nullptr)
        return false;
    ProgressOutput &o = output();
    if (!o.awake.load(std::memory_order_relaxed) ||
        o.lanes_closed.load(std::memory_order_relaxed) ||
        !lane_put(*lane, header, line, length))
        return false;
    if (o.awake.load())
        return true;
    // The writer went to sleep (or stops) meanwhile: the lane's lines are
    // queued and the writer woken as for any line.
    std::unique_lock guard(o.lock);
    const bool writer = o.running || start_writer(o);
    gather(o, lane);
    wake_writer(o, guard, writer);
    return true;
}

}  // namespace

void progress_write(const char *line, size_t length) {
    if (!lane_write(length, line, length))
        queue_line(0, line, length);
}

void progress_write_waiting() {
    // Never counted behind lines of the thread's lane: they would pass them.
    if (t_lane != nullptr) {
        if (!lane_write(kLaneWaiting, nullptr, 0))
            queue_line(0, kWaitingLine, kWaitingLength);
        return;
    }
    ProgressOutput &o = output();
    // The line every request writes: while the writer is awake it is one
    // add, and it takes its place at the next line queued or taken.
    if (o.waiting.load(std::memory_order_relaxed) + o.out_lines.load(std::memory_order_relaxed) <
            kProgressQueueMax &&
        o.awake.load(std::memory_order_relaxed)) {
        o.waiting.fetch_add(1);
        if (o.awake.load())
            return;
        // The writer went to sleep meanwhile: the count is queued and the
        // writer woken as for any line.
        std::unique_lock guard(o.lock);
        const bool writer = o.running || start_writer(o);
        gather(o);
        wake_writer(o, guard, writer);
        return;
    }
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

// The lines of the thread's lane before this one are queued first: a lane
// made inside another keeps the thread's order.
OutputLane::OutputLane() : saved(t_lane) {
    ProgressOutput &o = output();
    std::lock_guard guard(o.lock);
    if (saved != nullptr)
        move_lane(o, *saved);
    next = o.lanes;
    if (next != nullptr)
        next->prev = this;
    o.lanes = this;
    o.lane_count.fetch_add(1);
    t_lane = this;
}

// What is left in the lane takes its place in the queue before it goes.
OutputLane::~OutputLane() {
    ProgressOutput &o = output();
    std::unique_lock guard(o.lock);
    const bool pending = head.load(std::memory_order_relaxed) != tail.load(std::memory_order_relaxed);
    gather(o, this);
    if (o.cursor == this)
        o.cursor = next;
    (prev != nullptr ? prev->next : o.lanes) = next;
    if (next != nullptr)
        next->prev = prev;
    o.lane_count.fetch_sub(1);
    t_lane = saved;
    if (pending) {
        const bool writer = o.running || start_writer(o);
        wake_writer(o, guard, writer);
    }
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
