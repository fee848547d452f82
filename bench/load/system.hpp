// What the load tool does differently on each system, beside the sockets of
// the platform layer: the programs it starts and ends, their processor time,
// the ports that listen, and TCP_MAXSEG. system_posix.cpp holds the POSIX
// side (fork and exec, signals, /proc), system_win32.cpp the Windows one
// (CreateProcess, console control events, GetProcessTimes, GetTcpTable).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crateclashers/platform/socket.hpp"

namespace crateclashers::bench {

// Sets TCP_MAXSEG on s before its connect; false where the system refuses.
bool set_max_segment(platform::Socket s, int bytes);

// The TCP ports that some socket of the machine (of the network namespace)
// listens on.
std::set<int> listening_ports();

// The number of this process.
unsigned current_process_id();

// Readies the process for a run: SIGPIPE ignored and the descriptor limit
// raised (POSIX), the standard streams binary and the socket library started
// (Windows).
void prepare_process();

#ifdef _WIN32
// The file of this program, to start it again as the baseline.
std::string own_program();
#endif

// A program the tool started, ended when this goes.
class Child {
  public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(false); }

    // Starts program with arguments, its standard output and error appended
    // to output (dropped when empty); false with a message on standard error.
    bool start(const std::string &program, const std::vector<std::string> &arguments,
               const std::string &output);
#ifndef _WIN32
    // Forks and runs body in the child, which then exits with status 127.
    bool start_forked(const std::function<void()> &body);
#endif
    bool started() const;
    // The exit status once it ended (-1 when a signal or a crash ended it), or
    // -2 while it runs.
    int status();
    // Ends it and reaps it: asked to stop first when ask is set (SIGTERM on
    // POSIX, Ctrl-C to its process group on Windows), killed when it does not
    // within five seconds, or at once when ask is not set.
    void stop(bool ask);
    // The processor time it has used so far, user and system, in seconds;
    // -1 when it cannot be read.
    double cpu_seconds() const;

  private:
#ifdef _WIN32
    void *handle_ = nullptr;
    unsigned long id_ = 0;
#else
    int pid_ = -1;
#endif
    int status_ = -2;
};

}  // namespace crateclashers::bench
