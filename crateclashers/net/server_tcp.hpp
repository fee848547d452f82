// TCP socket endpoint: a listening socket with the connection accepted on it last.
#pragma once

#include <cstddef>

#include "crateclashers/net/server_udp.hpp"

namespace crateclashers {

// New unbound TCP endpoint with SO_REUSEADDR set, owned by the caller
// (release with server_close), or null with serrno 1 and a diagnostic.
ServerSocket *server_create_tcp();

// TCP bind operation: binds and listens (backlog: the system's maximum); 1,
// or 0 with serrno 2,
// a diagnostic and the endpoint destroyed.
int server_bind_tcp(ServerSocket *endpoint, int port);

// TCP accept operation: stores the new connection (close-on-exec; or -1) in socket_client
// without closing the one held before, and its peer's address in client_addr; 1, or 0
// with serrno 3 and a diagnostic.
int server_accept_tcp(ServerSocket *endpoint);

// TCP receive operation: one read from socket_client after zero-filling
// length bytes; bytes read (0: peer closed), or -1 with serrno 4, a diagnostic
// and errno still telling the read's error.
ssize_type server_receive_tcp(ServerSocket *endpoint, void *buffer, size_t length);

// TCP send operation: writes the whole text (without its NUL) to
// socket_client, never raising SIGPIPE; 1, or 0 with serrno 5 and a diagnostic.
int server_send_tcp(ServerSocket *endpoint, const char *text);

// Closes socket_client of a TCP endpoint, keeping the record; 1, or 0 with
// serrno 7 (not TCP, nothing closed) or 6 (close failed) and a diagnostic.
int server_close_client(ServerSocket *endpoint);

}  // namespace crateclashers
