// Private to the library (not installed): how a program is asked to stop.
// On POSIX the signals SIGINT and SIGTERM; on Windows the console's control
// events (Ctrl-C, Ctrl-Break, the console closed, log off, shut down), which
// is also what Wine makes of a SIGINT sent to a Windows program (a SIGTERM
// ends such a program there without any handler). Includes no system header.
#pragma once

#ifdef _WIN32
#include <string>
#endif

namespace crateclashers::platform {

// Takes the stop requests away from their default action: call it before any
// thread starts (on POSIX the signals are blocked, and every thread started
// later inherits that), so that they reach stop_request_wait alone. False
// when the system refused.
bool stop_requests_catch();

// Waits for the first stop request after stop_requests_catch. On Windows a
// close, log off or shut down event holds the system's end of the process
// until the caller has returned from main, so the program ends in order.
void stop_request_wait();

// The standard streams of the process write their bytes unchanged: on
// Windows a "\n" would be written as "\r\n" in their default text mode.
// Nothing to do on POSIX.
void standard_streams_binary();

// The program's arguments in UTF-8, the encoding of the wire and of the map
// files: on Windows taken from the wide command line, since argv there is in
// the ANSI code page (a "café" there is not UTF-8); on POSIX argv itself.
// The texts stay valid until the process ends; argc is unchanged.
char **utf8_arguments(int argc, char **argv);

#ifdef _WIN32
// Starting programs of one's own on Windows (the test launcher, the load
// tool). A UTF-8 text in UTF-16, as the system's wide calls take it.
std::wstring wide_text(const std::string &text);

// Appends one argument to a command line, quoted the way the C runtime's
// command line parser reads it back.
void append_command_argument(std::wstring &line, const std::wstring &argument);

// Makes, once, the one console that this process and every child it starts
// share: a child in a console of its own gets a console host process of its
// own, which Wine leaves running when the child is killed before it has
// started (holding this process's output streams). Pipes give this process
// no console, and Wine's console without a window takes no control events:
// either is replaced by a new console, kept out of sight.
void share_console_with_children();

// Opens the file at path as a handle that a child started with inheritance
// may take as a standard stream, with access (GENERIC_READ, GENERIC_WRITE,
// FILE_APPEND_DATA) and creation (OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS)
// as CreateFile takes them. Shared every way: the starter reads the file
// while the child writes it, and removes it afterwards. The handle, or null.
void *open_inheritable(const std::string &path, unsigned long access, unsigned long creation);

// Asks the process group whose first process is group (a child started with
// CREATE_NEW_PROCESS_GROUP) to stop as a console's user would: Ctrl-Break
// reaches that group alone; Wine cannot raise it, but raises a Ctrl-C for
// the group alone. Where the system gives that Ctrl-C to the whole console,
// the handler of share_console_with_children takes one per raise, so this
// process goes on. False when neither could be raised.
bool interrupt_process_group(unsigned long group);
#endif

}  // namespace crateclashers::platform
