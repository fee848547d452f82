// Command line of crateclashers-host.
#pragma once

#include <string>

namespace crateclashers {

struct HostOptions {
    int port = 18642;            // requests; notifications on port + 1
    int discovery_port = 18624;  // UDP discovery
    std::string maps = "map";
    bool log = false;      // start the error log
    std::string log_path;  // empty: the log's own time-stamped name
    bool help = false;
};

extern const char kHostUsage[];

// Fills options from argv. Returns the empty text on success, else the
// reason (one line, without the program name or a newline).
std::string parse_host_options(int argc, char **argv, HostOptions &options);

}  // namespace crateclashers
