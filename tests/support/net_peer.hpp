// Test helpers: the plain sockets of the tests, all in one place. Every
// socket is close-on-exec, so a program that a test starts inherits none.
// One failure convention throughout: a helper that cannot give its socket
// or port returns an empty UniqueFd or -1 (errno tells why), and the caller
// asserts on it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

#include "crateclashers/util/owned.hpp"

namespace crateclashers::testing {

// Milliseconds left until deadline for a poll, 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

// A port P for which TCP ports P and P + 1 could both be bound and listened
// on, the way the server binds them, a moment ago; -1 when none was found.
// Like every port these helpers give, it lies below the system's ephemeral
// range, so no connection of any test takes it in the meantime, and it is
// none of the default ports, which some tests bind as they are.
int free_tcp_port_pair();

// A UDP port that was free a moment ago, or -1.
int free_udp_port();

// A TCP connection to 127.0.0.1:port as a plain descriptor, or -1; from the
// loopback address source when one is given (another machine to the server).
int connect_local(int port, const char *source = nullptr);

namespace net {

using crateclashers::UniqueFd;

// The address 127.0.0.1:port.
sockaddr_in loopback(int port);

// The local port a socket is bound to (host byte order), or -1.
int local_port(int fd);

// True while fd names an open descriptor.
bool is_open(int fd);

// A new socket of type (SOCK_STREAM or SOCK_DGRAM), close-on-exec.
UniqueFd open_socket(int type);

// A socket of type bound to 127.0.0.1:port (0: a port the system picks).
UniqueFd bind_loopback(int type, int port);

// A port that was free a moment ago for the given socket type, taken the
// way the endpoints take theirs, from the ports below the system's
// ephemeral range; -1 when none could be had.
int free_port(int type);

// A socket of type bound to port on every address, as the endpoints bind
// (with SO_REUSEADDR for TCP, as the TCP endpoint has); empty when the port
// is taken.
UniqueFd bind_port(int type, int port);

// A TCP connection to 127.0.0.1:port, from the loopback address source
// (127.0.0.2, ...) when one is given; empty when it cannot be made.
UniqueFd connect_loopback(int port, const char *source = nullptr);

// A UDP socket bound to 127.0.0.1 on a port the system chooses; empty on failure.
UniqueFd udp_peer();

// Sends bytes as one datagram from fd to 127.0.0.1:port; true when all went out.
bool udp_send(int fd, int port, const std::string &bytes);

// Waits up to timeout_ms for fd to become readable (an interruption does not
// end the wait early); false on a timeout.
bool readable(int fd, int timeout_ms);

// Waits up to timeout_ms for fd to become readable, then makes one recv of at
// most max bytes; nothing on timeout or error.
std::optional<std::string> recv_within(int fd, int timeout_ms, size_t max = 65536);

// Reads from fd until the peer closes or timeout_ms passes without data.
std::string read_until_closed(int fd, int timeout_ms);

// Moves this process into a network namespace of its own, where only its
// loopback is, up, and every port is free: for a child made for it (see
// run_child), since the whole process changes. As root a plain network
// namespace, otherwise one inside a user namespace of its own where the
// system allows that; false when neither can be had.
bool enter_private_network();

}  // namespace net
}  // namespace crateclashers::testing
