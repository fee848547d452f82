// Helpers of the end-to-end tests of the tools: programs started and ended by
// the test (support/process.hpp), and a host server on free ports of
// 127.0.0.1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/process.hpp"

namespace crateclashers::testing {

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
