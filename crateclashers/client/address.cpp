/*
 * Turns a host and port into an Ipv4Endpoint, and an endpoint's address back into text, through
 * the platform layer.
 */
#include "crateclashers/client/address.hpp"

#include "crateclashers/platform/socket.hpp"

namespace crateclashers::client {

Error resolve_ipv4(const std::string &host, int port, Ipv4Endpoint &endpoint) {
    endpoint = Ipv4Endpoint{platform::kAnyAddress, static_cast<std::uint16_t>(port)};
    if (host.empty())
        return {};
    const char *failure = "";
    if (!platform::ipv4_resolve(host.c_str(), &endpoint.address, &failure))
        return make_error(ErrorKind::kConnect, "unknown host '" + host + "': " + failure);
    return {};
}

std::string address_text(const Ipv4Endpoint &endpoint) {
    char text[16];
    return platform::ipv4_text(endpoint.address, text);
}

}  // namespace crateclashers::client
