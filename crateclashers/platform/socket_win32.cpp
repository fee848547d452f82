// Sockets on Windows: Winsock 2. Every socket is non-blocking, so the calls
// that wait do it in WSAPoll (select for a connect, whose refusal WSAPoll
// does not report on every version), and none is inherited by a program the
// process starts. Windows raises no SIGPIPE.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "crateclashers/platform/socket.hpp"
#include "crateclashers/platform/win32_errors.hpp"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

static_assert(std::is_same_v<crateclashers::platform::Socket, SOCKET>);

namespace crateclashers::platform {

namespace {

// errno from the socket error of the call that just failed; false.
bool failed() {
    errno = errno_of_wsa(WSAGetLastError());
    return false;
}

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

bool set_int_option(SOCKET s, int level, int name, int value) {
    return setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0 ||
           failed();
}

// Waits until s is ready for events (POLLRDNORM or POLLWRNORM), a hang-up or
// a failure counting as ready: the call that follows reports it.
bool wait_for(SOCKET s, short events) {
    for (;;) {
        WSAPOLLFD entry{s, events, 0};
        const int ready = WSAPoll(&entry, 1, -1);
        if (ready > 0)
            return true;
        if (ready < 0 && WSAGetLastError() != WSAEINTR)
            return failed();
    }
}

bool would_block_now() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

// A new socket of this layer: non-blocking, not inherited, its handle
// within an int; INVALID_SOCKET with errno after closing it otherwise.
SOCKET finish_socket(SOCKET s) {
    if (s == INVALID_SOCKET) {
        failed();
        return INVALID_SOCKET;
    }
    u_long on = 1;
    if (s > static_cast<SOCKET>(INT_MAX)) {
        closesocket(s);
        errno = EMFILE;
        return INVALID_SOCKET;
    }
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        const int wsa = WSAGetLastError();
        closesocket(s);
        errno = errno_of_wsa(wsa);
        return INVALID_SOCKET;
    }
    // Opened sockets are made uninheritable at their creation already; an
    // accepted one is made so here. A layered provider may refuse it, which
    // only leaves the handle as the listener's.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

long long result_of(int bytes) {
    if (bytes == SOCKET_ERROR) {
        failed();
        return -1;
    }
    return bytes;
}

}  // namespace

int socket_number(Socket s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

Socket socket_from_number(int number) {
    return number < 0 ? INVALID_SOCKET : static_cast<SOCKET>(number);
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
    if (!socket_library_start()) {
        *failure = "the socket library does not start";
        return false;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host, nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        *failure = status != 0 ? gai_strerrorA(status) : "no IPv4 address";
        return false;
    }
    sockaddr_in first;
    memcpy(&first, found->ai_addr, sizeof first);
    freeaddrinfo(found);
    *address = ntohl(first.sin_addr.s_addr);
    return true;
}

bool socket_library_start() {
    static std::once_flag once;
    static int started = WSANOTINITIALISED;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (started == 0)
        return true;
    errno = errno_of_wsa(started);
    return false;
}

Socket socket_open(SocketKind kind) {
    if (!socket_library_start())
        return INVALID_SOCKET;
    const bool tcp = kind == SocketKind::kTcp;
    const SOCKET s = finish_socket(WSASocketW(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM,
                                              tcp ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (s != INVALID_SOCKET && !tcp) {
        // Without this, an ICMP "port unreachable" for an earlier datagram
        // fails the next reception with WSAECONNRESET.
        BOOL off = FALSE;
        DWORD unused = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
    }
    return s;
}

bool socket_close(Socket s) {
    return closesocket(s) == 0 || failed();
}

bool socket_shutdown(Socket s) {
    return shutdown(s, SD_BOTH) == 0 || failed();
}

bool socket_shutdown_send(Socket s) {
    return shutdown(s, SD_SEND) == 0 || failed();
}

bool socket_reuse_address(Socket s) {
    return set_int_option(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

bool socket_bind(Socket s, Ipv4 local) {
    const sockaddr_in address = to_sockaddr(local);
    return bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 || failed();
}

bool socket_listen(Socket s) {
    return listen(s, SOMAXCONN) == 0 || failed();
}

bool socket_local_address(Socket s, Ipv4 *local) {
    sockaddr_in address;
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return failed();
    *local = from_sockaddr(address);
    return true;
}

bool socket_connect(Socket s, Ipv4 remote, int timeout_ms) {
    const sockaddr_in address = to_sockaddr(remote);
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return true;
    if (!would_block_now())
        return failed();
    fd_set writable;
    fd_set refused;
    FD_ZERO(&writable);
    FD_ZERO(&refused);
    FD_SET(s, &writable);
    FD_SET(s, &refused);
    timeval bound{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int ready = select(0, nullptr, &writable, &refused, timeout_ms < 0 ? nullptr : &bound);
    if (ready == SOCKET_ERROR)
        return failed();
    if (ready == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    int err = 0;
    int length = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &length) != 0)
        return failed();
    if (err == 0)
        return true;
    errno = errno_of_wsa(err);
    return false;
}

bool socket_bind_port_at_connect(Socket) {
    errno = ENOPROTOOPT;
    return false;
}

Socket socket_accept(Socket listener, Ipv4 *peer) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    int length = sizeof address;
    const SOCKET s = accept(listener, reinterpret_cast<sockaddr *>(&address), &length);
    if (s == INVALID_SOCKET) {
        failed();
        return INVALID_SOCKET;
    }
    const SOCKET made = finish_socket(s);
    if (made != INVALID_SOCKET && peer != nullptr)
        *peer = from_sockaddr(address);
    return made;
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

bool socket_keepalive(Socket s, int idle_seconds, int interval_seconds, int probes) {
    if (!set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1))
        return false;
    // The per-socket option TCP_KEEPIDLE exists only from Windows 10 1709 on
    // (and Wine refuses it): SIO_KEEPALIVE_VALS works everywhere.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000U;
    values.keepaliveinterval = static_cast<ULONG>(interval_seconds) * 1000U;
    DWORD unused = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &unused, nullptr,
             nullptr);
#ifdef TCP_MAXRT
    // Retransmissions of unacknowledged bytes give up after the keepalive's
    // total time, as TCP_USER_TIMEOUT does on Linux.
    set_int_option(s, IPPROTO_TCP, TCP_MAXRT, idle_seconds + interval_seconds * probes);
#else
    (void)probes;
#endif
    return true;
}

long long socket_send_nowait(Socket s, const SendPart *parts, int count) {
    WSABUF buffers[kSendPartsMax];
    const int used = count < kSendPartsMax ? count : kSendPartsMax;
    for (int i = 0; i < used; ++i) {
        buffers[i].buf = static_cast<char *>(const_cast<void *>(parts[i].data));
        buffers[i].len = static_cast<ULONG>(parts[i].length);
    }
    DWORD sent = 0;
    if (WSASend(s, buffers, static_cast<DWORD>(used > 0 ? used : 0), &sent, 0, nullptr, nullptr) !=
        0) {
        failed();
        return -1;
    }
    return static_cast<long long>(sent);
}

long long socket_send(Socket s, const void *data, std::size_t length) {
    const int asked = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    for (;;) {
        const int sent = send(s, static_cast<const char *>(data), asked, 0);
        if (sent != SOCKET_ERROR || !would_block_now())
            return result_of(sent);
        if (!wait_for(s, POLLWRNORM))
            return -1;
    }
}

long long socket_receive(Socket s, void *buffer, std::size_t length, bool wait) {
    const int asked = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    for (;;) {
        const int received = recv(s, static_cast<char *>(buffer), asked, 0);
        // A connection whose reception was shut down on this side reads as
        // its end, as on POSIX (Windows fails the call with WSAESHUTDOWN).
        if (received == SOCKET_ERROR && WSAGetLastError() == WSAESHUTDOWN)
            return 0;
        if (received != SOCKET_ERROR || !wait || !would_block_now())
            return result_of(received);
        if (!wait_for(s, POLLRDNORM))
            return -1;
    }
}

bool socket_peer_closed(Socket s) {
    WSAPOLLFD entry{s, POLLRDNORM, 0};
    if (WSAPoll(&entry, 1, 0) <= 0)
        return false;
    if ((entry.revents & (POLLHUP | POLLERR)) != 0)
        return true;
    // Readable: the peer's close reads as 0 bytes, a reset as an error;
    // bytes that wait are left for their reader.
    char byte;
    const int seen = recv(s, &byte, 1, MSG_PEEK);
    if (seen != SOCKET_ERROR)
        return seen == 0;
    return !would_block_now();
}

bool socket_peer_closed_behind_data() {
    return false;
}

long long socket_send_to(Socket s, const void *data, std::size_t length, Ipv4 to) {
    const sockaddr_in address = to_sockaddr(to);
    const int asked = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    return result_of(sendto(s, static_cast<const char *>(data), asked, 0,
                            reinterpret_cast<const sockaddr *>(&address), sizeof address));
}

long long socket_receive_from(Socket s, void *buffer, std::size_t length, Ipv4 *from,
                              bool wait) {
    const int asked = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    for (;;) {
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        int size = sizeof address;
        int received = recvfrom(s, static_cast<char *>(buffer), asked, 0,
                                reinterpret_cast<sockaddr *>(&address), &size);
        // A datagram longer than the buffer fills it and fails; POSIX gives
        // the bytes kept, and so does this layer.
        if (received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE)
            received = asked;
        if (received != SOCKET_ERROR) {
            if (from != nullptr)
                *from = from_sockaddr(address);
            return received;
        }
        if (!wait || !would_block_now())
            return result_of(received);
        if (!wait_for(s, POLLRDNORM))
            return -1;
    }
}

bool error_would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace crateclashers::platform
