// Private to the library (not installed): the sockets of the system behind
// one set of calls, IPv4 only. Every failing call gives -1, false or
// kNoSocket with the failure in errno, in errno's own codes on every system
// (a Windows socket error is given as its errno counterpart, or as its own
// number when it has none), so callers test errno as they always have.
// Sockets are close-on-exec (not inherited on Windows); no call ever raises
// SIGPIPE. On POSIX a socket blocks unless a call says otherwise; on Windows
// every socket is non-blocking and the calls that wait do so in WSAPoll, so
// both behave alike through this interface. Includes no system header, so a module that uses it names no
// system of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crateclashers::platform {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
inline constexpr Socket kNoSocket = ~Socket{0};  // INVALID_SOCKET
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// The descriptor number that records holding an int keep for s: -1 for
// kNoSocket. Every socket this layer hands out fits (one that would not is
// closed at its creation and fails with EMFILE), so the narrowing is exact.
int socket_number(Socket s);
// The socket a descriptor number from socket_number names; kNoSocket for -1.
Socket socket_from_number(int number);

// An IPv4 address and port, both in host byte order.
struct Ipv4 {
    std::uint32_t address;
    std::uint16_t port;
};
inline constexpr std::uint32_t kAnyAddress = 0;
inline constexpr std::uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

// The dotted text of address into text; text itself.
const char *ipv4_text(std::uint32_t address, char (&text)[16]);
// The host-order form of an address kept as the system keeps it in a socket
// address (network order, as `s_addr`): its first byte is the highest.
inline std::uint32_t ipv4_host_order(std::uint32_t network) {
    unsigned char b[4];
    std::memcpy(b, &network, sizeof b);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
           (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}
// The system's 16-byte IPv4 socket address (sockaddr_in) at out, filled
// from a; its unused bytes zero.
void ipv4_to_sockaddr(Ipv4 a, void *out);
// The address and port of the system's IPv4 socket address at in.
Ipv4 ipv4_from_sockaddr(const void *in);

// The IPv4 address of host, a dotted address or a name (the system's
// resolver, IPv4 answers only), into *address in host order. False when it
// is not found, with the resolver's text in *failure.
bool ipv4_resolve(const char *host, std::uint32_t *address, const char **failure);

// Starts the system's socket library once for the whole process (Windows);
// every call below starts it too. False with errno when it cannot start.
bool socket_library_start();

enum class SocketKind { kTcp, kUdp };

// New IPv4 socket of kind, close-on-exec; kNoSocket on failure.
Socket socket_open(SocketKind kind);
// Closes s; false when the system reports a failure (s is gone all the same).
bool socket_close(Socket s);
// Ends both directions of a connection; a reception blocked in this layer's
// wait on s is not woken by it everywhere: wait on a Waker beside s.
bool socket_shutdown(Socket s);
// Ends the sending direction only: the peer reads the end of the stream
// after what was sent, and s still receives what the peer sends.
bool socket_shutdown_send(Socket s);
// Whether socket_shutdown ends a socket_receive or poll_sockets that another
// thread waits in on s (POSIX: yes; Windows: not under every implementation,
// so a reader there waits on a Waker beside s).
#ifdef _WIN32
inline constexpr bool kShutdownWakesReceive = false;
#else
inline constexpr bool kShutdownWakesReceive = true;
#endif

// SO_REUSEADDR (on Windows SO_EXCLUSIVEADDRUSE, which gives the same rebinding
// while connections wait out their close, without letting another socket
// take the port): a restarted server binds its port again.
bool socket_reuse_address(Socket s);
bool socket_bind(Socket s, Ipv4 local);
// Listens with the system's longest queue of waiting connections and makes
// s non-blocking, so an accept after a wait never blocks.
bool socket_listen(Socket s);
// The address s is bound to.
bool socket_local_address(Socket s, Ipv4 *local);
// Connects s to remote, waiting until the connection is made or refused, or
// for at most timeout_ms when it is not negative (then errno ETIMEDOUT).
bool socket_connect(Socket s, Ipv4 remote, int timeout_ms = -1);
// Linux: a client socket bound to an address takes its port only at its
// connect; false (nothing done) where the system has no such option.
bool socket_bind_port_at_connect(Socket s);

// One accept on a listening socket, never waiting: the new connection
// (close-on-exec) with its peer in *peer when peer is not null; kNoSocket
// with errno EAGAIN or EWOULDBLOCK when none waits, ECONNABORTED when one
// went away before its accept (the next may wait behind it).
Socket socket_accept(Socket listener, Ipv4 *peer);

// SO_BROADCAST: datagrams of s may go to a broadcast address.
bool socket_broadcast(Socket s);

// SO_SNDBUF.
bool socket_send_buffer(Socket s, int bytes);
// TCP_NODELAY.
bool socket_no_delay(Socket s);
// Keepalive after idle_seconds without traffic, a probe every
// interval_seconds, the connection given up after probes unanswered ones;
// and bytes left unacknowledged give up after the same total time (Linux:
// TCP_USER_TIMEOUT; Windows: TCP_MAXRT where the system has it). Windows
// sets the times through SIO_KEEPALIVE_VALS, whose probe count is the
// system's own (10). False when keepalive itself is refused; a refused
// timing only loses that timing.
bool socket_keepalive(Socket s, int idle_seconds, int interval_seconds, int probes);

// One part of a scatter send.
struct SendPart {
    const void *data;
    std::size_t length;
};
inline constexpr int kSendPartsMax = 64;  // parts taken by one send at most

// One send of the parts in order that never waits: the bytes the system took
// (the first kSendPartsMax parts at most), or -1 with errno (EAGAIN or
// EWOULDBLOCK when it takes nothing now; EPIPE or ECONNRESET for a peer gone).
long long socket_send_nowait(Socket s, const SendPart *parts, int count);
// One send of length bytes, waiting for room: the bytes taken, or -1.
long long socket_send(Socket s, const void *data, std::size_t length);
// One reception of at most length bytes, waiting for them when wait is set:
// the bytes received, 0 when the peer closed, -1 (EAGAIN or EWOULDBLOCK
// when nothing waits and wait is not set).
long long socket_receive(Socket s, void *buffer, std::size_t length, bool wait);
// True once the peer of a connection has closed or reset it; bytes that
// wait for reading do not count. Never waits.
bool socket_peer_closed(Socket s);
// Whether socket_peer_closed sees a close that comes behind bytes still
// waiting (Linux: POLLRDHUP). Where it does not, only a reader that takes
// the bytes sees the close.
bool socket_peer_closed_behind_data();

// One datagram of length bytes to to: the bytes sent or -1.
long long socket_send_to(Socket s, const void *data, std::size_t length, Ipv4 to);
// One datagram, at most length bytes of it kept, its sender in *from:
// the bytes kept or -1 (EAGAIN or EWOULDBLOCK when nothing waits and wait is
// not set).
long long socket_receive_from(Socket s, void *buffer, std::size_t length, Ipv4 *from, bool wait);

// Whether err says a non-blocking call found nothing to do now.
bool error_would_block(int err);

}  // namespace crateclashers::platform
