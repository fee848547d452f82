// Helpers of the end-to-end tests of the tools: programs started and ended by
// their pid, free ports on 127.0.0.1 and a host server on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.hpp"

namespace crateclashers::testing {

using std::chrono::milliseconds;

// A program started by the test, with its standard output and error sent to
// files. On destruction a program still running is killed by its pid and
// reaped; nothing else is ever signalled.
class Process {
  public:
    Process(const std::string &program, const std::vector<std::string> &arguments,
            const std::string &cwd, const std::string &out_path, const std::string &err_path);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Sends sig to this process while it has not been reaped.
    void signal(int sig);
    // Waits at most timeout for the end: the exit status, -1 when it ended
    // by a signal, -2 when it still runs.
    int wait(milliseconds timeout);
    bool running() { return wait(milliseconds(0)) == -2; }

  private:
    pid_t pid_ = -1;
    int status_ = -2;
};

// Runs a program to its end, killed after timeout (status -2 then).
ChildResult run_program(const std::string &program, const std::vector<std::string> &arguments,
                        milliseconds timeout = milliseconds(20000));

// The host program (path host) started on free ports with maps as its map
// directory and extra arguments; start-up is retried on fresh ports when a
// port was taken in between.
class RunningHost {
  public:
    RunningHost(const std::string &host, const std::string &maps,
                const std::vector<std::string> &extra = {});
    RunningHost(const RunningHost &) = delete;
    RunningHost &operator=(const RunningHost &) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    int discovery_port() const { return discovery_port_; }
    Process &process() { return *process_; }
    std::string out() const { return read_file(files_.path() + "/out"); }
    std::string err() const { return read_file(files_.path() + "/err"); }
    // The working directory of the host.
    const std::string &cwd() const { return files_.path(); }

  private:
    TempDir files_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
    int discovery_port_ = 0;
    bool started_ = false;
};

}  // namespace crateclashers::testing
