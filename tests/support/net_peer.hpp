// Test helpers: plain sockets on 127.0.0.1 that play the peer of an endpoint.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

namespace crateclashers::testing::net {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release();
    void reset();

  private:
    int fd_ = -1;
};

// The address 127.0.0.1:port.
sockaddr_in loopback(int port);

// The local port a socket is bound to (host byte order), or -1.
int local_port(int fd);

// True while fd names an open descriptor.
bool is_open(int fd);

// A port that was free a moment ago for the given socket type
// (SOCK_STREAM or SOCK_DGRAM): bound to port 0 once, then released.
int free_port(int type);

// A socket of type bound to port on every address, as the endpoints bind
// (with SO_REUSEADDR for TCP, as the TCP endpoint has), or an empty one when
// the port is taken.
UniqueFd bind_port(int type, int port);

// A TCP connection to 127.0.0.1:port (throws when it cannot be made).
UniqueFd tcp_connect(int port);

// A UDP socket bound to 127.0.0.1 on a port the system chooses.
UniqueFd udp_peer();

// Sends bytes as one datagram from fd to 127.0.0.1:port; true when all went out.
bool udp_send(int fd, int port, const std::string &bytes);

// Waits up to timeout_ms for fd to become readable, then makes one recv of at
// most max bytes; nothing on timeout or error.
std::optional<std::string> recv_within(int fd, int timeout_ms, size_t max = 65536);

// Reads from fd until the peer closes or timeout_ms passes without data.
std::string read_until_closed(int fd, int timeout_ms);

}  // namespace crateclashers::testing::net
