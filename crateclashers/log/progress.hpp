// Private to the library (not installed): the one writer of the process's
// standard output and standard error. Progress lines and diagnostics are only
// queued; the writer thread writes them, in the order they were queued, so a
// stream that nobody drains never holds up the thread that wrote a line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace crateclashers {

// Lines waiting for one stream that does not drain at most (four times as
// many while the writer is awake); past it lines of that stream are dropped
// and counted, and a line telling how many follows once it drains.
inline constexpr size_t kProgressQueueMax = 1024;

// How long a re-pointing of descriptor 1 or 2 waits for its old stream to
// take what is queued for it (what it has not taken by then is dropped).
inline constexpr int kRepointWaitMillis = 250;

// Queues one whole line for standard output (the writer thread is started on
// first need, and writes what has gathered in one write).
void progress_write(const char *line, size_t length);

// The line a client thread writes before each request it waits for.
inline constexpr char kWaitingLine[] = "Attente client\n";
inline constexpr size_t kWaitingLength = sizeof kWaitingLine - 1;

// Queues kWaitingLine for standard output, as progress_write would. While
// the writer thread is awake this takes no lock (the line is counted, and
// takes its place in the order at the next line queued or written), so the
// client threads do not meet on the queue's lock for their most frequent line.
void progress_write_waiting();

// Queues one whole line for standard error, behind every line queued before
// it on either stream.
void diag_queue(const char *line, size_t length);

// Writes the queued lines that the streams take now. Never blocks on a
// stream that nobody drains (what it does not take stays queued).
void progress_flush();

// Writes every queued line, waiting at most wait_ms for streams that do not
// take them at once; true when nothing is left.
bool output_drain(int wait_ms);

// Before descriptor fd (1 or 2) is made to refer to another file: what is
// queued for it goes to the stream it refers to now (waiting at most
// kRepointWaitMillis); what that stream does not take is dropped.
void output_repoint(int fd);

// Starts the writer thread for a server, which keeps it until progress_stop
// (one started by a first line ends once idle for a while).
void progress_start();

// Ends the writer thread, if any, after writing what the streams take at
// once; the rest is dropped.
void progress_stop();

// While one lives, the lines of this thread are only ever queued, never
// written by it (a full queue drops them): held around code that keeps a
// connection's lock, so no stream can hold that lock up.
class OutputQueueOnly {
  public:
    OutputQueueOnly();
    ~OutputQueueOnly();
    OutputQueueOnly(const OutputQueueOnly &) = delete;
    OutputQueueOnly &operator=(const OutputQueueOnly &) = delete;
};

// Bytes of a lane: the lines one client thread writes while the writer
// gathers (a few per request), each with two bytes of length. Twice as
// many put the deepest stack page of an idle client thread one page lower.
inline constexpr size_t kLaneBytes = 512;

// The standard output lines of the thread that owns it, queued without any
// lock or atomic word shared with other threads: the thread appends them,
// whoever holds the queue's lock moves them into the queue (in their order,
// before that holder queues a line of its own or takes the queue to write
// it). A line that does not fit, and every line while the writer is not
// running, goes the locked way, after the lane's own lines. Lives in the
// frame of the thread it serves (a client thread), made and ended there;
// lines of this thread after its end go the locked way again.
class OutputLane {
  public:
    OutputLane();
    ~OutputLane();
    OutputLane(const OutputLane &) = delete;
    OutputLane &operator=(const OutputLane &) = delete;

    // Positions grow without end (the ring's place is their rest modulo
    // kLaneBytes): head is the owner's, tail the holder of the lock's.
    alignas(64) std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    // The lock's: the list of live lanes.
    OutputLane *prev = nullptr;
    OutputLane *next = nullptr;
    OutputLane *saved;  // the thread's lane before this one
    char bytes[kLaneBytes];
};

// Decides whether a diagnostic caused by the IPv4 address (network order)
// is written; counts it otherwise.
using DiagGate = bool (*)(uint32_t address);

// Installs the gate (null: every line is written).
void set_diag_gate(DiagGate gate);

// While one lives, the diagnostics of this thread are caused by the peer at
// address (network order) and pass the gate first; with 0 (no known peer)
// the scope around it holds. Nested scopes hold for their lifetime, then the
// outer one holds again.
class DiagPeer {
  public:
    explicit DiagPeer(uint32_t address);
    ~DiagPeer();
    DiagPeer(const DiagPeer &) = delete;
    DiagPeer &operator=(const DiagPeer &) = delete;

  private:
    uint32_t saved_;
};

// True when the diagnostic that this thread is about to write may be
// written (no peer scope, no gate, or the gate lets it through).
bool diag_peer_allowed();

}  // namespace crateclashers
