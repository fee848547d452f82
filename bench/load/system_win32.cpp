// The load tool's system side on Windows: CreateProcess in a process group of
// the child's own on the console this process shares with its children,
// stopped by a console control event (under Wine a SIGTERM would end the host
// without running any handler), GetProcessTimes, GetTcpTable.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, whose types they use.
#include <iphlpapi.h>
#include <tcpmib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "crateclashers/platform/process.hpp"
#include "ports.hpp"
#include "system.hpp"

// Windows's number of the option (ws2ipdef.h), missing from mingw-w64's headers.
#ifndef TCP_MAXSEG
#define TCP_MAXSEG 4
#endif

namespace crateclashers::bench {

namespace {

// The exit code of a kill by this tool, told apart from an exit.
constexpr DWORD kKilled = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The job that every child of the tool is put in, made once: it ends them
// when the tool goes, however it goes (the baseline takes no Ctrl-C).
HANDLE children_job() {
    static const HANDLE job = [] {
        const HANDLE made = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made != nullptr)
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
        return made;
    }();
    return job;
}

}  // namespace

bool set_max_segment(platform::Socket s, int bytes) {
    return setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, reinterpret_cast<const char *>(&bytes),
                      sizeof bytes) == 0;
}

std::set<int> listening_ports() {
    std::set<int> ports;
    std::vector<unsigned char> buffer(64 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        auto *table = reinterpret_cast<MIB_TCPTABLE *>(buffer.data());
        const DWORD result = GetTcpTable(table, &size, FALSE);
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(size + 4096);
            continue;
        }
        if (result != NO_ERROR)
            break;
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            if (table->table[i].dwState == MIB_TCP_STATE_LISTEN)
                ports.insert(ntohs(static_cast<u_short>(table->table[i].dwLocalPort)));
        }
        break;
    }
    return ports;
}

// The system's default dynamic range (netsh, which would show a changed one,
// is not there under Wine).
PortRange outgoing_port_range() {
    return PortRange{49152, 65535};
}

unsigned current_process_id() {
    return static_cast<unsigned>(GetCurrentProcessId());
}

void prepare_process() {
    platform::standard_streams_binary();
    platform::socket_library_start();
}

std::string own_program() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    const int length = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(n), nullptr, 0,
                                           nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(n), text.data(), length, nullptr,
                        nullptr);
    return text;
}

bool Child::start(const std::string &program, const std::vector<std::string> &arguments,
                  const std::string &output) {
    stop(false);
    platform::share_console_with_children();
    std::error_code error;
    const std::wstring executable =
        std::filesystem::absolute(platform::wide_text(program), error).wstring();
    std::wstring line;
    platform::append_command_argument(line, platform::wide_text(program));
    for (const auto &argument : arguments)
        platform::append_command_argument(line, platform::wide_text(argument));

    const HANDLE in = platform::open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out =
        output.empty() ? platform::open_inheritable("NUL", GENERIC_WRITE, OPEN_EXISTING)
                       : platform::open_inheritable(output, FILE_APPEND_DATA, OPEN_ALWAYS);
    bool ok = in != nullptr && out != nullptr;
    if (ok) {
        // The child inherits these handles and no other.
        HANDLE inherited[] = {in, out};
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> storage(size);
        auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        const bool listed =
            InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr);
        STARTUPINFOEXW start{};
        start.StartupInfo.cb = sizeof start;
        start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        start.StartupInfo.hStdInput = in;
        start.StartupInfo.hStdOutput = out;
        start.StartupInfo.hStdError = out;
        start.lpAttributeList = listed ? attributes : nullptr;
        PROCESS_INFORMATION child{};
        // A process group of its own, which stop() raises Ctrl-C in.
        const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                            CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
        ok = CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                            nullptr, &start.StartupInfo, &child) != 0;
        const DWORD failure = GetLastError();
        if (listed)
            DeleteProcThreadAttributeList(attributes);
        if (ok) {
            // In the job before it runs, so that nothing it starts escapes it.
            if (const HANDLE job = children_job())
                AssignProcessToJobObject(job, child.hProcess);
            ResumeThread(child.hThread);
            CloseHandle(child.hThread);
            handle_ = child.hProcess;
            id_ = child.dwProcessId;
            status_ = -2;
        } else {
            fprintf(stderr, "crateclashers-bench: cannot start %s (error %lu)\n", program.c_str(),
                    static_cast<unsigned long>(failure));
        }
    } else {
        fprintf(stderr, "crateclashers-bench: cannot open the output of %s\n", program.c_str());
    }
    if (in != nullptr)
        CloseHandle(in);
    if (out != nullptr)
        CloseHandle(out);
    return ok;
}

bool Child::started() const {
    return handle_ != nullptr;
}

int Child::status() {
    if (handle_ == nullptr || status_ != -2)
        return status_;
    if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0)
        return -2;
    DWORD code = 0;
    // An exception code (a crash) or a kill is no exit.
    status_ =
        !GetExitCodeProcess(handle_, &code) || code >= 0xC0000000 ? -1 : static_cast<int>(code);
    return status_;
}

void Child::stop(bool ask) {
    if (handle_ == nullptr)
        return;
    if (status() == -2) {
        if (ask)
            platform::interrupt_process_group(id_);
        if (!ask || WaitForSingleObject(handle_, 5000) != WAIT_OBJECT_0) {
            TerminateProcess(handle_, kKilled);
            WaitForSingleObject(handle_, INFINITE);
        }
    }
    CloseHandle(handle_);
    handle_ = nullptr;
    id_ = 0;
    status_ = -2;
}

double Child::cpu_seconds() const {
    FILETIME created, exited, kernel, user;
    if (handle_ == nullptr || !GetProcessTimes(handle_, &created, &exited, &kernel, &user))
        return -1;
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // In units of 100 ns.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

}  // namespace crateclashers::bench

#endif  // _WIN32
