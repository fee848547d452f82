// Receptions on a client's request connection, and the reason of a client
// whose connection failed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/server/connection.hpp"

namespace crateclashers {

namespace {

using Clock = std::chrono::steady_clock;

// False when nothing came on s within timeout_ms (-1: no limit) and wake
// was not raised. An error of the wait counts as readable: the reception
// that follows reports it.
bool readable_within(platform::Socket s, platform::Socket wake, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        platform::PollEntry entries[2] = {{s, platform::kReadable, 0},
                                          {wake, platform::kReadable, 0}};
        int wait = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        const int ready = platform::poll_sockets(entries, 2, wait);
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
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
    case ENETUNREACH:
        return kLeaveVanished;
    default:
        return kLeaveClosed;
    }
}

ssize_type client_receive(Client *client, void *buffer, size_t length, int timeout_ms) {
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
    if (!session->received.empty()) {
        // Read by the acceptor before the registration: what the socket gave
        // first, so it comes first.
        memset(buffer, 0, length);
        const size_t taken = std::min(length, session->received.size());
        memcpy(buffer, session->received.data(), taken);
        session->received.erase(0, taken);
        return static_cast<ssize_type>(taken);
    }
    ServerSocket *endpoint = client->request_server;
    // A removal shuts the connection down before it takes the lock, which
    // ends this wait as it ends a blocked read; where a shutdown does not
    // wake a reader, the removal raises the session's waker, and the reader
    // always waits beside it.
    const platform::Socket wake = session->removal.socket();
    if (timeout_ms >= 0 || wake != platform::kNoSocket) {
        if (!readable_within(socket_of(endpoint->socket_client), wake, timeout_ms))
            return kReceiveTimedOut;
        if (record->removed.load(std::memory_order_acquire)) {
            memset(buffer, 0, length);
            return 0;
        }
    }
    const ssize_type received = endpoint->receive_op(endpoint, buffer, length);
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
