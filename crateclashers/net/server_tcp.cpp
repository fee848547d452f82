#include "crateclashers/net/server_tcp.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crateclashers/log/error.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

namespace {

constexpr const char *kModule = "server_tcp";
constexpr int kBacklog = 128;

// Records the failure code, then writes the diagnostic with the failed call's error.
void fail(int code, int line, const char *message, int errnum) {
    serrno.store(code, std::memory_order_relaxed);
    diag_perror(kModule, line, message, errnum);
}

// Closes the socket and releases the record of an endpoint whose bind failed.
void destroy(ServerSocket *endpoint) {
    close(endpoint->socket);
    free(endpoint);
}

}  // namespace

ServerSocket *server_create_tcp() {
    std::unique_ptr<ServerSocket, FreeDeleter> endpoint(
        static_cast<ServerSocket *>(calloc(1, sizeof(ServerSocket))));
    if (!endpoint) {
        fail(1, 97, "Impossible de créer la socket ", ENOMEM);
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        const int err = errno;
        endpoint.reset();
        fail(1, 97, "Impossible de créer la socket ", err);
        return nullptr;
    }
    // Lets a restarted server bind its port while old connections still wait.
    const int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        const int err = errno;
        close(fd);
        endpoint.reset();
        fail(1, 109, "Impossible de modifier les options de la socket ", err);
        return nullptr;
    }
    *endpoint = ServerSocket{
        .type = SERV_TCP,
        .socket = fd,
        .socket_client = -1,
        .addr = {},
        .client_addr = {},
        .addr_len = sizeof(sockaddr_in),
        .bind_op = server_bind_tcp,
        .receive_op = server_receive_tcp,
        .send_op = server_send_tcp,
        .accept_op = server_accept_tcp,
    };
    return endpoint.release();
}

int server_bind_tcp(ServerSocket *endpoint, int port) {
    endpoint->addr.sin_family = AF_INET;
    endpoint->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    endpoint->addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(endpoint->socket, reinterpret_cast<const sockaddr *>(&endpoint->addr),
             sizeof(sockaddr_in)) != 0) {
        const int err = errno;
        destroy(endpoint);
        fail(2, 31, "Impossible de bind la socket ", err);
        return 0;
    }
    if (listen(endpoint->socket, kBacklog) != 0) {
        const int err = errno;
        destroy(endpoint);
        fail(2, 40, "Impossible d'ecouter ", err);
        return 0;
    }
    return 1;
}

int server_accept_tcp(ServerSocket *endpoint) {
    endpoint->socket_client = accept(endpoint->socket, nullptr, nullptr);
    if (endpoint->socket_client < 0) {
        fail(3, 52, "Impossible d'accepter ", errno);
        return 0;
    }
    return 1;
}

ssize_t server_receive_tcp(ServerSocket *endpoint, void *buffer, size_t length) {
    memset(buffer, 0, length);
    const ssize_t received = read(endpoint->socket_client, buffer, length);
    if (received < 0) {
        fail(4, 66, "Impossible de récupèrer les données ", errno);
        return -1;
    }
    return received;
}

int server_send_tcp(ServerSocket *endpoint, const char *text) {
    size_t rest = strlen(text);
    // A reply cut by a short write would be lost: send the rest until all is
    // written. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    while (rest > 0) {
        const ssize_t written = send(endpoint->socket_client, text, rest, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(5, 78, "Impossible d'envoyer les données ", errno);
            return 0;
        }
        text += written;
        rest -= static_cast<size_t>(written);
    }
    return 1;
}

int server_close_client(ServerSocket *endpoint) {
    if (endpoint->type != SERV_TCP) {
        serrno.store(7, std::memory_order_relaxed);
        diag_message(kModule, 130, "Type de la socket incorrect");
        return 0;
    }
    if (close(endpoint->socket_client) != 0) {
        fail(6, 137, "Impossible de fermer la socket ", errno);
        return 0;
    }
    return 1;
}

}  // namespace crateclashers
