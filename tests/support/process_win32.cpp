// Process on Windows: CreateProcessW with the standard streams given as
// inherited handles, and the process's own handle for the waits and the
// kill, so that nothing but this child can ever be reached by them.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <csignal>
#include <filesystem>
#include <memory>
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

// The handle the child takes as a standard stream: the pipe's end, or the
// file at the path, opened into opened.
HANDLE stream_of(const Output &output, std::unique_ptr<Handle> &opened) {
    if (output.pipe != nullptr)
        return reinterpret_cast<HANDLE>(output.pipe->writer());
    opened = std::make_unique<Handle>(open_inheritable(output.path, GENERIC_WRITE, CREATE_ALWAYS));
    return opened->get();
}

}  // namespace

Pipe::Pipe() {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    // Only the writing end is inheritable: a child holding the reading end
    // would keep the pipe from ever seeming closed.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&reader, &writer, &inherit, 0))
        throw std::runtime_error("cannot make a pipe");
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    reader_ = reinterpret_cast<std::intptr_t>(reader);
    writer_ = reinterpret_cast<std::intptr_t>(writer);
}

Pipe::~Pipe() {
    CloseHandle(reinterpret_cast<HANDLE>(reader_));
    CloseHandle(reinterpret_cast<HANDLE>(writer_));
}

bool Pipe::read(std::string &text, milliseconds timeout) {
    // An anonymous pipe cannot be waited on: it is looked at until the
    // deadline, and read only for what it holds, so the read never waits.
    const HANDLE reader = reinterpret_cast<HANDLE>(reader_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &waiting, nullptr))
            return false;
        if (waiting > 0) {
            char buffer[65536];
            DWORD got = 0;
            const DWORD asked = waiting < sizeof buffer ? waiting : sizeof buffer;
            if (!ReadFile(reader, buffer, asked, &got, nullptr) || got == 0)
                return false;
            text.append(buffer, got);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Sleep(5);
    }
}

Process::Process(const std::string &program, const std::vector<std::string> &arguments,
                 const std::string &cwd, const Output &out_stream, const Output &err_stream) {
    platform::share_console_with_children();
    // A path of the build without a drive (as the cross build writes them)
    // names the drive of this process's working directory.
    const std::wstring executable = std::filesystem::absolute(program).wstring();
    std::wstring line;
    platform::append_command_argument(line, platform::wide_text(program));
    for (const auto &argument : arguments)
        platform::append_command_argument(line, platform::wide_text(argument));

    const Handle in(open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING));
    std::unique_ptr<Handle> out_file;
    std::unique_ptr<Handle> err_file;
    const HANDLE out = stream_of(out_stream, out_file);
    const HANDLE err = stream_of(err_stream, err_file);
    if (in.get() == nullptr || out == nullptr || err == nullptr)
        throw std::runtime_error("cannot open the standard streams of " + program);

    // The child inherits these three handles and no other, whatever else of
    // this process is inheritable when another thread starts its own child.
    // (One handle for both streams is listed once.)
    HANDLE inherited[] = {in.get(), out, err};
    const DWORD listed_count = out == err ? 2 : 3;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        throw std::runtime_error("cannot set up the start of " + program);
    const bool listed =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  listed_count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in.get();
    start.StartupInfo.hStdOutput = out;
    start.StartupInfo.hStdError = err;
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
