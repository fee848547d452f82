// Private to the library (not installed): the server's progress lines on
// standard output, which never hold up the thread that writes them.
#pragma once

#include <cstddef>

namespace crateclashers {

// Lines waiting for standard output at most; past it lines are dropped and
// counted, and a line telling how many follows once the stream drains.
inline constexpr size_t kProgressQueueMax = 1024;

// Queues one whole line for the progress writer thread (started on first
// need), which writes what has gathered in one write. The order of the lines
// is kept.
void progress_write(const char *line, size_t length);

// Writes the queued lines that the stream takes now, before the caller
// writes a line of its own on descriptor 1 or 2: in a file that both share,
// the lines keep the order in which they were written. Never blocks on a
// stream that nobody drains (what it does not take stays queued).
void progress_flush();

// Starts the progress writer thread for a server, which keeps it until
// progress_stop (one started by a first line ends once idle for a while).
void progress_start();

// Ends the progress writer thread, if any, after writing what the stream
// takes at once; the rest is dropped.
void progress_stop();

}  // namespace crateclashers
