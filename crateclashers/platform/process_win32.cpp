// Stop requests on Windows: the console's control events, taken by a handler
// that the system runs in a thread of its own.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <atomic>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

char **utf8_arguments(int argc, char **argv) {
    // Converted once; kept for the rest of the process.
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    if (!pointers.empty())
        return pointers.data();
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return argv;
    if (count == argc) {
        try {
            for (int i = 0; i < count; ++i) {
                const int bytes =
                    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
                std::string text(bytes > 0 ? static_cast<size_t>(bytes) : 1U, '\0');
                if (bytes > 0)
                    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), bytes, nullptr,
                                        nullptr);
                text.resize(text.size() - 1);  // the converted terminator
                texts.push_back(std::move(text));
            }
            for (std::string &text : texts)
                pointers.push_back(text.data());
            pointers.push_back(nullptr);
        } catch (const std::bad_alloc &) {
            texts.clear();
            pointers.clear();
        }
    }
    LocalFree(wide);
    return pointers.empty() ? argv : pointers.data();
}

void standard_streams_binary() {
    for (const int fd : {0, 1, 2})
        _setmode(fd, _O_BINARY);
}

std::wstring wide_text(const std::string &text) {
    if (text.empty())
        return std::wstring();
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// Backslashes count only before a quote, where they are doubled.
void append_command_argument(std::wstring &line, const std::wstring &argument) {
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

void *open_inheritable(const std::string &path, unsigned long access, unsigned long creation) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = CreateFileW(wide_text(path).c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

namespace {

// Ctrl-C raised by interrupt_process_group that this process may see itself.
std::atomic<int> g_raised{0};

// Takes one Ctrl-C per raise (ignoring Ctrl-C instead would be inherited by
// every child started later, which Wine then never lets take Ctrl-C back);
// any other goes on to the next handler.
BOOL WINAPI take_own_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT)
        return FALSE;
    int raised = g_raised.load();
    while (raised > 0 && !g_raised.compare_exchange_weak(raised, raised - 1)) {
    }
    return raised > 0 ? TRUE : FALSE;
}

}  // namespace

void share_console_with_children() {
    static const bool made = [] {
        if (!AllocConsole() && GetConsoleWindow() == nullptr) {
            FreeConsole();
            AllocConsole();
        }
        if (const HWND window = GetConsoleWindow())
            ShowWindow(window, SW_HIDE);
        SetConsoleCtrlHandler(take_own_interrupt, TRUE);
        return true;
    }();
    (void)made;
}

bool interrupt_process_group(unsigned long group) {
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group))
        return true;
    ++g_raised;
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, group))
        return true;
    --g_raised;
    return false;
}

}  // namespace crateclashers::platform
