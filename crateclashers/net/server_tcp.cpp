#include "crateclashers/net/server_tcp.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crateclashers/log/error.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"

namespace crateclashers {

namespace {

constexpr const char *kModule = "server_tcp";

void fail(int code, int line, const char *message, int errnum) {
    endpoint_fail(kModule, code, line, message, errnum);
}

}  // namespace

ServerSocket *server_create_tcp() {
    ServerSocket *endpoint = endpoint_create(SERV_TCP, kModule, 97);
    if (endpoint == nullptr)
        return nullptr;
    // Lets a restarted server bind its port while old connections still wait.
    if (!platform::socket_reuse_address(socket_of(endpoint->socket))) {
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
    // The longest queue the system allows: a burst of joins beyond a short
    // queue would have its SYNs dropped and resent a second later. The
    // socket is non-blocking from here on, so an acceptor that waits in a
    // poll never blocks in its accept.
    if (!platform::socket_listen(socket_of(endpoint->socket))) {
        const int err = errno;
        endpoint_destroy(endpoint);
        fail(2, 40, "Impossible d'ecouter ", err);
        return 0;
    }
    return 1;
}

int server_accept_tcp(ServerSocket *endpoint) {
    // The listening socket is non-blocking: the accept waits for a
    // connection in a poll, as a blocking accept would.
    for (;;) {
        int errnum = 0;
        const int accepted = endpoint_accept(endpoint, &errnum);
        if (accepted == 1)
            return 1;
        if (accepted == 0) {
            platform::PollEntry entry{socket_of(endpoint->socket), platform::kReadable, 0};
            if (platform::poll_sockets(&entry, 1, -1) >= 0 || errno == EINTR)
                continue;
            errnum = errno;
        }
        fail(3, 52, "Impossible d'accepter ", errnum != 0 ? errnum : EAGAIN);
        return 0;
    }
}

ssize_type server_receive_tcp(ServerSocket *endpoint, void *buffer, size_t length) {
    memset(buffer, 0, length);
    const auto received = static_cast<ssize_type>(
        platform::socket_receive(socket_of(endpoint->socket_client), buffer, length, true));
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
    // written. A closed peer gives EPIPE, never SIGPIPE.
    while (rest > 0) {
        const long long written =
            platform::socket_send(socket_of(endpoint->socket_client), text, rest);
        if (written < 0) {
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
    if (!platform::socket_close(socket_of(endpoint->socket_client))) {
        fail(6, 137, "Impossible de fermer la socket ", errno);
        return 0;
    }
    return 1;
}

}  // namespace crateclashers
