// Sockets on Linux and the other POSIX systems (BSD, macOS). Linux's own
// facilities (accept4, SOCK_CLOEXEC, MSG_NOSIGNAL, POLLRDHUP,
// TCP_USER_TIMEOUT, IP_BIND_ADDRESS_NO_PORT) are used only when the build
// has them in view (_GNU_SOURCE); built without, as the portable backend is,
// this file keeps to POSIX and what BSD and macOS share.
#include "crateclashers/platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#if defined(__linux__) && defined(_GNU_SOURCE)
#define CRATECLASHERS_LINUX_SOCKETS 1
#endif

namespace crateclashers::platform {

namespace {

sockaddr_in to_sockaddr(Ipv4 a) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(a.port);
    address.sin_addr.s_addr = htonl(a.address);
    return address;
}

Ipv4 from_sockaddr(const sockaddr_in &address) {
    return Ipv4{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

#ifndef CRATECLASHERS_LINUX_SOCKETS
// Close-on-exec and the blocking mode of a socket made without the flags that
// Linux takes at its creation. BSD hands an accepted connection its
// listener's non-blocking mode, so it is set either way.
bool set_descriptor_flags(int fd, bool nonblocking) {
    const int descriptor = fcntl(fd, F_GETFD);
    const int status = fcntl(fd, F_GETFL);
    if (descriptor < 0 || status < 0 || fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) != 0)
        return false;
    const int wanted = nonblocking ? status | O_NONBLOCK : status & ~O_NONBLOCK;
    return wanted == status || fcntl(fd, F_SETFL, wanted) == 0;
}

// A socket that never raises SIGPIPE where the system has an option for it
// (BSD, macOS); elsewhere each send blocks the signal around itself.
bool set_no_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
    return true;
#endif
}

// A new socket of this layer, or -1 with errno after closing fd.
int finish_socket(int fd, bool nonblocking) {
    if (fd < 0)
        return -1;
    if (!set_descriptor_flags(fd, nonblocking) || !set_no_sigpipe(fd)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
#endif

#if defined(CRATECLASHERS_LINUX_SOCKETS) || defined(SO_NOSIGPIPE)
// The system keeps SIGPIPE away by itself: a flag per send or per socket.
class SigpipeBlock {
  public:
    SigpipeBlock() {}  // user-provided, so an unused guard draws no warning
};
#else
// Blocks SIGPIPE in this thread for one send. A SIGPIPE that the send raises
// stays pending and is taken here, unless one was pending already, which
// stays for whoever raised it.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;
    ~SigpipeBlock() {
        if (!blocked_)
            return;
        const int err = errno;
        sigset_t pending;
        sigemptyset(&pending);
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken;
            sigwait(&pipe_, &taken);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = err;
    }

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
    bool blocked_ = false;
};
#endif

#ifdef CRATECLASHERS_LINUX_SOCKETS
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

bool set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

int socket_number(Socket s) {
    return s;
}

Socket socket_from_number(int number) {
    return number < 0 ? kNoSocket : number;
}

const char *ipv4_text(std::uint32_t address, char (&text)[16]) {
    snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xffU, (address >> 16) & 0xffU,
             (address >> 8) & 0xffU, address & 0xffU);
    return text;
}

void ipv4_to_sockaddr(Ipv4 a, void *out) {
    const sockaddr_in address = to_sockaddr(a);
    memcpy(out, &address, sizeof address);
}

Ipv4 ipv4_from_sockaddr(const void *in) {
    sockaddr_in address;
    memcpy(&address, in, sizeof address);
    return from_sockaddr(address);
}

bool ipv4_resolve(const char *host, std::uint32_t *address, const char **failure) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host, nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        *failure = status != 0 ? gai_strerror(status) : "no IPv4 address";
        return false;
    }
    sockaddr_in first;
    memcpy(&first, found->ai_addr, sizeof first);
    freeaddrinfo(found);
    *address = ntohl(first.sin_addr.s_addr);
    return true;
}

bool socket_library_start() {
    return true;
}

