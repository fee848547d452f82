// IPv4 addresses of servers and of the local end, as texts and as address
// records of this library's own (no system header, the same on every system).
#pragma once

#include <cstdint>
#include <string>

#include "crateclashers/client/status.hpp"

namespace crateclashers::client {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Fills endpoint with host (a dotted address or a name, IPv4 only) and port.
// An empty host is the wildcard address. Error kind kConnect when the name is
// not found.
Error resolve_ipv4(const std::string &host, int port, Ipv4Endpoint &endpoint);

// The dotted address of endpoint, without the port.
std::string address_text(const Ipv4Endpoint &endpoint);

}  // namespace crateclashers::client
