#include "ports.hpp"

#include <sstream>
#include <vector>

#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/protocol.hpp"
#include "wire.hpp"

namespace crateclashers::bench {

namespace {

// Below it lie the ports that only a privileged program may bind.
constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;
// Candidates probed per choice: enough to pass a crowded stretch, few enough
// that a machine with no free port answers at once.
constexpr int kProbes = 200;

bool outside(const PortRange &range, int port) {
    return port < range.low || port > range.high;
}

bool is_default_port(int port) {
    return port == kDefaultPort || port == kDefaultPort + 1 || port == kDefaultDiscoveryPort;
}

// Binds port on every address as the host's endpoints do; the socket is
// closed again when the result goes.
bool bindable(platform::SocketKind kind, int port) {
    const OwnedSocket s(platform::socket_open(kind));
    if (!s)
        return false;
    const bool tcp = kind == platform::SocketKind::kTcp;
    if (tcp)
        platform::socket_reuse_address(s.get());
    if (!platform::socket_bind(
            s.get(), platform::Ipv4{platform::kAnyAddress, static_cast<std::uint16_t>(port)}))
        return false;
    // A TCP port that another socket listens on with SO_REUSEADDR can still
    // be bound: only the listen finds it taken.
    return !tcp || platform::socket_listen(s.get());
}

// The ports P of width consecutive ports all outside outgoing and off the
// default ports, in increasing order.
std::vector<int> candidates(const PortRange &outgoing, int width) {
    std::vector<int> ports;
    for (int port = kLowestPort; port + width - 1 <= kHighestPort; ++port) {
        bool usable = true;
        for (int k = 0; k < width; ++k)
            usable = usable && outside(outgoing, port + k) && !is_default_port(port + k);
        if (usable)
            ports.push_back(port);
    }
    return ports;
}

}  // namespace

PortRange parse_port_range(const std::string &text) {
    std::istringstream fields(text);
    PortRange range;
    if (fields >> range.low >> range.high && range.low >= 1 && range.low <= range.high &&
        range.high <= kHighestPort)
        return range;
    return PortRange{};
}

bool host_ports_free(const HostPorts &ports) {
    using platform::SocketKind;
    return bindable(SocketKind::kTcp, ports.port) && bindable(SocketKind::kTcp, ports.port + 1) &&
           bindable(SocketKind::kUdp, ports.discovery);
}

HostPorts choose_host_ports(const PortRange &outgoing, unsigned seed) {
    const std::vector<int> pairs = candidates(outgoing, 2);
    const std::vector<int> singles = candidates(outgoing, 1);
    if (pairs.empty() || singles.size() < 3)
        return {};
    for (unsigned probe = 0; probe < kProbes; ++probe) {
        HostPorts ports;
        ports.port = pairs[(seed + probe) % pairs.size()];
        // The discovery port from elsewhere in the list, never P or P + 1.
        size_t d = (seed / 2 + probe * 7919u + singles.size() / 2) % singles.size();
        while (singles[d] == ports.port || singles[d] == ports.port + 1)
            d = (d + 1) % singles.size();
        ports.discovery = singles[d];
        if (host_ports_free(ports))
            return ports;
    }
    return {};
}

}  // namespace crateclashers::bench
