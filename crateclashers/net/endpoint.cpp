#include "crateclashers/net/endpoint.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "crateclashers/log/error.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

void endpoint_fail(const char *module, int code, int line, const char *message, int errnum) {
    serrno.store(code, std::memory_order_relaxed);
    diag_perror(module, line, message, errnum);
}

ServerSocket *endpoint_create(int kind, const char *module, int line) {
    std::unique_ptr<ServerSocket, FreeDeleter> endpoint(
        static_cast<ServerSocket *>(calloc(1, sizeof(ServerSocket))));
    if (!endpoint) {
        endpoint_fail(module, 1, line, "Impossible de créer la socket ", ENOMEM);
        return nullptr;
    }
    const bool tcp = kind == SERV_TCP;
    // Close-on-exec: a host that starts other programs keeps its ports to itself.
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                            tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0) {
        const int err = errno;
        endpoint.reset();
        endpoint_fail(module, 1, line, "Impossible de créer la socket ", err);
        return nullptr;
    }
    *endpoint = ServerSocket{
        .type = kind,
        .socket = fd,
        .socket_client = -1,
        .addr = {},
        .client_addr = {},
        .addr_len = sizeof(sockaddr_in),
        .bind_op = tcp ? server_bind_tcp : server_bind,
        .receive_op = tcp ? server_receive_tcp : server_receive_udp,
        .send_op = tcp ? server_send_tcp : server_send_udp,
        .accept_op = tcp ? server_accept_tcp : nullptr,
    };
    return endpoint.release();
}

void endpoint_destroy(ServerSocket *endpoint) {
    close(endpoint->socket);
    free(endpoint);
}

bool endpoint_bind(ServerSocket *endpoint, int port, const char *module) {
    endpoint->addr.sin_family = AF_INET;
    endpoint->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    endpoint->addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(endpoint->socket, reinterpret_cast<const sockaddr *>(&endpoint->addr),
             sizeof(sockaddr_in)) != 0) {
        const int err = errno;
        endpoint_destroy(endpoint);
        endpoint_fail(module, 2, 31, "Impossible de bind la socket ", err);
        return false;
    }
    return true;
}

int endpoint_accept(ServerSocket *endpoint, int *errnum) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        endpoint->socket_client = accept4(endpoint->socket, reinterpret_cast<sockaddr *>(&peer),
                                          &length, SOCK_CLOEXEC);
        if (endpoint->socket_client >= 0) {
            endpoint->client_addr = peer;
            return 1;
        }
        // Interrupted, or a connection that went away before its accept:
        // the next one may be waiting behind it.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        *errnum = errno;
        return -1;
    }
}

ssize_t server_send_tcp_nowait(ServerSocket *endpoint, const iovec *parts, int count,
                               int *errnum) {
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t sent =
            sendmsg(endpoint->socket_client, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        *errnum = errno;
        endpoint_fail("server_tcp", 5, 78, "Impossible d'envoyer les données ", *errnum);
        return -1;
    }
}

void server_report_send_failure(int errnum) {
    endpoint_fail("server_tcp", 5, 78, "Impossible d'envoyer les données ", errnum);
}

}  // namespace crateclashers
