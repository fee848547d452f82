// Private to the library (not installed): how a program is asked to stop.
// On POSIX the signals SIGINT and SIGTERM; on Windows the console's control
// events (Ctrl-C, Ctrl-Break, the console closed, log off, shut down), which
// is also what Wine makes of a SIGINT sent to a Windows program (a SIGTERM
// ends such a program there without any handler). Includes no system header.
#pragma once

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

}  // namespace crateclashers::platform
