#include "ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"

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
bool bindable(int type, int port) {
    const UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    if (type == SOCK_STREAM) {
        const int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return false;
    // A TCP port that another socket listens on with SO_REUSEADDR can still
    // be bound: only the listen finds it taken.
    return type != SOCK_STREAM || listen(fd.get(), 1) == 0;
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

PortRange outgoing_port_range() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    std::stringstream text;
    text << file.rdbuf();
    return parse_port_range(text.str());
}

bool host_ports_free(const HostPorts &ports) {
    return bindable(SOCK_STREAM, ports.port) && bindable(SOCK_STREAM, ports.port + 1) &&
           bindable(SOCK_DGRAM, ports.discovery);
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
