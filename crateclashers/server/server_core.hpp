// Private to the library (not installed): what the modules of the server
// core share. The lifecycle owns the state of the servers' threads and the
// diagnostics of the core; discovery, dispatch and the acceptor each give
// the others the entry points of their threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crateclashers/log/error.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/routing.hpp"

namespace crateclashers::core {

using Clock = std::chrono::steady_clock;

// The module every diagnostic line of the core names.
inline constexpr const char *kModule = "crateclashers_server";

// Threads of the servers: the discovery responders and the acceptors, and
// the client threads that the acceptors start. All are joined by a stop.
struct ServerState {
    std::mutex lifecycle;  // launches and stops
    platform::Waker stop;  // raised from the start of a stop on
    platform::Waker reap;  // raised by a client thread that ended
    std::atomic<bool> stopping{false};
    std::atomic<ClientJoinHandler> on_join{nullptr};
    std::atomic<ClientLeaveHandler> on_leave{nullptr};
    // Set while a server object holds the routing; the events it replaced.
    std::atomic<RouteFunction> route{nullptr};
    // The request port of the TCP server launched last, for the details
    // answer of discovery; 0 while none runs.
    std::atomic<int> request_port{0};
    ClientJoinHandler saved_join = nullptr;    // lifecycle's lock
    ClientLeaveHandler saved_leave = nullptr;  // lifecycle's lock
    std::vector<pthread_t> services;  // lifecycle's lock

    std::mutex threads;  // the two sets below
    std::unordered_set<pthread_t> clients_running;
    std::vector<pthread_t> clients_ended;  // not joined yet
};

// Never destroyed: detached threads may still use it while the process exits.
ServerState &state();

// Set in every thread that the servers run, where a stop cannot wait for itself.
inline thread_local bool t_server_thread = false;

// With a client, the line is that client's peer's: it takes from the log
// budget of the peer's address (lines no peer causes are never limited).
void report(int line, const char *message, const Client *peer = nullptr);

// A diagnostic ending in the text of the last endpoint failure.
void report_socket(int line, const char *message);

// A progress line on standard output, while progress lines are on.
void progress(const char *line);

// The result of call(), or failed after a diagnostic line with the text of
// the exception it threw: no exception of a handler leaves a server thread.
template <typename Call>
auto guarded(int line, const char *message, decltype(std::declval<Call>()()) failed, Call call) {
    try {
        return call();
    } catch (const std::exception &e) {
        diag_detail(kModule, line, message, e.what());
    } catch (...) {
        diag_detail(kModule, line, message, "exception inconnue");
    }
    return failed;
}

// Dispatch: serves one client between its join and its leave events.
// join_line_open: it was paired by address before its request connection
// sent a byte, so its first bytes may still be a join line (late_join).
void serve_client(int client_id, bool join_line_open = false);

// Lifecycle: the end of a client's service, and the joins of ended threads.
// After the client's thread has served it, all but its small record is
// released.
void release_client(int client_id);
// The last step of a client's thread started by an acceptor.
void end_client_thread();
// Joins the client threads that have ended since the last call.
void reap_client_threads();

// Discovery: answers probes on endpoint until stop is readable (kNoSocket:
// for ever).
void serve_discovery(ServerSocket *endpoint, platform::Socket stop);
// The responder thread of a launch, on the endpoint arg, which it owns.
void *discovery_main(void *arg);

// Acceptor: a join line of address was read (by the acceptor or, too late
// for it, by the client's thread): for a while its silent connections are
// held for one before they pair by address.
void note_token_address(uint32_t address);
// Once a join line has begun on one connection of a pair, the other half's
// line has this long to come (only a client that sent '#' first waits).
inline constexpr auto kJoinLineWait = std::chrono::milliseconds(1000);

// Acceptor: what a launch hands its acceptor: the pair, and the spare
// descriptor opened by the launch, so that a launch that returned has
// opened every descriptor of its server.
struct AcceptorStart {
    TcpServerPair *pair;
    int spare;
};
// The descriptor an acceptor keeps to give up when no other is left.
int open_spare();
// Accepts and pairs until stop is raised, then closes the pair's endpoints
// and frees pair; reap raised means client threads ended (either may be
// null: no stop, no reaping).
void run_acceptor(TcpServerPair *pair, platform::Waker *stop, platform::Waker *reap, int spare);
// The acceptor thread of a launch, on an AcceptorStart arg, which it owns.
void *acceptor_main(void *arg);

}  // namespace crateclashers::core
