// The ports the load tool starts a host on: outside the kernel's range for
// outgoing connections, and free as the host binds them, so that a socket on
// another loopback address or a UDP socket on the discovery port makes the
// tool choose others.
#include <gtest/gtest.h>

#include <string>

#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/protocol.hpp"
#include "ports.hpp"
#include "wire.hpp"

namespace crateclashers::bench {
namespace {

using platform::SocketKind;

// A socket of kind bound to address:port, listening when TCP; holds nothing
// when the port could not be had.
OwnedSocket occupy(SocketKind kind, const char *address, int port) {
    OwnedSocket s(platform::socket_open(kind));
    platform::Ipv4 local{0, static_cast<std::uint16_t>(port)};
    const char *failure = nullptr;
    if (!s || !platform::ipv4_resolve(address, &local.address, &failure) ||
        !platform::socket_bind(s.get(), local) ||
        (kind == SocketKind::kTcp && !platform::socket_listen(s.get())))
        return OwnedSocket();
    return s;
}

bool outside(const PortRange &range, int port) {
    return port < range.low || port > range.high;
}

TEST(LoadPorts, ParsesTheKernelsRangeAndFallsBackOnAnythingElse) {
    const struct {
        const char *text;
        int low, high;
    } cases[] = {
        {"32768\t60999\n", 32768, 60999},  {"1024 65535", 1024, 65535},
        {"40000   40000\n", 40000, 40000}, {"", 32768, 60999},
        {"32768", 32768, 60999},           {"60999 32768", 32768, 60999},
        {"0 1000", 32768, 60999},          {"1024 70000", 32768, 60999},
        {"low high", 32768, 60999},
    };
    for (const auto &c : cases) {
        const PortRange range = parse_port_range(c.text);
        EXPECT_EQ(range.low, c.low) << "text: " << c.text;
        EXPECT_EQ(range.high, c.high) << "text: " << c.text;
    }
}

TEST(LoadPorts, ChoosesPortsOutsideTheOutgoingRange) {
    const PortRange machine = outgoing_port_range();
    const struct {
        PortRange outgoing;
        bool found;
    } cases[] = {
        {machine, true},        {{1024, 65000}, true},   // only the top is left
        {{2000, 65535}, true},                           // only the bottom is left
        {{1024, 65535}, false}, {{1025, 65535}, false},  // one port: no pair
    };
    for (const auto &c : cases) {
        for (unsigned seed : {0u, 12345u, 4000000000u}) {
            const HostPorts ports = choose_host_ports(c.outgoing, seed);
            const std::string row = std::to_string(c.outgoing.low) + "-" +
                                    std::to_string(c.outgoing.high) + " seed " +
                                    std::to_string(seed);
            if (!c.found) {
                EXPECT_EQ(ports.port, 0) << row;
                continue;
            }
            ASSERT_NE(ports.port, 0) << row;
            for (const int port : {ports.port, ports.port + 1, ports.discovery}) {
                EXPECT_TRUE(outside(c.outgoing, port)) << row << ": " << port;
                EXPECT_GE(port, 1024) << row;
                EXPECT_LE(port, 65535) << row;
                EXPECT_NE(port, kDefaultPort) << row;
                EXPECT_NE(port, kDefaultPort + 1) << row;
                EXPECT_NE(port, kDefaultDiscoveryPort) << row;
            }
            EXPECT_NE(ports.discovery, ports.port) << row;
            EXPECT_NE(ports.discovery, ports.port + 1) << row;
        }
    }
}

// Each of the host's three ports taken on a loopback address other than the
// tool's own: the host binds every address, so the port is not free and the
// choice moves on.
TEST(LoadPorts, APortTakenOnAnyAddressIsPassedOver) {
    const PortRange outgoing = outgoing_port_range();
    const struct {
        const char *taken;
        SocketKind kind;
        const char *address;
    } cases[] = {
        {"request port", SocketKind::kTcp, "127.0.0.2"},
        {"notification port", SocketKind::kTcp, "127.0.0.3"},
        {"discovery port", SocketKind::kUdp, "127.0.0.2"},
        {"request port", SocketKind::kTcp, "127.0.0.1"},
    };
    unsigned seed = 777;
    for (const auto &c : cases) {
        // A parallel test may take a port between the choice and the bind
        // here: then another seed is tried.
        const auto pick = [&c](const HostPorts &ports) {
            return c.kind == SocketKind::kUdp                     ? ports.discovery
                   : std::string(c.taken) == "request port" ? ports.port
                                                            : ports.port + 1;
        };
        HostPorts ports;
        OwnedSocket holder;
        for (int attempt = 0; attempt < 10 && !holder; ++attempt) {
            ports = choose_host_ports(outgoing, ++seed);
            ASSERT_NE(ports.port, 0) << c.taken;
            holder = occupy(c.kind, c.address, pick(ports));
        }
        ASSERT_TRUE(holder) << c.taken;
        EXPECT_FALSE(host_ports_free(ports)) << c.taken << " on " << c.address;
        const HostPorts other = choose_host_ports(outgoing, seed);
        EXPECT_NE(pick(other), pick(ports)) << c.taken << " on " << c.address;
        EXPECT_TRUE(host_ports_free(other)) << c.taken << " on " << c.address;
        holder.reset();
    }
}

}  // namespace
}  // namespace crateclashers::bench
