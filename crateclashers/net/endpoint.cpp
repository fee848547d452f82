/*
 * Creates, binds, accepts on and sends through IPv4 server sockets, turning platform failures into
 * an error code plus a diagnostic. An endpoint is one heap block: creation hands it to the caller,
 * and it ends in the destroy call or in a bind that fails. Accepting stores the new connection in
 * the endpoint, and the non-blocking send then writes to that stored connection. Failing calls
 * copy errno before doing anything else that could change it.
 */
#include "crateclashers/net/endpoint.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crateclashers/log/error.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

// Writing the bytes by shifts gives the same layout on any host byte order: port 8080 (0x1F90) is
// stored as 0x1F, then 0x90.
SocketAddress socket_address(platform::Ipv4 address) {
    SocketAddress result{};
    result.family = kAddressFamilyIpv4;
    // Both in network byte order: the highest byte first in memory.
    const unsigned char port[2] = {static_cast<unsigned char>(address.port >> 8),
                                   static_cast<unsigned char>(address.port)};
    const unsigned char host[4] = {
        static_cast<unsigned char>(address.address >> 24),
        static_cast<unsigned char>(address.address >> 16),
        static_cast<unsigned char>(address.address >> 8), static_cast<unsigned char>(address.address)};
    memcpy(&result.port, port, sizeof port);
    memcpy(&result.address, host, sizeof host);
    return result;
}

platform::Ipv4 ipv4_of(const SocketAddress &address) {
    return platform::Ipv4{socket_address_host(address),
                          static_cast<std::uint16_t>(socket_address_port(address))};
}

// errnum is passed in rather than read from errno here, so callers can clean up before they
// report.
void endpoint_fail(const char *module, int code, int line, const char *message, int errnum) {
    serrno.store(code, std::memory_order_relaxed);
    diag_perror(module, line, message, errnum);
}

// Any kind other than SERV_TCP yields a UDP endpoint, whose accept_op is null and must not be
// called. Returns null after reporting a failure.
ServerSocket *endpoint_create(int kind, const char *module, int line) {
    std::unique_ptr<ServerSocket, FreeDeleter> endpoint(
        static_cast<ServerSocket *>(calloc(1, sizeof(ServerSocket))));
    if (!endpoint) {
        endpoint_fail(module, 1, line, "Impossible de créer la socket ", ENOMEM);
        return nullptr;
    }
    const bool tcp = kind == SERV_TCP;
    // Close-on-exec: a host that starts other programs keeps its ports to itself.
    const platform::Socket s =
        platform::socket_open(tcp ? platform::SocketKind::kTcp : platform::SocketKind::kUdp);
    if (s == platform::kNoSocket) {
        // Saved first, because freeing the endpoint may change errno.
        const int err = errno;
        endpoint.reset();
        endpoint_fail(module, 1, line, "Impossible de créer la socket ", err);
        return nullptr;
    }
    *endpoint = ServerSocket{
        .type = kind,
        .socket = platform::socket_number(s),
        .socket_client = -1,
        .addr = {},
        .client_addr = {},
        .addr_len = sizeof(SocketAddress),
        .bind_op = tcp ? server_bind_tcp : server_bind,
        .receive_op = tcp ? server_receive_tcp : server_receive_udp,
        .send_op = tcp ? server_send_tcp : server_send_udp,
        .accept_op = tcp ? server_accept_tcp : nullptr,
    };
    return endpoint.release();
}

// Closes the listening socket only; a connection held in socket_client stays open and is the
// caller's to close.
void endpoint_destroy(ServerSocket *endpoint) {
    platform::socket_close(socket_of(endpoint->socket));
    free(endpoint);
}

// On false the endpoint has already been closed and freed, so the caller must drop its pointer.
bool endpoint_bind(ServerSocket *endpoint, int port, const char *module) {
    const platform::Ipv4 local{platform::kAnyAddress, static_cast<std::uint16_t>(port)};
    endpoint->addr = socket_address(local);
    if (!platform::socket_bind(socket_of(endpoint->socket), local)) {
        const int err = errno;
        endpoint_destroy(endpoint);
        endpoint_fail(module, 2, 31, "Impossible de bind la socket ", err);
        return false;
    }
    return true;
}

// Returns 1 with a connection stored, 0 when none is waiting, and -1 with *errnum set.
int endpoint_accept(ServerSocket *endpoint, int *errnum) {
    for (;;) {
        platform::Ipv4 peer{};
        const platform::Socket s = platform::socket_accept(socket_of(endpoint->socket), &peer);
        // Overwritten on every attempt, even a failed one, so the caller must take the previous
        // connection out before accepting again.
        endpoint->socket_client = platform::socket_number(s);
        if (s != platform::kNoSocket) {
            endpoint->client_addr = socket_address(peer);
            return 1;
        }
        // A connection that went away before its accept: the next one may be
        // waiting behind it.
        if (errno == ECONNABORTED)
            continue;
        if (platform::error_would_block(errno))
            return 0;
        *errnum = errno;
        return -1;
    }
}

// Returns the number of bytes taken, which may be less than the parts hold; the caller keeps the
// rest. A stream that would block gives 0, not an error, and leaves *errnum untouched.
ssize_type server_send_tcp_nowait(ServerSocket *endpoint, const platform::SendPart *parts,
                                  int count, int *errnum) {
    const long long sent =
        platform::socket_send_nowait(socket_of(endpoint->socket_client), parts, count);
    if (sent >= 0)
        return static_cast<ssize_type>(sent);
    if (platform::error_would_block(errno))
        return 0;
    *errnum = errno;
    endpoint_fail("server_tcp", 5, 78, "Impossible d'envoyer les données ", *errnum);
    return -1;
}

// Gives a send that failed elsewhere the same code and diagnostic as server_send_tcp_nowait, which
// already reports its own failures.
void server_report_send_failure(int errnum) {
    endpoint_fail("server_tcp", 5, 78, "Impossible d'envoyer les données ", errnum);
}

}  // namespace crateclashers
