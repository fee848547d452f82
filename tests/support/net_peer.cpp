#include "support/net_peer.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <process.h>
#else
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = crateclashers::platform;

platform::Socket as_socket(int fd) {
    return platform::socket_from_number(fd);
}

platform::Ipv4 loopback(int port) {
    return {platform::kLoopback, static_cast<std::uint16_t>(port)};
}

// Whether a socket of the system's own (getsockopt SO_TYPE) is open at fd.
bool socket_open_at(int fd) {
#ifdef _WIN32
    int type = 0;
    int length = sizeof type;
    return getsockopt(as_socket(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                      &length) == 0;
#else
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
#endif
}

// SO_LINGER on with no time: the close that follows resets the connection.
void linger_none(int fd) {
#ifdef _WIN32
    linger option{1, 0};
    setsockopt(as_socket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option),
               sizeof option);
#else
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
#endif
}

unsigned process_number() {
#ifdef _WIN32
    return static_cast<unsigned>(_getpid());
#else
    return static_cast<unsigned>(getpid());
#endif
}

// Takes port of every address the way the server's endpoints do: TCP with
// SO_REUSEADDR and listening, so that a port whose last connections still
// wait in TIME_WAIT counts as free, as it does for the server, and one that
// anybody listens on does not; UDP bound alone.
net::UniqueFd take_like_the_server(int type, int port) {
    net::UniqueFd fd = net::bind_port(type, port);
    if (fd && type == net::kStream && !net::listen_socket(fd.get(), 1))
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
// local ports of connections and of port 0): Linux's own, 32768 when it
// cannot be read; 49152 on Windows.
int first_ephemeral_port() {
#ifdef _WIN32
    return 49152;
#else
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 0 ? low : 32768;
#endif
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
    static std::atomic<int> next{static_cast<int>(process_number() * 7919u %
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
    return find_free(net::kStream, 2);
}

int free_udp_port() {
    return net::free_port(net::kDatagram);
}

int connect_local(int port, const char *source) {
    return net::connect_loopback(port, source).release();
}

namespace net {

void close_socket(int fd) {
    if (fd >= 0)
        platform::socket_close(as_socket(fd));
}

void close_with_reset(int fd) {
    if (fd < 0)
        return;
    linger_none(fd);
    close_socket(fd);
}

bool shutdown_send(int fd) {
    return platform::socket_shutdown_send(as_socket(fd));
}

bool send_all(int fd, const void *bytes, size_t length) {
    const char *next = static_cast<const char *>(bytes);
    while (length > 0) {
        const long long sent = platform::socket_send(as_socket(fd), next, length);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        next += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

long long receive(int fd, void *buffer, size_t length) {
    long long n;
    do {
        n = platform::socket_receive(as_socket(fd), buffer, length, true);
    } while (n < 0 && errno == EINTR);
    return n;
}

long long receive_nowait(int fd, void *buffer, size_t length) {
    long long n;
    do {
        n = platform::socket_receive(as_socket(fd), buffer, length, false);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool socket_pair(int (&ends)[2]) {
#ifdef _WIN32
    UniqueFd listener = bind_loopback(kStream, 0);
    if (!listener || !listen_socket(listener.get(), 1))
        return false;
    UniqueFd first = connect_loopback(local_port(listener.get()));
    if (!first)
        return false;
    UniqueFd second = accept_connection(listener.get());
    if (!second)
        return false;
    ends[0] = first.release();
    ends[1] = second.release();
    return true;
#else
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
#endif
}

bool listen_socket(int fd, int backlog) {
    (void)backlog;  // the platform layer listens with the system's longest queue
    return platform::socket_listen(as_socket(fd));
}

UniqueFd accept_connection(int fd) {
    for (;;) {
        platform::PollEntry entry{as_socket(fd), platform::kReadable, 0};
        const int ready = platform::poll_sockets(&entry, 1, -1);
        if (ready < 0 && errno != EINTR)
            return UniqueFd();
        if (ready <= 0)
            continue;
        const platform::Socket s = platform::socket_accept(as_socket(fd), nullptr);
        if (s != platform::kNoSocket)
            return UniqueFd(platform::socket_number(s));
        if (!platform::error_would_block(errno) && errno != ECONNABORTED && errno != EINTR)
            return UniqueFd();
    }
}

bool set_send_buffer(int fd, int bytes) {
    return platform::socket_send_buffer(as_socket(fd), bytes);
}

bool option_readable(Option option) {
#ifdef _WIN32
    return option == Option::kKeepalive || option == Option::kNoDelay;
#else
    (void)option;
    return true;
#endif
}

int option_value(int fd, Option option) {
    int level = IPPROTO_TCP;
    int name = TCP_NODELAY;
    switch (option) {
    case Option::kKeepalive:
        level = SOL_SOCKET;
        name = SO_KEEPALIVE;
        break;
#ifndef _WIN32
    case Option::kKeepaliveIdle:
        name = TCP_KEEPIDLE;
        break;
    case Option::kKeepaliveInterval:
        name = TCP_KEEPINTVL;
        break;
    case Option::kKeepaliveProbes:
        name = TCP_KEEPCNT;
        break;
#else
    case Option::kKeepaliveIdle:
    case Option::kKeepaliveInterval:
    case Option::kKeepaliveProbes:
        errno = ENOPROTOOPT;
        return -1;
#endif
    case Option::kNoDelay:
        break;
    }
    int value = 0;
#ifdef _WIN32
    // Windows gives a boolean option in one byte or in an int, as it was set.
    int length = sizeof value;
    if (getsockopt(as_socket(fd), level, name, reinterpret_cast<char *>(&value), &length) != 0)
        return -1;
    return length == 1 ? value & 0xff : value;
#else
    socklen_t length = sizeof value;
    return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
#endif
}

// An int option of the socket fd at SOL_SOCKET, or -1.
int socket_option(int fd, int name) {
    int value = 0;
#ifdef _WIN32
    int length = sizeof value;
    if (getsockopt(as_socket(fd), SOL_SOCKET, name, reinterpret_cast<char *>(&value), &length) !=
        0)
        return -1;
    return length == 1 ? value & 0xff : value;
#else
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
#endif
}

int socket_type(int fd) {
    const int type = socket_option(fd, SO_TYPE);
    if (type == SOCK_STREAM)
        return kStream;
    return type == SOCK_DGRAM ? kDatagram : -1;
}

bool reuses_address(int fd) {
#ifdef _WIN32
    return socket_option(fd, SO_EXCLUSIVEADDRUSE) > 0;
#else
    return socket_option(fd, SO_REUSEADDR) > 0;
#endif
}

int bytes_waiting(int fd) {
#ifdef _WIN32
    u_long waiting = 0;
    if (ioctlsocket(as_socket(fd), FIONREAD, &waiting) != 0)
        return -1;
    return static_cast<int>(waiting);
#else
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
#endif
}

bool inherited(int fd) {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(as_socket(fd)), &flags) != 0 &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
#endif
}

bool set_receive_buffer(int fd, int bytes) {
#ifdef _WIN32
    return setsockopt(as_socket(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                      sizeof bytes) == 0;
#else
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
#endif
}

bool connect_to(int fd, int port) {
    return platform::socket_connect(as_socket(fd), loopback(port));
}

int local_port(int fd) {
    platform::Ipv4 local{};
    if (!platform::socket_local_address(as_socket(fd), &local))
        return -1;
    return local.port;
}

bool is_open(int fd) {
    return fd >= 0 && socket_open_at(fd);
}

UniqueFd open_socket(int type) {
    return UniqueFd(platform::socket_number(platform::socket_open(
        type == kStream ? platform::SocketKind::kTcp : platform::SocketKind::kUdp)));
}

UniqueFd bind_loopback(int type, int port) {
    UniqueFd fd = open_socket(type);
    if (fd && !platform::socket_bind(as_socket(fd.get()), loopback(port)))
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
    if (type == kStream)
        platform::socket_reuse_address(as_socket(fd.get()));
    if (!platform::socket_bind(as_socket(fd.get()),
                               {platform::kAnyAddress, static_cast<std::uint16_t>(port)}))
        fd.reset();
    return fd;
}

UniqueFd connect_loopback(int port, const char *source) {
    UniqueFd fd = open_socket(kStream);
    if (fd && source != nullptr) {
        std::uint32_t address = 0;
        const char *failure = nullptr;
        if (!platform::ipv4_resolve(source, &address, &failure) || (address >> 24) != 127 ||
            !platform::socket_bind(as_socket(fd.get()), {address, 0}))
            fd.reset();
    }
    if (fd && !connect_to(fd.get(), port))
        fd.reset();
    return fd;
}

UniqueFd udp_peer() {
    return bind_loopback(kDatagram, 0);
}

bool udp_send(int fd, int port, const std::string &bytes) {
    const long long sent =
        platform::socket_send_to(as_socket(fd), bytes.data(), bytes.size(), loopback(port));
    return sent == static_cast<long long>(bytes.size());
}

bool readable(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    platform::PollEntry entry{as_socket(fd), platform::kReadable, 0};
    int result;
    do {
        entry.found = 0;
        result = platform::poll_sockets(&entry, 1, remaining_ms(deadline));
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

std::optional<std::string> recv_within(int fd, int timeout_ms, size_t max) {
    if (!readable(fd, timeout_ms))
        return std::nullopt;
    std::string bytes(max, '\0');
    const long long n = platform::socket_receive(as_socket(fd), bytes.data(), max, false);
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
#ifdef _WIN32
    return false;
#else
    const int flags = geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
    if (unshare(flags) != 0)
        return false;
    const UniqueFd fd = open_socket(kDatagram);
    if (!fd)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
#endif
}

}  // namespace net
}  // namespace crateclashers::testing
