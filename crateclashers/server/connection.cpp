// Receptions on a client's request connection, and the reason of a client
// whose connection failed.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/server/connection.hpp"

namespace crateclashers {

namespace {

using Clock = std::chrono::steady_clock;

// False when nothing came on fd within timeout_ms. An error of the wait
// counts as readable: the reception that follows reports it.
bool readable_within(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int ready = poll(&entry, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
        if (ready == 0)
            return false;
    }
}

}  // namespace

int leave_reason_of(int errnum) {
    switch (errnum) {
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
        return kLeaveVanished;
    default:
        return kLeaveClosed;
    }
}

ssize_t client_receive(Client *client, void *buffer, size_t length, int timeout_ms) {
    ClientRecord *record = record_of(client);
    SessionPin session(record);
    if (!session) {
        memset(buffer, 0, length);
        return 0;
    }
    std::lock_guard guard(session->request_read);
    if (record->removed.load(std::memory_order_acquire)) {
        memset(buffer, 0, length);
        return 0;
    }
    ServerSocket *endpoint = client->request_server;
    // A removal shuts the connection down before it takes the lock, which
    // ends this wait as it ends a blocked read.
    if (timeout_ms >= 0 && !readable_within(endpoint->socket_client, timeout_ms))
        return kReceiveTimedOut;
    const ssize_t received = endpoint->receive_op(endpoint, buffer, length);
    if (received == 0) {
        record->peer_gone.store(true, std::memory_order_relaxed);
    } else if (received < 0) {
        const int errnum = errno;
        if (leave_reason_of(errnum) == kLeaveVanished)
            record->vanished.store(true, std::memory_order_relaxed);
        else
            record->peer_gone.store(true, std::memory_order_relaxed);
        errno = errnum;
    }
    return received;
}

}  // namespace crateclashers
