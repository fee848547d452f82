// IPv4 socket endpoints: the record shared by both kinds, the socket error
// number with its texts, the UDP endpoint and the functions serving both kinds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace crateclashers {

inline constexpr int SERV_UDP = 1;
inline constexpr int SERV_TCP = 2;

// One endpoint on the heap (malloc), owned by whoever created or cloned it.
// Its operations are reached through the slots, with the endpoint itself as
// first argument. A clone shares the descriptors of its source.
struct ServerSocket {
    int type;                 // SERV_UDP or SERV_TCP
    int socket;               // listening socket (TCP) or datagram socket (UDP)
    int socket_client;        // TCP: connection accepted last, -1 before or after a failed accept
    sockaddr_in addr;         // own address, filled by the bind operation
    sockaddr_in client_addr;  // UDP: sender of the last datagram, destination of sends;
                              // TCP: peer of socket_client
    socklen_t addr_len;       // 16; in-out length of client_addr for the UDP receive
    // Binds to the low 16 bits of port (TCP: and listens); 1, or 0 with the endpoint destroyed.
    int (*bind_op)(ServerSocket *endpoint, int port);
    // Zero-fills length bytes of buffer and receives into it; byte count or -1.
    ssize_t (*receive_op)(ServerSocket *endpoint, void *buffer, size_t length);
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
ssize_t server_receive_udp(ServerSocket *endpoint, void *buffer, size_t length);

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
