// The outbound queues of the clients' connections: a send goes out at once
// when the socket takes it, else waits whole in its connection's queue for
// the writer, within the bound of one queue and the budget of all.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/limits.hpp"

namespace crateclashers {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes in every connection's queue together, for the outbound budget.
std::atomic<size_t> g_outbound{0};

// Bytes of queues dropped since the allocator was last asked to give its
// free memory back. The queues of clients cut off are freed in whichever
// thread drops them while others allocate in their own arenas: without
// this, each arena keeps its own peak and the process the sum of them.
std::atomic<size_t> g_dropped{0};
constexpr size_t kGiveBackAfter = size_t{8} << 20;

// Needs the connection's lock.
void append(Connection &connection, const platform::SendPart *parts, int count, size_t skip) {
    std::string message;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].length;
    message.reserve(total - skip);
    for (int i = 0; i < count; ++i) {
        const char *bytes = static_cast<const char *>(parts[i].data);
        size_t length = parts[i].length;
        const size_t skipped = std::min(skip, length);
        skip -= skipped;
        message.append(bytes + skipped, length - skipped);
    }
    connection.queued += message.size();
    g_outbound.fetch_add(message.size(), std::memory_order_relaxed);
    connection.queue.push_back(std::move(message));
}

}  // namespace

int client_send(Client *client, bool notification, const platform::SendPart *parts, int count) {
    ClientRecord *record = record_of(client);
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].length;
    int reason = 0;
    int unwatched = 0;  // the error that kept the writer from taking the connection
    // The lines of a failed send are the client's, and are only queued
    // while the connection's lock is held.
    const DiagPeer peer(record->peer_address.load(std::memory_order_relaxed));
    {
        const OutputQueueOnly queue_only;
        SessionPin session(record);
        if (!session)
            return -1;
        Connection &connection = notification ? session->notify : session->request;
        std::lock_guard guard(connection.lock);
        if (record->removed.load(std::memory_order_acquire))
            return -1;
        // A stop is under way: nothing more goes out, nobody is dropped
        // here (the stop removes every client with its own reason).
        if (server_stopping())
            return 0;
        if (connection.peer_closed.load(std::memory_order_acquire)) {
            server_report_send_failure(EPIPE);
            reason = kLeaveClosed;
        } else if (connection.queue.empty()) {
            int errnum = 0;
            const ssize_type sent = server_send_tcp_nowait(connection.endpoint, parts, count, &errnum);
            if (sent < 0) {
                reason = leave_reason_of(errnum);
            } else if (static_cast<size_t>(sent) == total) {
                return 1;
            } else {
                // Whole, however large: a big reply still reaches a slow reader.
                append(connection, parts, count, static_cast<size_t>(sent));
                connection.progress.store(progress_ticks(Clock::now()), std::memory_order_relaxed);
                // Still open under this lock, so the descriptor is this connection's.
                writer_enlist(&connection, &unwatched);
            }
        } else if (connection.queued - (connection.queue.front().size() - connection.offset) +
                       total >
                   kBacklogMax) {
            // The message going out now is not counted: one larger than the
            // bound, taken whole, still lets the bound's worth queue behind it.
            server_report_send_failure(ENOBUFS);
            reason = kLeaveCutOff;
        } else {
            append(connection, parts, count, 0);
        }
    }
    if (unwatched != 0) {
        writer_failed(record, unwatched);
        return 0;
    }
    if (reason != 0) {
        // A reception has seen the peer close: the client's thread counts its
        // failures and removes it, with their lines, as for any departure.
        if (notification || !(record->peer_gone.load(std::memory_order_relaxed) ||
                              record->vanished.load(std::memory_order_relaxed)))
            drop_client(record, reason);
        return 0;
    }
    if (g_outbound.load(std::memory_order_relaxed) > server_limits().outbound_budget)
        enforce_outbound_budget();
    return 1;
}

int client_send_request(Client *client, const char *text) {
    const platform::SendPart part{text, strlen(text)};
    return client_send(client, false, &part, 1);
}

int client_send_notify(Client *client, const char *text) {
    const platform::SendPart part{text, strlen(text)};
    return client_send(client, true, &part, 1);
}

bool wait_queues_empty(std::chrono::steady_clock::time_point deadline) {
    std::vector<Client *> clients;
    for (;;) {
        live_clients(clients);
        bool empty = true;
        for (size_t i = 0; i < clients.size() && empty; ++i) {
            ClientRecord *record = record_of(clients[i]);
            SessionPin session(record);
            if (!session)
                continue;
            for (Connection *connection : {&session->request, &session->notify}) {
                std::lock_guard guard(connection->lock);
                empty = empty && (connection->queued == 0 || record->removed.load());
            }
        }
        if (empty)
            return true;
        if (Clock::now() >= deadline)
            return false;
        // The writer drains the queues as their sockets take bytes; this
        // only looks whether it is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void connection_discard(Connection &connection) {
    connection.queue.clear();
    connection.offset = 0;
    g_outbound.fetch_sub(connection.queued, std::memory_order_relaxed);
    g_dropped.fetch_add(connection.queued, std::memory_order_relaxed);
    connection.queued = 0;
}

void give_back_dropped_memory() {
    if (g_dropped.load(std::memory_order_relaxed) < kGiveBackAfter ||
        g_dropped.exchange(0, std::memory_order_relaxed) < kGiveBackAfter)
        return;
    platform::give_back_free_memory();
}

void outbound_sent(size_t bytes) {
    g_outbound.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t outbound_queued() {
    return g_outbound.load(std::memory_order_relaxed);
}

}  // namespace crateclashers
