// IPv4 socket endpoints: the record shared by both kinds, the socket error
// number with its texts, the UDP endpoint and the functions serving both kinds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace crateclashers {

inline constexpr int SERV_UDP = 1;
inline constexpr int SERV_TCP = 2;

// The signed byte count of a reception: the system's ssize_t where it has one.
using ssize_type = std::ptrdiff_t;

// An IPv4 socket address in the system's own layout (sockaddr_in), without
// the system's headers: family, port, address, eight zero bytes.
struct SocketAddress {
    std::uint16_t family;      // kAddressFamilyIpv4 once filled, 0 while empty
    std::uint16_t port;        // network byte order
    std::uint32_t address;     // network byte order, as the system's s_addr
    unsigned char zero[8];
};
static_assert(sizeof(SocketAddress) == 16);

// The family of an IPv4 address (AF_INET, 2 on every system served).
inline constexpr std::uint16_t kAddressFamilyIpv4 = 2;

// The port of address in host byte order.
inline int socket_address_port(const SocketAddress &address) {
    const auto *b = reinterpret_cast<const unsigned char *>(&address.port);
    return (b[0] << 8) | b[1];
}

// The IPv4 address of address in host byte order (127.0.0.1 is 0x7f000001).
inline std::uint32_t socket_address_host(const SocketAddress &address) {
    const auto *b = reinterpret_cast<const unsigned char *>(&address.address);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
           (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// One endpoint on the heap (malloc), owned by whoever created or cloned it.
// Its operations are reached through the slots, with the endpoint itself as
// first argument. A clone shares the descriptors of its source.
struct ServerSocket {
    int type;                 // SERV_UDP or SERV_TCP
    int socket;               // listening socket (TCP) or datagram socket (UDP)
    int socket_client;        // TCP: connection accepted last, -1 before or after a failed accept
    SocketAddress addr;         // own address, filled by the bind operation
    SocketAddress client_addr;  // UDP: sender of the last datagram, destination of sends;
                                // TCP: peer of socket_client
    std::uint32_t addr_len;     // 16, the length of client_addr
    // Binds to the low 16 bits of port (TCP: and listens); 1, or 0 with the endpoint destroyed.
    int (*bind_op)(ServerSocket *endpoint, int port);
    // Zero-fills length bytes of buffer and receives into it; byte count or -1.
    ssize_type (*receive_op)(ServerSocket *endpoint, void *buffer, size_t length);
    // Sends text without its terminating NUL; 1 or 0.
    int (*send_op)(ServerSocket *endpoint, const char *text);
    // Accepts one connection into socket_client; 1 or 0. Null for UDP.
    int (*accept_op)(ServerSocket *endpoint);
};

// Code of the last endpoint failure in any thread, 0 to 7; never reset to 0.
extern std::atomic<int> serrno;

// The text of each serrno code; serrlib[0] is "Reussite".
extern const char *const serrlib[8];

// New unbound UDP endpoint, owned by the caller (release with server_close),
// or null with serrno 1 and a diagnostic.
ServerSocket *server_create_udp();

// UDP bind operation: 1 bound; 0 with serrno 2, a diagnostic and the endpoint destroyed.
int server_bind(ServerSocket *endpoint, int port);

// UDP receive operation: one datagram cut to length, its sender kept in
// client_addr; bytes kept, or -1 with serrno 4 and a diagnostic.
ssize_type server_receive_udp(ServerSocket *endpoint, void *buffer, size_t length);

// UDP send operation: one datagram to client_addr; 1, or 0 with serrno 5 and a diagnostic.
int server_send_udp(ServerSocket *endpoint, const char *text);

// Closes the endpoint's own socket (never socket_client) and releases the
// record in every case; a failed close stores serrno 6 with a diagnostic.
// Never for a clone: it would close the source's socket.
void server_close(ServerSocket *endpoint);

// New record (malloc) with every field copied, sharing the descriptors; the
// holder releases it with free after server_close_client. Null if no memory.
ServerSocket *server_clone(const ServerSocket *endpoint);

}  // namespace crateclashers
