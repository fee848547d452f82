#include "support/tools_process.hpp"

#include <chrono>
#include <memory>

#include "support/net_peer.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

RunningHost::RunningHost(const std::string &host, const std::string &maps,
                         const std::vector<std::string> &extra) {
    // A port probed free may be taken before the host binds it: the host then
    // ends with status 1 and is started again on other ports.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        port_ = free_tcp_port_pair();
        discovery_port_ = free_udp_port();
        if (port_ <= 0 || discovery_port_ <= 0)
            continue;
        std::vector<std::string> arguments{"--port",           std::to_string(port_),
                                           "--discovery-port", std::to_string(discovery_port_),
                                           "--maps",           maps};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Process>(host, arguments, files_.path(), files_.path() + "/out",
                                             files_.path() + "/err");
        const auto deadline = Clock::now() + milliseconds(60000);
        while (Clock::now() < deadline) {
            if (out().find('\n') != std::string::npos) {
                started_ = true;
                break;
            }
            if (process_->wait(milliseconds(10)) != -2)
                break;
        }
    }
}

}  // namespace crateclashers::testing
