// Command line of crateclashers-host.
#pragma once

#include <cstddef>
#include <string>

#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers {

// Largest map file that POST map sends unless --max-map-bytes says otherwise:
// the reply holds the file escaped, so one request costs a few times this.
inline constexpr size_t kMaxMapBytes = 1024 * 1024;

struct HostOptions {
    int port = kDefaultPort;                     // requests; notifications on port + 1
    int discovery_port = kDefaultDiscoveryPort;  // UDP discovery
    std::string maps = "map";
    size_t max_map_bytes = kMaxMapBytes;  // larger maps get the error reply
    bool log = false;                     // start the error log
    std::string log_path;                 // empty: the log's own time-stamped name
    ServerLimits limits;                  // clients per address and in all, log lines per peer
    std::string name;                     // the server's name in discovery; empty: the library's
    int max_players = 0;                  // 0: no maximum but the client caps
    bool quiet = false;                   // no progress lines
    bool help = false;
};

// The text of --help.
std::string host_usage();

// Fills options from argv. Returns the empty text on success, else the
// reason (one line, without the program name or a newline).
std::string parse_host_options(int argc, char **argv, HostOptions &options);

}  // namespace crateclashers
