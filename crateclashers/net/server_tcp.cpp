#include "crateclashers/net/server_tcp.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crateclashers/log/error.hpp"
#include "crateclashers/net/endpoint.hpp"

namespace crateclashers {

namespace {

constexpr const char *kModule = "server_tcp";
// Connection attempts that may wait for an accept: the system caps any
// larger value at its own maximum (net.core.somaxconn), and a burst of
// joins beyond a short queue would have its SYNs dropped and resent a
// second later.
constexpr int kBacklog = INT_MAX;

void fail(int code, int line, const char *message, int errnum) {
    endpoint_fail(kModule, code, line, message, errnum);
}

}  // namespace

ServerSocket *server_create_tcp() {
    ServerSocket *endpoint = endpoint_create(SERV_TCP, kModule, 97);
    if (endpoint == nullptr)
        return nullptr;
    // Lets a restarted server bind its port while old connections still wait.
    const int reuse = 1;
    if (setsockopt(endpoint->socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        const int err = errno;
        endpoint_destroy(endpoint);
        fail(1, 109, "Impossible de modifier les options de la socket ", err);
        return nullptr;
    }
    return endpoint;
}

int server_bind_tcp(ServerSocket *endpoint, int port) {
    if (!endpoint_bind(endpoint, port, kModule))
        return 0;
    if (listen(endpoint->socket, kBacklog) != 0) {
        const int err = errno;
        endpoint_destroy(endpoint);
        fail(2, 40, "Impossible d'ecouter ", err);
        return 0;
    }
    return 1;
}

int server_accept_tcp(ServerSocket *endpoint) {
    int errnum = 0;
    if (endpoint_accept(endpoint, &errnum) != 1) {
        fail(3, 52, "Impossible d'accepter ", errnum != 0 ? errnum : EAGAIN);
        return 0;
    }
    return 1;
}

ssize_t server_receive_tcp(ServerSocket *endpoint, void *buffer, size_t length) {
    memset(buffer, 0, length);
    const ssize_t received = read(endpoint->socket_client, buffer, length);
    if (received < 0) {
        // The caller may still want to know why: errno is kept past the report.
        const int err = errno;
        fail(4, 66, "Impossible de récupèrer les données ", err);
        errno = err;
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
