#include "crateclashers/net/server_udp.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crateclashers/log/error.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

std::atomic<int> serrno{0};

const char *const serrlib[8] = {
    "Reussite",
    "Erreur lors de la creation de la socket",
    "Erreur lors du bind de la socket",
    "Erreur lors l'acceptation d'une connexion TCP",
    "Erreur lors de la reception des données",
    "Erreur lors de l'envoi des données",
    "Erreur lors de la fermeture de la socket",
    "Erreur mauvais type de socket",
};

namespace {

constexpr const char *kModule = "server_udp";

// Records the failure code, then writes the diagnostic with the failed call's error.
void fail(int code, int line, const char *message, int errnum) {
    serrno.store(code, std::memory_order_relaxed);
    diag_perror(kModule, line, message, errnum);
}

}  // namespace

ServerSocket *server_create_udp() {
    std::unique_ptr<ServerSocket, FreeDeleter> endpoint(
        static_cast<ServerSocket *>(calloc(1, sizeof(ServerSocket))));
    if (!endpoint) {
        fail(1, 81, "Impossible de créer la socket ", ENOMEM);
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        const int err = errno;
        endpoint.reset();
        fail(1, 81, "Impossible de créer la socket ", err);
        return nullptr;
    }
    *endpoint = ServerSocket{
        .type = SERV_UDP,
        .socket = fd,
        .socket_client = -1,
        .addr = {},
        .client_addr = {},
        .addr_len = sizeof(sockaddr_in),
        .bind_op = server_bind,
        .receive_op = server_receive_udp,
        .send_op = server_send_udp,
        .accept_op = nullptr,
    };
    return endpoint.release();
}

int server_bind(ServerSocket *endpoint, int port) {
    endpoint->addr.sin_family = AF_INET;
    endpoint->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    endpoint->addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(endpoint->socket, reinterpret_cast<const sockaddr *>(&endpoint->addr),
             sizeof(sockaddr_in)) != 0) {
        const int err = errno;
        close(endpoint->socket);
        free(endpoint);
        fail(2, 31, "Impossible de bind la socket ", err);
        return 0;
    }
    return 1;
}

ssize_t server_receive_udp(ServerSocket *endpoint, void *buffer, size_t length) {
    memset(buffer, 0, length);
    const ssize_t received =
        recvfrom(endpoint->socket, buffer, length, 0,
                 reinterpret_cast<sockaddr *>(&endpoint->client_addr), &endpoint->addr_len);
    if (received < 0) {
        fail(4, 47, "Impossible de récupèrer les données ", errno);
        return -1;
    }
    return received;
}

int server_send_udp(ServerSocket *endpoint, const char *text) {
    if (sendto(endpoint->socket, text, strlen(text), 0,
               reinterpret_cast<const sockaddr *>(&endpoint->client_addr),
               sizeof(sockaddr_in)) < 0) {
        fail(5, 63, "Impossible d'envoyer les données ", errno);
        return 0;
    }
    return 1;
}

void server_close(ServerSocket *endpoint) {
    if (endpoint == nullptr)
        return;
    if (close(endpoint->socket) != 0)
        fail(6, 104, "Impossible de fermer la socket ", errno);
    free(endpoint);
}

ServerSocket *server_clone(const ServerSocket *endpoint) {
    auto *copy = static_cast<ServerSocket *>(malloc(sizeof(ServerSocket)));
    if (copy != nullptr)
        *copy = *endpoint;
    return copy;
}

}  // namespace crateclashers
