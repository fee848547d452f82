// The discovery responder: answers the browsers' probes on the UDP port, the
// plain probe with the announcement and the details probe with the state of
// the server.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/server_core.hpp"
#include "crateclashers/server/server_info.hpp"

namespace crateclashers {

using namespace core;

namespace {

// The pause after a failed wait or reception: an error that persists is
// retried ten times a second, not in a busy loop.
constexpr auto kDiscoveryRetryPause = std::chrono::milliseconds(100);

// Pauses after an error, or until a stop begins: true then.
bool discovery_pause(platform::Socket stop) {
    if (stop == platform::kNoSocket) {
        std::this_thread::sleep_for(kDiscoveryRetryPause);
        return false;
    }
    platform::PollEntry entry{stop, platform::kReadable, 0};
    return platform::poll_sockets(&entry, 1, static_cast<int>(kDiscoveryRetryPause.count())) > 0 &&
           entry.found != 0;
}

// The details probe: its text, in a datagram at least as large as the probe
// a browser sends, so that the answer is never larger than the question.
bool is_details_probe(const char *buffer, size_t length, size_t received) {
    return received >= kDetailsProbeSize && length == kDetailsProbeLength &&
           memcmp(buffer, kDetailsProbe, kDetailsProbeLength) == 0;
}

// The details answer of the server as it is now; false while no TCP server
// runs (a browser could not join it: it gets the plain announcement alone)
// or when memory runs out.
bool discovery_details(std::string &details) {
    const int port = state().request_port.load(std::memory_order_acquire);
    if (port == 0)
        return false;
    try {
        const ServerInfo info = server_info();
        // The most clients the server takes: its maximum of players, within
        // its cap of clients in all.
        const int total = server_limits().clients_total;
        const int maximum = info.max_players > 0 ? std::min(info.max_players, total) : total;
        details = details_answer(info, port, live_client_count(), maximum, kDetailsProbeSize);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

namespace core {

void serve_discovery(ServerSocket *endpoint, platform::Socket stop) {
    char buffer[kRequestMax + 1];
    buffer[kRequestMax] = '\0';
    for (;;) {
        if (stop != platform::kNoSocket) {
            platform::PollEntry entries[2] = {
                {socket_of(endpoint->socket), platform::kReadable, 0},
                {stop, platform::kReadable, 0}};
            if (platform::poll_sockets(entries, 2, -1) < 0) {
                // An interruption is waited out again at once, a failure
                // after a pause.
                if (errno != EINTR && discovery_pause(stop))
                    return;
                continue;
            }
            if (entries[1].found != 0)
                return;
            if (entries[0].found == 0)
                continue;
        }
        const ssize_type received = endpoint->receive_op(endpoint, buffer, kRequestMax);
        if (received < 0) {
            report_socket(98, "Impossible de recevoir le demande de recherche");
            if (discovery_pause(stop))
                return;
            continue;
        }
        // Only the exact probe is answered: answering a leading part of it
        // (an empty datagram too) would reflect 26 bytes to any spoofed sender.
        const size_t length = strnlen(buffer, static_cast<size_t>(received));
        const char *answer = nullptr;
        std::string details;
        if (length == kProbeLength && memcmp(buffer, kProbe, kProbeLength) == 0) {
            answer = kAnnouncement;
        } else if (is_details_probe(buffer, length, static_cast<size_t>(received)) &&
                   discovery_details(details)) {
            answer = details.c_str();
        }
        if (answer != nullptr && !endpoint->send_op(endpoint, answer))
            report_socket(104, "Impossible de repondre à la recherche");
    }
}

void *discovery_main(void *arg) {
    t_server_thread = true;
    auto *endpoint = static_cast<ServerSocket *>(arg);
    serve_discovery(endpoint, state().stop.socket());
    server_close(endpoint);
    return nullptr;
}

}  // namespace core

void *udp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    t_server_thread = true;
    serve_discovery(static_cast<ServerSocket *>(arg), platform::kNoSocket);
    return nullptr;
}

}  // namespace crateclashers
