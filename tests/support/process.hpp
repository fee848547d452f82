// A program started by a test and ended by it: fork and exec on POSIX,
// CreateProcess on Windows. Nothing but the child that a Process started is
// ever signalled or ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace crateclashers::testing {

using std::chrono::milliseconds;

// A pipe that a started program writes as its standard output or error, and
// that the test reads when it chooses, or never (a terminal nobody looks at):
// an anonymous pipe of the system's default size. Throws when none is made.
class Pipe {
  public:
    Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe();
    // Appends to text what the pipe holds, waiting at most timeout for a
    // first byte: false when none came (or every writer has closed it).
    bool read(std::string &text, milliseconds timeout);
    // The end that a program writes: a descriptor on POSIX, a HANDLE on
    // Windows; this object keeps it open until it goes.
    std::intptr_t writer() const { return writer_; }

  private:
    std::intptr_t reader_ = -1;
    std::intptr_t writer_ = -1;
};

// Where a started program's standard output or error goes: a file made
// afresh at a path, or the writing end of a pipe of the test.
struct Output {
    Output(const std::string &file) : path(file) {}
    Output(const char *file) : path(file) {}
    Output(Pipe &given) : pipe(&given) {}
    std::string path;
    Pipe *pipe = nullptr;
};

// A program started by the test, in the working directory cwd, its standard
// input empty and its standard output and error sent to files that the test
// can read while it runs (or to pipes). On destruction a program still
// running is killed and reaped.
class Process {
  public:
    Process(const std::string &program, const std::vector<std::string> &arguments,
            const std::string &cwd, const Output &out, const Output &err);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    // The system's number of the process.
    int pid() const { return pid_; }
    // Sends sig to this process while it has not been reaped. On Windows,
    // where a program has no signals, SIGINT and SIGTERM are a console
    // control event for the program's own process group (Ctrl-Break, or
    // Ctrl-C under Wine), and any other ends it as a kill does.
    void signal(int sig);
    // Waits at most timeout for the end: the exit status, -1 when it ended
    // by a signal (Windows: by a crash or by a kill of this class), -2 when
    // it still runs.
    int wait(milliseconds timeout);
    bool running() { return wait(milliseconds(0)) == -2; }

  private:
    int pid_ = -1;
    int status_ = -2;
#ifdef _WIN32
    void *handle_ = nullptr;  // the process's handle, closed once reaped
#endif
};

// Runs a program to its end, killed after timeout (status -2 then).
ChildResult run_program(const std::string &program, const std::vector<std::string> &arguments,
                        milliseconds timeout = milliseconds(20000));

#ifdef _WIN32
// Windows has no fork: a test's child there is the test program started
// again for the current test alone, which learns from its environment which
// of the test's calls it plays, where its standard streams go and the folder
// it works in.
struct RerunCall {
    int call = -1;        // -1: this process is no such child
    std::string streams;  // the folder of its out.txt and err.txt
    std::string work;     // its working folder, the parent's folder of the call
};
const RerunCall &rerun_call();

// In the parent: starts the test program again for the current test to
// play call, in the working folder work, and waits at most timeout for its
// end: its exit status (-2 when it was killed at the timeout) and what it
// wrote into out.txt and err.txt of the folder streams. The program's own
// lines (GoogleTest's) go to program.out and program.err there.
ChildResult rerun_test(int call, const std::string &streams, const std::string &work,
                       milliseconds timeout = milliseconds(60000));

// In the child: standard output and error into out.txt and err.txt of its
// streams folder, what stdio held flushed first.
void rerun_streams();
#endif

}  // namespace crateclashers::testing
