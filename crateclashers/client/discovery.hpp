// Finding servers: the probe goes to one or more UDP addresses, and every
// server that answers with the announcement is one found. The announcement
// carries no TCP port: the game knows its own request port.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "crateclashers/client/status.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers::client {

struct ProbeTarget {
    std::string address = "255.255.255.255";  // the limited broadcast, as a game sends it
    int port = kDefaultDiscoveryPort;
};

struct DiscoverOptions {
    std::vector<ProbeTarget> targets{ProbeTarget{}};  // each gets one probe
    std::chrono::milliseconds timeout{1000};          // how long answers are gathered
    size_t count = 0;           // return once this many servers answered; 0: the whole timeout
    std::string local_address;  // the probe leaves from here (empty: the system's choice)
};

// A server that answered.
struct FoundServer {
    std::string address;  // dotted IPv4 address of the answer's sender
    int discovery_port;   // the UDP port it answered from (not the TCP port)
};

// Sends the probe to every target and gathers the servers that answer until
// the timeout or the count, each sender once, in the order of the answers.
// Success also when none answered.
Error discover(const DiscoverOptions &options, std::vector<FoundServer> &servers);

}  // namespace crateclashers::client
