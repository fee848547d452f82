// Stop requests on Windows: the console's control events, taken by a handler
// that the system runs in a thread of its own.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <initializer_list>

#include "crateclashers/platform/process.hpp"

namespace crateclashers::platform {

namespace {

// Manual-reset: set once by the first event, it stays set.
HANDLE g_stop = nullptr;

BOOL WINAPI on_control(DWORD event) {
    SetEvent(g_stop);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Close, log off and shut down: the system ends the process as soon as
    // the handler returns, so it does not return; the end of main ends the
    // process (and this thread) in order.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

bool stop_requests_catch() {
    if (g_stop == nullptr)
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr)
        return false;
    // A program started in a new process group begins with Ctrl-C ignored:
    // taken back, so that Ctrl-C stops it as it stops any other.
    SetConsoleCtrlHandler(nullptr, FALSE);
    return SetConsoleCtrlHandler(on_control, TRUE) != 0;
}

void stop_request_wait() {
    if (g_stop != nullptr)
        WaitForSingleObject(g_stop, INFINITE);
}

void standard_streams_binary() {
    for (const int fd : {0, 1, 2})
        _setmode(fd, _O_BINARY);
}

}  // namespace crateclashers::platform