Socket socket_open(SocketKind kind) {
    const int type = kind == SocketKind::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    const int protocol = kind == SocketKind::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
#ifdef CRATECLASHERS_LINUX_SOCKETS
    return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
#else
    return finish_socket(::socket(AF_INET, type, protocol), false);
#endif
}

bool socket_close(Socket s) {
    return ::close(s) == 0;
}

bool socket_shutdown(Socket s) {
    return ::shutdown(s, SHUT_RDWR) == 0;
}

bool socket_shutdown_send(Socket s) {
    return ::shutdown(s, SHUT_WR) == 0;
}

bool socket_reuse_address(Socket s) {
    return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool socket_bind(Socket s, Ipv4 local) {
    const sockaddr_in address = to_sockaddr(local);
    return ::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool socket_listen(Socket s) {
    // The system caps the queue at its own maximum (net.core.somaxconn,
    // kern.ipc.somaxconn).
    if (::listen(s, INT_MAX) != 0)
        return false;
    const int status = fcntl(s, F_GETFL);
    return status >= 0 && fcntl(s, F_SETFL, status | O_NONBLOCK) == 0;
}

bool socket_local_address(Socket s, Ipv4 *local) {
    sockaddr_in address;
    socklen_t length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    *local = from_sockaddr(address);
    return true;
}

bool socket_connect(Socket s, Ipv4 remote, int timeout_ms) {
    const sockaddr_in address = to_sockaddr(remote);
    // With a bound, the connect goes on without waiting and the wait is a
    // poll's; the socket blocks again afterwards.
    const int status = timeout_ms < 0 ? 0 : fcntl(s, F_GETFL);
    if (status < 0 || (timeout_ms >= 0 && fcntl(s, F_SETFL, status | O_NONBLOCK) != 0))
        return false;
    const auto restore = [&](bool result) {
        const int err = errno;
        if (timeout_ms >= 0 && fcntl(s, F_SETFL, status) != 0 && result)
            return false;
        errno = err;
        return result;
    };
    if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return restore(true);
    if (errno != EINTR && errno != EINPROGRESS)
        return restore(false);
    // A connect under way (or interrupted, which goes on by itself): wait for its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd entry{s, POLLOUT, 0};
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(left.count() > 0 ? left.count() : 0);
        }
        const int ready = poll(&entry, 1, wait);
        if (ready > 0)
            break;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return restore(false);
        }
        if (errno != EINTR)
            return restore(false);
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        return restore(false);
    errno = err;
    return restore(err == 0);
}

bool socket_bind_port_at_connect([[maybe_unused]] Socket s) {
#if defined(CRATECLASHERS_LINUX_SOCKETS) && defined(IP_BIND_ADDRESS_NO_PORT)
    return set_int_option(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
#else
    errno = ENOPROTOOPT;
    return false;
#endif
}

Socket socket_accept(Socket listener, Ipv4 *peer) {
    for (;;) {
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        socklen_t length = sizeof address;
        sockaddr *where = peer != nullptr ? reinterpret_cast<sockaddr *>(&address) : nullptr;
        socklen_t *size = peer != nullptr ? &length : nullptr;
#ifdef CRATECLASHERS_LINUX_SOCKETS
        const int fd = accept4(listener, where, size, SOCK_CLOEXEC);
#else
        const int fd = finish_socket(::accept(listener, where, size), false);
#endif
        if (fd >= 0) {
            if (peer != nullptr)
                *peer = from_sockaddr(address);
            return fd;
        }
        if (errno != EINTR)
            return kNoSocket;
    }
}

bool socket_broadcast(Socket s) {
    return set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1);
}

