// Where the server's own lines go: its progress lines ("Attente client",
// the lines around an error reply) may be turned off, and every server line
// (progress and diagnostics) may go to a sink of the host's instead of the
// standard streams. The host's own texts (out_write) are not affected.
#pragma once

#include <cstddef>

namespace crateclashers {

// Receives one whole line (newline included) at a time, in the thread that
// writes it: from any server thread, several at once, so it must be
// thread-safe, and it must not block for long, since the thread waits.
using LineSink = void (*)(const char *line, std::size_t length);

// Progress lines on (the default) or off. Any thread, at any time.
void set_progress_lines(bool on);
bool progress_lines();

// Sends the server's lines to sink; null gives them back to standard output
// (progress) and the standard error stream (diagnostics). Any thread, at any
// time; a line being written when it changes goes to either.
void set_line_sink(LineSink sink);
LineSink line_sink();

}  // namespace crateclashers
