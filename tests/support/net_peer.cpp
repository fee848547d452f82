#include "support/net_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "crateclashers/server/protocol.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Takes port of every address the way the server's endpoints do: TCP with
// SO_REUSEADDR and listening, so that a port whose last connections still
// wait in TIME_WAIT counts as free, as it does for the server, and one that
// anybody listens on does not; UDP bound alone.
net::UniqueFd take_like_the_server(int type, int port) {
    net::UniqueFd fd = net::bind_port(type, port);
    if (fd && type == SOCK_STREAM && listen(fd.get(), 1) != 0)
        fd.reset();
    return fd;
}

// True when P (and P + 1 for width 2) would take one of the default ports,
// which the tests of the demonstration routines bind as they are.
bool takes_a_default_port(int port, int width) {
    for (const int fixed : {kDefaultPort, kDefaultPort + 1, kDefaultDiscoveryPort}) {
        if (fixed >= port && fixed < port + width)
            return true;
    }
    return false;
}

// The first port of the system's ephemeral range (from which it picks the
// local ports of connections and of port 0), 32768 when it cannot be read.
int first_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 0 ? low : 32768;
}

// A port P of type free a moment ago, and P + 1 too when width is 2; -1
// when none is. Ports come from the even ones below the ephemeral range,
// where no connection or unbound socket of this or another test takes one
// between the probe and the server's bind; each candidate is handed out once
// per process, and each process starts at its own place in the range, so
// that suites run side by side seldom probe the same ports.
int find_free(int type, int width) {
    constexpr int kLowest = 10000;
    const int limit = first_ephemeral_port();
    if (limit - kLowest < 1000)
        return -1;
    const int candidates = (limit - kLowest) / 2;
    static std::atomic<int> next{static_cast<int>(static_cast<unsigned>(getpid()) * 7919u %
                                                  static_cast<unsigned>(candidates))};
    for (int attempt = 0; attempt < candidates; ++attempt) {
        const int port = kLowest + 2 * (next.fetch_add(1) % candidates);
        if (takes_a_default_port(port, width))
            continue;
        const net::UniqueFd first = take_like_the_server(type, port);
        if (first && (width == 1 || take_like_the_server(type, port + 1)))
            return port;
    }
    return -1;
}

}  // namespace

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int free_tcp_port_pair() {
    return find_free(SOCK_STREAM, 2);
}

int free_udp_port() {
    return net::free_port(SOCK_DGRAM);
}

int connect_local(int port, const char *source) {
    return net::connect_loopback(port, source).release();
}

namespace net {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

UniqueFd open_socket(int type) {
    return UniqueFd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
}

UniqueFd bind_loopback(int type, int port) {
    UniqueFd fd = open_socket(type);
    const sockaddr_in address = loopback(port);
    if (fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

int free_port(int type) {
    return find_free(type, 1);
}

UniqueFd bind_port(int type, int port) {
    UniqueFd fd = open_socket(type);
    if (!fd)
        return fd;
    const int reuse = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

UniqueFd connect_loopback(int port, const char *source) {
    UniqueFd fd = open_socket(SOCK_STREAM);
    if (fd && source != nullptr) {
        sockaddr_in local = loopback(0);
        if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            (ntohl(local.sin_addr.s_addr) >> 24) != 127 ||
            bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            fd.reset();
    }
    const sockaddr_in address = loopback(port);
    if (fd &&
        connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

UniqueFd udp_peer() {
    return bind_loopback(SOCK_DGRAM, 0);
}

bool udp_send(int fd, int port, const std::string &bytes) {
    const sockaddr_in address = loopback(port);
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr *>(&address), sizeof address);
    return sent == static_cast<ssize_t>(bytes.size());
}

bool readable(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd entry{fd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, remaining_ms(deadline));
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

std::optional<std::string> recv_within(int fd, int timeout_ms, size_t max) {
    if (!readable(fd, timeout_ms))
        return std::nullopt;
    std::string bytes(max, '\0');
    const ssize_t n = recv(fd, bytes.data(), max, 0);
    if (n < 0)
        return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

std::string read_until_closed(int fd, int timeout_ms) {
    std::string all;
    for (;;) {
        const std::optional<std::string> part = recv_within(fd, timeout_ms);
        if (!part || part->empty())
            return all;
        all += *part;
    }
}

bool enter_private_network() {
    const int flags = geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
    if (unshare(flags) != 0)
        return false;
    const UniqueFd fd = open_socket(SOCK_DGRAM);
    if (!fd)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

}  // namespace net
}  // namespace crateclashers::testing
