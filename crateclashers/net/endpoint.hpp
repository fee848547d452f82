// Private to the library (not installed): what the TCP and UDP endpoints
// share (their construction, their bind, their failure report) and the
// non-blocking send of the server's outbound queues.
#pragma once

#include <cstddef>

#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/platform/socket.hpp"

namespace crateclashers {

// The socket an endpoint's descriptor number names.
inline platform::Socket socket_of(int number) {
    return platform::socket_from_number(number);
}

// An endpoint's record of an address, and back.
SocketAddress socket_address(platform::Ipv4 address);
platform::Ipv4 ipv4_of(const SocketAddress &address);

// Stores code in serrno, then writes "Erreur dans le fichier <module> ligne
// <line>, <message>: <text of errnum>\n".
void endpoint_fail(const char *module, int code, int line, const char *message, int errnum);

// New endpoint of kind (SERV_TCP or SERV_UDP) on a close-on-exec socket, its
// slots filled for that kind; null after the failure report of module at line.
ServerSocket *endpoint_create(int kind, const char *module, int line);

// Binds the endpoint's socket to the low 16 bits of port on every address;
// false after destroying the endpoint and reporting line 31 of module.
bool endpoint_bind(ServerSocket *endpoint, int port, const char *module);

// Closes the endpoint's own socket and releases the record (a failed bind).
void endpoint_destroy(ServerSocket *endpoint);

// One accept on the endpoint's listening socket without a report: 1 with
// the new connection (close-on-exec) in socket_client and its peer in
// client_addr; 0 when nothing waits (on a non-blocking socket); -1 with the
// accept's error in *errnum, socket_client then -1.
int endpoint_accept(ServerSocket *endpoint, int *errnum);

// One non-blocking send of the buffers on socket_client, never raising
// SIGPIPE: the bytes the system took (0 when it took none for now), or -1
// after the line 78 report of server_tcp; *errnum receives the failure's error.
ssize_type server_send_tcp_nowait(ServerSocket *endpoint, const platform::SendPart *parts,
                                  int count, int *errnum);

// The line 78 report of server_tcp for a send that is given up without a
// failed system call (a backlog past its bound), with errnum's text.
void server_report_send_failure(int errnum);

}  // namespace crateclashers
