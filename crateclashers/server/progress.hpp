// Private to the library (not installed): the server's progress lines on
// standard output, which never hold up the thread that writes them.
#pragma once

#include <cstddef>

namespace crateclashers {

// Lines waiting for standard output at most; past it lines are dropped and
// counted, and a line telling how many follows once the stream drains.
inline constexpr size_t kProgressQueueMax = 1024;

// Writes one whole line on descriptor 1 at once while the stream takes it
// and nothing waits before it; otherwise queues it for the progress writer
// thread, started on first need. The order of the lines is kept.
void progress_write(const char *line, size_t length);

// Ends the progress writer thread, if any, after writing what the stream
// takes at once; the rest is dropped.
void progress_stop();

}  // namespace crateclashers
