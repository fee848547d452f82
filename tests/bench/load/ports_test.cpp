// The ports the load tool starts a host on: outside the kernel's range for
// outgoing connections, and free as the host binds them, so that a socket on
// another loopback address or a UDP socket on the discovery port makes the
// tool choose others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"
#include "ports.hpp"

namespace crateclashers::bench {
namespace {

// A socket of type bound to address:port, listening when TCP; holds nothing
// when the port could not be had.
UniqueFd occupy(int type, const char *address, int port) {
    UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(fd.get(), 1) != 0))
        return UniqueFd();
    return fd;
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
        int type;
        const char *address;
    } cases[] = {
        {"request port", SOCK_STREAM, "127.0.0.2"},
        {"notification port", SOCK_STREAM, "127.0.0.3"},
        {"discovery port", SOCK_DGRAM, "127.0.0.2"},
        {"request port", SOCK_STREAM, "127.0.0.1"},
    };
    unsigned seed = 777;
    for (const auto &c : cases) {
        // A parallel test may take a port between the choice and the bind
        // here: then another seed is tried.
        const auto pick = [&c](const HostPorts &ports) {
            return c.type == SOCK_DGRAM                     ? ports.discovery
                   : std::string(c.taken) == "request port" ? ports.port
                                                            : ports.port + 1;
        };
        HostPorts ports;
        UniqueFd holder;
        for (int attempt = 0; attempt < 10 && !holder; ++attempt) {
            ports = choose_host_ports(outgoing, ++seed);
            ASSERT_NE(ports.port, 0) << c.taken;
            holder = occupy(c.type, c.address, pick(ports));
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
