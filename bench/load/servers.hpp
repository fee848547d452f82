// The two servers the load tool measures, each in a child process of its
// own on free ports of 127.0.0.1: the host program, and the baseline, a
// minimal blocking server with one thread per connection.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace crateclashers::bench {

// A child process serving requests on port and notifications on port + 1.
class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess() { stop(); }

    // Runs host_binary with --port P --discovery-port D on free ports, its
    // output sent to output_path (or dropped when empty), and waits until both
    // ports listen. Retries on a port collision; false with a message on
    // standard error when it cannot be started.
    bool start_host(const std::string &host_binary, const std::string &output_path);
    // Forks the baseline server, which answers each read with one write of
    // reply, and waits until it listens.
    bool start_baseline(const std::string &reply);
    // Ends the child with SIGTERM (SIGKILL if it lingers) and reaps it.
    void stop();
    int port() const { return port_; }

  private:
    // Forks child with a free port P (P + 1 free too) and waits until the
    // child listens on both; a child that exits with status 1 found a port
    // taken, and is tried again on others.
    bool launch(const std::string &name, const std::function<void(int)> &child);

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace crateclashers::bench
