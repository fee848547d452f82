// Process on Windows: CreateProcessW with the standard streams given as
// inherited handles, and the process's own handle for the waits and the
// kill, so that nothing but this child can ever be reached by them.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "support/process.hpp"

namespace crateclashers::testing {

namespace {

// The exit code that a kill of this class gives, told apart from an exit.
constexpr DWORD kKilled = 0xC000013A;  // STATUS_CONTROL_C_EXIT, as a console's kill

std::wstring wide(const std::string &text) {
    if (text.empty())
        return std::wstring();
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// One argument quoted the way the C runtime's command line parser reads it
// back: backslashes count only before a quote, where they are doubled.
void append_argument(std::wstring &line, const std::wstring &argument) {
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

// A handle of the system, closed when it goes (INVALID_HANDLE_VALUE holds none).
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (h_ != nullptr)
            CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

HANDLE open_inheritable(const std::string &path, DWORD access, DWORD creation) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Shared every way: the test reads the file while the child writes it,
    // and removes it with its directory afterwards.
    return CreateFileW(wide(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, creation,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Ctrl-C raised by interrupt() that this process may see itself.
std::atomic<int> g_raised{0};

// Where the system gives a Ctrl-C to the whole console rather than to the
// child's group, this process sees it too: the handler takes one such event
// per raise. (Ignoring Ctrl-C instead would be inherited by every child
// started later, which Wine then never lets take Ctrl-C back.) Any other
// Ctrl-C goes on to the next handler.
BOOL WINAPI take_own_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT)
        return FALSE;
    int raised = g_raised.load();
    while (raised > 0 && !g_raised.compare_exchange_weak(raised, raised - 1)) {
    }
    return raised > 0 ? TRUE : FALSE;
}

// The one console that this process and all its children share, made once:
// a child in a console of its own would get a console host process of its
// own, which Wine leaves running for good when the child is killed before it
// has started, holding this process's output streams (a test runner then
// waits for them). A test runner's pipes give this process no console, and
// Wine's console without a window takes no control events: either is
// replaced by a new console, kept out of sight.
void share_a_console() {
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

// Asks the child pid, the first of its own process group, to stop as a
// console's user would: Ctrl-Break reaches that group alone and whatever the
// program did with Ctrl-C; Wine cannot raise it, but raises a Ctrl-C for the
// group alone, which the programs here take (a program started in a new
// group begins with Ctrl-C ignored).
bool interrupt(DWORD pid) {
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid))
        return true;
    ++g_raised;
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid))
        return true;
    --g_raised;
    return false;
}

}  // namespace

Process::Process(const std::string &program, const std::vector<std::string> &arguments,
                 const std::string &cwd, const std::string &out_path, const std::string &err_path) {
    share_a_console();
    // A path of the build without a drive (as the cross build writes them)
    // names the drive of this process's working directory.
    const std::wstring executable = std::filesystem::absolute(program).wstring();
    std::wstring line;
    append_argument(line, wide(program));
    for (const auto &argument : arguments)
        append_argument(line, wide(argument));

    const Handle in(open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING));
    const Handle out(open_inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS));
    const Handle err(open_inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS));
    if (in.get() == nullptr || out.get() == nullptr || err.get() == nullptr)
        throw std::runtime_error("cannot open the standard streams of " + program);

    // The child inherits these three handles and no other, whatever else of
    // this process is inheritable when another thread starts its own child.
    HANDLE inherited[] = {in.get(), out.get(), err.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        throw std::runtime_error("cannot set up the start of " + program);
    const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in.get();
    start.StartupInfo.hStdOutput = out.get();
    start.StartupInfo.hStdError = err.get();
    start.lpAttributeList = listed ? attributes : nullptr;
    PROCESS_INFORMATION started{};
    // A process group of its own, which signal() raises the stop in.
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                        (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL ok = CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                   nullptr, wide(cwd).c_str(), &start.StartupInfo, &started);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!ok)
        throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) +
                                 ")");
    CloseHandle(started.hThread);
    handle_ = started.hProcess;
    pid_ = static_cast<int>(started.dwProcessId);
}

Process::~Process() {
    if (wait(milliseconds(0)) == -2) {
        TerminateProcess(handle_, kKilled);
        WaitForSingleObject(handle_, INFINITE);
    }
    CloseHandle(handle_);
}

void Process::signal(int sig) {
    if (wait(milliseconds(0)) != -2)
        return;
    if (sig == SIGINT || sig == SIGTERM)
        interrupt(static_cast<DWORD>(pid_));
    else
        TerminateProcess(handle_, kKilled);
}

int Process::wait(milliseconds timeout) {
    if (status_ != -2)
        return status_;
    const long long ms = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD limit = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    if (WaitForSingleObject(handle_, limit) != WAIT_OBJECT_0)
        return -2;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_, &code))
        return status_ = -1;
    // An exception code (a crash) or this class's kill is no exit.
    status_ = code >= 0xC0000000 ? -1 : static_cast<int>(code);
    return status_;
}

}  // namespace crateclashers::testing

#endif  // _WIN32
