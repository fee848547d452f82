// Finding servers: the probes go to one or more UDP addresses, and every
// server that answers is one found. A server that knows the details probe
// tells its request port, name, players and more; one that knows only the
// plain probe answers with the announcement, which carries no TCP port: the
// game then knows its own request port.
#pragma once

#include <chrono>
#include <string>
#include <utility>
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
    bool details = true;        // the details probe too, before the plain one
};

// A server that answered.
struct FoundServer {
    std::string address;  // dotted IPv4 address of the answer's sender
    int discovery_port;   // the UDP port it answered from (not the TCP port)
    // True when the server told its details; the fields below are then its.
    bool detailed = false;
    int port = 0;  // its TCP request port; notifications on port + 1
    std::string name{};
    int players = 0;      // registered now
    int max_players = 0;  // the most it takes at once
    int version = 0;      // of the protocol
    // What the host adds (map, game mode), in order: strings as they are,
    // numbers as written, booleans as true or false.
    std::vector<std::pair<std::string, std::string>> extras{};
};

// Sends the details probe (unless options.details is false) and the plain
// probe to every target and gathers the servers that answer until the
// timeout or the count, each sender once, in the order of their first
// answers; a server's details, when it tells them, complete its entry.
// Success also when none answered.
Error discover(const DiscoverOptions &options, std::vector<FoundServer> &servers);

}  // namespace crateclashers::client
