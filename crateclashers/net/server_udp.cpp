/*
 * Exchanges datagrams over one endpoint record and releases or copies records of both kinds. A
 * receive stores the sender in client_addr, and the next send reads its destination there, so
 * replying needs no address argument but a receive in between redirects it. Failures pass through
 * fail, which tags them with this module's name.
 */
#include "crateclashers/net/server_udp.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/platform/socket.hpp"

namespace crateclashers {

std::atomic<int> serrno{0};

// Indexed by the code given to fail: 4 is reception, 5 sending, 6 closing, so the order must
// follow the codes.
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

void fail(int code, int line, const char *message, int errnum) {
    endpoint_fail(kModule, code, line, message, errnum);
}

}  // namespace

ServerSocket *server_create_udp() {
    return endpoint_create(SERV_UDP, kModule, 81);
}

int server_bind(ServerSocket *endpoint, int port) {
    return endpoint_bind(endpoint, port, kModule) ? 1 : 0;
}

ssize_type server_receive_udp(ServerSocket *endpoint, void *buffer, size_t length) {
    // Clears what a short datagram leaves untouched: with length 8, "ping" returns 4 and bytes 4
    // to 7 stay zero.
    memset(buffer, 0, length);
    platform::Ipv4 sender{};
    const long long received = platform::socket_receive_from(socket_of(endpoint->socket), buffer,
                                                             length, &sender, true);
    if (received < 0) {
        fail(4, 47, "Impossible de récupèrer les données ", errno);
        return -1;
    }
    // Reached only on success, so a failed receive keeps the previous destination.
    endpoint->client_addr = socket_address(sender);
    endpoint->addr_len = sizeof(SocketAddress);
    return static_cast<ssize_type>(received);
}

int server_send_udp(ServerSocket *endpoint, const char *text) {
    // Empty text still makes the call, with length 0.
    if (platform::socket_send_to(socket_of(endpoint->socket), text, strlen(text),
                                 ipv4_of(endpoint->client_addr)) < 0) {
        fail(5, 63, "Impossible d'envoyer les données ", errno);
        return 0;
    }
    return 1;
}

void server_close(ServerSocket *endpoint) {
    if (endpoint == nullptr)
        return;
    if (!platform::socket_close(socket_of(endpoint->socket)))
        fail(6, 104, "Impossible de fermer la socket ", errno);
    free(endpoint);
}

ServerSocket *server_clone(const ServerSocket *endpoint) {
    auto *copy = static_cast<ServerSocket *>(malloc(sizeof(ServerSocket)));
    // Without memory, serrno stays unchanged and nothing is reported.
    if (copy != nullptr)
        *copy = *endpoint;
    return copy;
}

}  // namespace crateclashers
