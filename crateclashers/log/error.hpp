// Diagnostic lines on the standard error stream, and the error log that
// sends that stream into a file between a start and an end banner.
#pragma once

#include <ctime>

namespace crateclashers {

// Writes "Erreur dans le fichier <module> ligne <line>, <message>: <text of
// errnum>\n" on descriptor 2 in one write (through diag_write), the way
// perror ends its lines.
void diag_perror(const char *module, int line, const char *message, int errnum);

// Writes "Erreur dans le fichier <module> ligne <line>, <message>\n" on
// descriptor 2 in one write.
void diag_message(const char *module, int line, const char *message);

// Writes "Erreur dans le fichier <module> ligne <line>, <message> : <detail>\n"
// on descriptor 2 in one write (the server core's lines with a socket error).
void diag_detail(const char *module, int line, const char *message, const char *detail);

// Queues a fully formatted text for descriptor 2, written whole in one write
// by the process's output writer behind the lines of either stream queued
// before it, so that a file holding both streams keeps their order. Never
// holds up the calling thread: when nobody reads the stream and the queue is
// full the text is dropped (and counted). Inside a peer's scope the peer's
// log budget may suppress it. Re-pointing descriptor 2 (error_init,
// error_finit, end) first writes what is queued for the old stream.
void diag_write(const char *text, unsigned long length);

// Queues a fully formatted text for descriptor 1 behind the server's progress
// lines, past the stdio buffer of standard output: texts from several threads
// never interleave, keep their order with the progress lines, and never hold
// up the calling thread. Like the progress lines, a text is dropped (and
// counted) when nobody reads the stream and the queue is full; what is still
// queued when the process exits is written if the stream takes it then. A
// host that prints through a buffered standard output flushes its own lines
// to keep them in order with these.
void out_write(const char *text, unsigned long length);

// State of the process-wide log. Starts all zero; a successful start fills
// every field and slot, a successful end empties them again.
struct ErrorHandler {
    int active;         // 1 while a log is active
    char *log_name;     // heap copy of the log's path, owned by the record
    int saved_stderr;   // copy of descriptor 2 as it was before the log started
    time_t start_time;  // when the active log started
    void (*end)(void);
    void (*exit_ok)(void);
    void (*exit_err)(void);
    void (*exit_status)(int status);
    void (*exit_msg)(int status, const char *format, ...);
    void (*add)(const char *format, ...);
    void (*printerr)(const char *format, ...);
    void (*printadd)(const char *format, ...);
};

// The process's log record.
extern ErrorHandler error;

// Starts a log in "err-<seconds since the epoch>.log" of the working
// directory, ending an active one first; inactive after a reported failure.
void error_init();

// Starts a log on path (created with mode 0700, continued at its end),
// ending an active one first; inactive after a reported failure.
void error_finit(const char *path);

// Writes the end banner, puts the former stream back on descriptor 2 and
// closes the log; nothing without an active log; stays active on failure.
void end();

// Ends the log and the process with status 0.
[[noreturn]] void exit_ok();

// Ends the log and the process with status 1.
[[noreturn]] void exit_err();

// Ends the log, then the process with status (output streams are flushed).
[[noreturn]] void exit_status(int status);

// Writes the formatted message to standard output, then ends the log and the
// process with status.
[[noreturn]] void exit_msg(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes the formatted message to descriptor 2 (the log while one is active).
void add(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted message to the stream the log replaced (descriptor 2
// without an active log).
void printerr(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted message to the stream the log replaced, then to the
// log; once to descriptor 2 without an active log.
void printadd(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Makes fd refer to what fd2 refers to and closes fd2; a new descriptor for
// what fd referred to before (the caller's, to close), or -1 after a diagnostic.
int redirect_fd(int fd, int fd2);

// The same, leaving fd2 open.
int redirect_fd2(int fd, int fd2);

}  // namespace crateclashers
