// The host of the rounds' checks: counts its starts in $LOAD_ROUNDS_DIR/starts
// and keeps the arguments of each as a line of $LOAD_ROUNDS_DIR/arguments;
// the starts listed in $LOAD_ROUNDS_FAIL (numbers from 1, space separated)
// exit at once with status 3, the others run the real host on the sample maps
// (POSIX: in its place; Windows: as a child it waits for, which ends with it
// and to which it passes the tool's Ctrl-C).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <atomic>
#else
#include <unistd.h>
#endif

#ifdef _WIN32
namespace {

// The host's number; 0 until it runs.
std::atomic<DWORD> g_host{0};

// The tool's stop request (Ctrl-C or Ctrl-Break to this program's group)
// goes on to the host, in a group of its own, as a Ctrl-C for that group;
// every Ctrl-C this program sees is taken, its own raise included where the
// system gives it to the whole console.
BOOL WINAPI pass_on(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    static std::atomic<bool> passed{false};
    if (const DWORD host = g_host.load(); host != 0 && !passed.exchange(true))
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, host);
    return TRUE;
}

}  // namespace
#endif

int main(int argc, char **argv) {
    const char *dir = getenv("LOAD_ROUNDS_DIR");
    const char *fail = getenv("LOAD_ROUNDS_FAIL");
    if (dir == nullptr)
        return 126;
    const std::string starts_path = std::string(dir) + "/starts";
    int n = 0;
    std::ifstream(starts_path) >> n;
    ++n;
    std::ofstream(starts_path, std::ios::trunc) << n << '\n';
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    std::ofstream(std::string(dir) + "/arguments", std::ios::app) << line << '\n';

    std::istringstream failing(fail != nullptr ? fail : "");
    for (int start; failing >> start;) {
        if (start == n)
            return 3;
    }

#ifdef _WIN32
    // The arguments are the tool's plain words; the two paths are quoted.
    std::string command = "\"" CRATECLASHERS_HOST_PROGRAM "\" " + line +
                          " --maps \"" CRATECLASHERS_MAPS "\"";
    // A job that ends the host when this process goes, killed or not.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION host{};
    // Started in a new group, this program begins with Ctrl-C ignored.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(pass_on, TRUE);
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &start,
                        &host))
        return 127;
    if (job != nullptr)
        AssignProcessToJobObject(job, host.hProcess);
    g_host = host.dwProcessId;
    ResumeThread(host.hThread);
    CloseHandle(host.hThread);
    WaitForSingleObject(host.hProcess, INFINITE);
    DWORD code = 127;
    GetExitCodeProcess(host.hProcess, &code);
    return static_cast<int>(code);
#else
    std::vector<std::string> arguments(argv + 1, argv + argc);
    arguments.insert(arguments.end(), {"--maps", CRATECLASHERS_MAPS});
    std::vector<char *> pointers{const_cast<char *>(CRATECLASHERS_HOST_PROGRAM)};
    for (auto &argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execv(CRATECLASHERS_HOST_PROGRAM, pointers.data());
    perror("execv");
    return 127;
#endif
}
