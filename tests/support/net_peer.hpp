// Test helpers: the plain sockets of the tests, all in one place, on the
// library's platform layer, so that the tests name no system of their own.
// A socket is held as the int number the platform layer gives it (a Windows
// SOCKET narrowed, as the library's records hold it) and is closed only
// through close_socket (a Windows socket is not a C descriptor). Every
// socket is close-on-exec, so a program that a test starts inherits none.
// One failure convention throughout: a helper that cannot give its socket
// or port returns an empty UniqueFd or -1 (errno tells why), and the caller
// asserts on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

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

// The socket types of the helpers below (the values of SOCK_STREAM and
// SOCK_DGRAM on every system the tests run on).
inline constexpr int kStream = 1;
inline constexpr int kDatagram = 2;

// Closes the socket numbered fd; nothing for -1.
void close_socket(int fd);

// A socket owned by its holder, closed when it goes; -1 holds nothing.
class UniqueSocket {
  public:
    UniqueSocket() = default;
    explicit UniqueSocket(int fd) : fd_(fd) {}
    UniqueSocket(UniqueSocket &&other) noexcept : fd_(other.release()) {}
    UniqueSocket &operator=(UniqueSocket &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueSocket(const UniqueSocket &) = delete;
    UniqueSocket &operator=(const UniqueSocket &) = delete;
    ~UniqueSocket() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the socket up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the socket held, then holds fd.
    void reset(int fd = -1) {
        close_socket(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
using UniqueFd = UniqueSocket;

// Closes fd so that its peer sees a reset rather than an end of stream.
void close_with_reset(int fd);

// Ends the sending direction of the connection fd.
bool shutdown_send(int fd);

// Sends all length bytes on fd, waiting for room; false on failure. Never
// raises SIGPIPE.
bool send_all(int fd, const void *bytes, size_t length);
inline bool send_all(int fd, const std::string &bytes) {
    return send_all(fd, bytes.data(), bytes.size());
}

// One reception of at most length bytes on fd, waiting for them: the bytes
// received, 0 at the end of the stream, -1 with errno.
long long receive(int fd, void *buffer, size_t length);

// One reception of at most length bytes on fd that never waits: as
// receive, or -1 with errno EAGAIN or EWOULDBLOCK when nothing waits.
long long receive_nowait(int fd, void *buffer, size_t length);

// Two connected stream sockets, close-on-exec, into ends (a socketpair on
// POSIX, a loopback TCP connection on Windows); false with errno.
bool socket_pair(int (&ends)[2]);

// Listens on the bound TCP socket fd with a queue of backlog.
bool listen_socket(int fd, int backlog);

// The next connection on the listening socket fd, waiting for it; empty on
// failure.
UniqueFd accept_connection(int fd);

// The options of a TCP connection that the tests read back.
enum class Option { kKeepalive, kKeepaliveIdle, kKeepaliveInterval, kKeepaliveProbes, kNoDelay };
// Whether the system lets a program read option back (Windows, under Wine
// at least, refuses the keepalive timings).
bool option_readable(Option option);
// The value of option on fd, or -1 with errno.
int option_value(int fd, Option option);

// The type of the socket fd (kStream or kDatagram), or -1.
int socket_type(int fd);

// Whether fd may bind its port again while connections of an earlier socket
// wait out their close: SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on
// Windows (the option the TCP endpoint sets there).
bool reuses_address(int fd);

// The bytes that wait for reading on the connection fd, or -1.
int bytes_waiting(int fd);

// Whether a program that this process starts would inherit fd.
bool inherited(int fd);

// SO_SNDBUF and SO_RCVBUF of fd.
bool set_send_buffer(int fd, int bytes);
bool set_receive_buffer(int fd, int bytes);

// Connects the TCP socket fd to 127.0.0.1:port, waiting until it is made.
bool connect_to(int fd, int port);

// The local port a socket is bound to (host byte order), or -1.
int local_port(int fd);

// True while fd names an open socket.
bool is_open(int fd);

// A new socket of type (kStream or kDatagram), close-on-exec.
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

// Moves this process (Linux) into a network namespace of its own, where only its
// loopback is, up, and every port is free: for a child made for it (see
// run_child), since the whole process changes. As root a plain network
// namespace, otherwise one inside a user namespace of its own where the
// system allows that; false when neither can be had (always on Windows).
bool enter_private_network();

}  // namespace net
}  // namespace crateclashers::testing
