// Process on Windows: CreateProcessW with the standard streams given as
// inherited handles, and the process's own handle for the waits and the
// kill, so that nothing but this child can ever be reached by them.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "crateclashers/platform/process.hpp"
#include "support/process.hpp"

namespace crateclashers::testing {

namespace {

// The exit code that a kill of this class gives, told apart from an exit.
constexpr DWORD kKilled = 0xC000013A;  // STATUS_CONTROL_C_EXIT, as a console's kill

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

using platform::open_inheritable;

}  // namespace

Process::Process(const std::string &program, const std::vector<std::string> &arguments,
                 const std::string &cwd, const std::string &out_path, const std::string &err_path) {
    platform::share_console_with_children();
    // A path of the build without a drive (as the cross build writes them)
    // names the drive of this process's working directory.
    const std::wstring executable = std::filesystem::absolute(program).wstring();
    std::wstring line;
    platform::append_command_argument(line, platform::wide_text(program));
    for (const auto &argument : arguments)
        platform::append_command_argument(line, platform::wide_text(argument));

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
    const BOOL ok =
        CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       platform::wide_text(cwd).c_str(), &start.StartupInfo, &started);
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
        platform::interrupt_process_group(static_cast<DWORD>(pid_));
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