bool socket_send_buffer(Socket s, int bytes) {
    return set_int_option(s, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool socket_no_delay(Socket s) {
    return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool socket_keepalive(Socket s, [[maybe_unused]] int idle_seconds,
                      [[maybe_unused]] int interval_seconds, [[maybe_unused]] int probes) {
    if (!set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1))
        return false;
#if defined(TCP_KEEPIDLE)
    set_int_option(s, IPPROTO_TCP, TCP_KEEPIDLE, idle_seconds);
#elif defined(TCP_KEEPALIVE)
    set_int_option(s, IPPROTO_TCP, TCP_KEEPALIVE, idle_seconds);  // macOS's name for it
#endif
#ifdef TCP_KEEPINTVL
    set_int_option(s, IPPROTO_TCP, TCP_KEEPINTVL, interval_seconds);
#endif
#ifdef TCP_KEEPCNT
    set_int_option(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
#endif
#if defined(CRATECLASHERS_LINUX_SOCKETS) && defined(TCP_USER_TIMEOUT)
    // Without it, bytes left unacknowledged are retried for about 15
    // minutes, and keepalive probes wait behind them.
    const unsigned total = static_cast<unsigned>(idle_seconds + interval_seconds * probes) * 1000U;
    setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &total, sizeof total);
#endif
    return true;
}

namespace {

// One send of length bytes with flags, again after a signal, that raises
// no SIGPIPE.
long long send_bytes(Socket s, const void *data, std::size_t length, int flags) {
    for (;;) {
        ssize_t sent;
        {
            SigpipeBlock block;
            sent = ::send(s, data, length, flags | kNoSignal);
        }
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

// One sendmsg of the parts (kSendPartsMax at most) that never waits. A frame
// of its own: a one-part send keeps its caller's thread on fewer stack pages.
[[gnu::noinline]] long long send_parts_nowait(Socket s, const SendPart *parts, int count) {
    iovec vectors[kSendPartsMax];
    const int used = count < kSendPartsMax ? count : kSendPartsMax;
    for (int i = 0; i < used; ++i)
        vectors[i] = iovec{const_cast<void *>(parts[i].data), parts[i].length};
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(used > 0 ? used : 0);
    for (;;) {
        ssize_t sent;
        {
            SigpipeBlock block;
            sent = sendmsg(s, &message, MSG_DONTWAIT | kNoSignal);
        }
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

}  // namespace

long long socket_send_nowait(Socket s, const SendPart *parts, int count) {
    // One part (most replies) needs no message header: send is the shorter
    // way through the kernel.
    if (count == 1)
        return send_bytes(s, parts[0].data, parts[0].length, MSG_DONTWAIT);
    return send_parts_nowait(s, parts, count);
}

long long socket_send(Socket s, const void *data, std::size_t length) {
    return send_bytes(s, data, length, 0);
}

long long socket_receive(Socket s, void *buffer, std::size_t length, bool wait) {
    for (;;) {
        const ssize_t received = ::recv(s, buffer, length, wait ? 0 : MSG_DONTWAIT);
        if (received >= 0 || errno != EINTR)
            return received;
    }
}

bool socket_peer_closed(Socket s) {
#ifdef CRATECLASHERS_LINUX_SOCKETS
    pollfd entry{s, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    pollfd entry{s, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0)
        return false;
    if ((entry.revents & (POLLHUP | POLLERR)) != 0)
        return true;
    // Readable: the peer's close reads as 0 bytes, a reset as an error;
    // bytes that wait are left for their reader.
    char byte;
    for (;;) {
        const ssize_t seen = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (seen >= 0)
            return seen == 0;
        if (errno != EINTR)
            return !error_would_block(errno);
    }
#endif
}

bool socket_peer_closed_behind_data() {
#ifdef CRATECLASHERS_LINUX_SOCKETS
    return true;
#else
    return false;
#endif
}

long long socket_send_to(Socket s, const void *data, std::size_t length, Ipv4 to) {
    const sockaddr_in address = to_sockaddr(to);
    for (;;) {
        const ssize_t sent = ::sendto(s, data, length, 0,
                                      reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

long long socket_receive_from(Socket s, void *buffer, std::size_t length, Ipv4 *from,
                              bool wait) {
    for (;;) {
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        socklen_t size = sizeof address;
        const ssize_t received = ::recvfrom(s, buffer, length, wait ? 0 : MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr *>(&address), &size);
        if (received >= 0) {
            if (from != nullptr)
                *from = from_sockaddr(address);
            return received;
        }
        if (errno != EINTR)
            return -1;
    }
}

bool error_would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace crateclashers::platform
