// The two servers the load tool measures, each in a child process of its
// own on free ports (see ports.hpp): the host program, and the baseline, a
// minimal blocking server with one thread per connection on 127.0.0.1.
#pragma once

#include <functional>
#include <string>

#include "ports.hpp"
#include "system.hpp"

namespace crateclashers::bench {

// A child process serving requests on port and notifications on port + 1.
class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess() { stop(); }

    // Runs host_binary with --port P --discovery-port D on ports that
    // choose_host_ports gives, its output sent to output_path (or dropped
    // when empty), and waits until both TCP ports listen. Retries on a port
    // taken meanwhile; false with a message on standard error when it cannot
    // be started.
    bool start_host(const std::string &host_binary, const std::string &output_path);
    // Starts the baseline server, which answers each read with one write of
    // reply, and waits until it listens: forked on POSIX, this program again
    // (with --serve-baseline) on Windows.
    bool start_baseline(const std::string &reply);
    // Ends the child, asking the host first (SIGTERM; Ctrl-C on Windows) and
    // killing it if it lingers, and reaps it.
    void stop();
    int port() const { return ports_.port; }
    // The discovery port given to the host (the baseline takes none).
    int discovery_port() const { return ports_.discovery; }
    // The processor time the child has used so far, user and system, in
    // seconds (/proc/<pid>/stat; GetProcessTimes on Windows); -1 when it
    // cannot be read.
    double cpu_seconds() const { return child_.cpu_seconds(); }

  private:
    // Starts the child (start gives it its ports) on free ports and waits
    // until it listens on P and P + 1; a child that exits with status 1
    // found a port taken, and is tried again on others.
    bool launch(const std::string &name, const std::function<bool(const HostPorts &)> &start);

    Child child_;
    bool ask_stop_ = false;  // the host takes a stop request; the baseline is killed
    HostPorts ports_;
};

// The baseline's process itself: serves on 127.0.0.1:port and port + 1
// until it is ended; exits with status 1 when a port is taken.
[[noreturn]] void run_baseline(int port, const std::string &reply);

}  // namespace crateclashers::bench
