// The ports the load tool gives a host it starts: outside the range from
// which the kernel takes the local ports of outgoing connections (the tool's
// own clients and any other program's), and free as the host binds them, on
// every address.
#pragma once

#include <string>

namespace crateclashers::bench {

// The system's range for outgoing connections, both ends included.
struct PortRange {
    int low = 32768;
    int high = 60999;
};

// The range from the text of /proc/sys/net/ipv4/ip_local_port_range
// ("low high"); the kernel's default range when the text is no such pair.
PortRange parse_port_range(const std::string &text);

// The range of this machine: read from /proc on Linux; on Windows the
// system's default dynamic range, 49152 to 65535.
PortRange outgoing_port_range();

// The host's ports: requests on TCP port, notifications on TCP port + 1,
// discovery on UDP discovery.
struct HostPorts {
    int port = 0;
    int discovery = 0;
};

// True when the host could bind all three now: TCP port and port + 1 with
// SO_REUSEADDR and listening, UDP discovery, each on every address (a socket
// on 127.0.0.2 alone takes the port from the host too).
bool host_ports_free(const HostPorts &ports);

// Ports outside outgoing (and off the protocol's default ports) that
// host_ports_free found free; the candidates are tried from a place that
// seed picks. {0, 0} when none was found.
HostPorts choose_host_ports(const PortRange &outgoing, unsigned seed);

}  // namespace crateclashers::bench
