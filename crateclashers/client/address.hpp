// IPv4 addresses of servers and of the local end, as texts and as socket
// addresses.
#pragma once

#include <netinet/in.h>

#include <string>

#include "crateclashers/client/status.hpp"

namespace crateclashers::client {

// Fills address with host (a dotted address or a name, IPv4 only) and port.
// An empty host is the wildcard address. Error kind kConnect when the name is
// not found.
Error resolve_ipv4(const std::string &host, int port, sockaddr_in &address);

// The dotted address of address, without the port.
std::string address_text(const sockaddr_in &address);

}  // namespace crateclashers::client
