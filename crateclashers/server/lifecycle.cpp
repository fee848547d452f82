// The lifecycle of the servers: their launches and their stop, the state
// their threads share, and the bookkeeping of the client threads.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "crateclashers/log/output.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/peer_log.hpp"
#include "crateclashers/server/server_core.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

using namespace core;

namespace {

// The local port of a bound socket (the one the system chose for port 0).
int bound_port(int socket) {
    platform::Ipv4 local{};
    if (!platform::socket_local_address(socket_of(socket), &local))
        return 0;
    return local.port;
}

// Needs the lifecycle lock: the descriptors that tell every server thread
// that a stop began, and the acceptors that a client thread ended.
bool ensure_stop_fd(ServerState &s) {
    for (platform::Waker *waker : {&s.stop, &s.reap}) {
        if (waker->socket() == platform::kNoSocket && !waker->open())
            return false;
    }
    return true;
}

// The lifecycle lock for a launch. A server thread (an on_leave or a
// handler that launches) may run while a stop holds the lock and waits for
// that very thread to end: it gives up (an unlocked result) once it sees
// the stop, instead of waiting for ever.
std::unique_lock<std::mutex> lock_for_launch(ServerState &s) {
    std::unique_lock life(s.lifecycle, std::defer_lock);
    if (!t_server_thread) {
        life.lock();
        return life;
    }
    while (!life.try_lock()) {
        if (s.stopping.load(std::memory_order_acquire))
            return life;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return life;
}

}  // namespace

namespace core {

ServerState &state() {
    static ServerState *instance = new ServerState;
    return *instance;
}

void report(int line, const char *message, const Client *peer) {
    const DiagPeer scope(peer != nullptr
                             ? record_of(const_cast<Client *>(peer))->peer_address.load(
                                   std::memory_order_relaxed)
                             : 0);
    diag_message(kModule, line, message);
}

void report_socket(int line, const char *message) {
    const int code = serrno.load(std::memory_order_relaxed);
    diag_detail(kModule, line, message, code >= 0 && code < 8 ? serrlib[code] : "");
}

void progress(const char *line) {
    if (!progress_lines())
        return;
    if (const LineSink sink = line_sink())
        return sink(line, strlen(line));
    progress_write(line, strlen(line));
}

// After the client's thread has served it: nothing touches its connections
// any more, so all but its small record is released.
void release_client(int client_id) {
    if (ClientRecord *record = client_record(client_id))
        release_session(record);
}

void end_client_thread() {
    // The last step: an acceptor joins this thread soon (a stop that took
    // its handle already joins it).
    ServerState &s = state();
    std::lock_guard guard(s.threads);
    if (s.clients_running.erase(pthread_self()) != 0) {
        s.clients_ended.push_back(pthread_self());
        s.reap.raise();
    }
}

// Joins the client threads that have ended since the last call.
void reap_client_threads() {
    ServerState &s = state();
    std::vector<pthread_t> ended;
    {
        std::lock_guard guard(s.threads);
        ended.swap(s.clients_ended);
    }
    for (const pthread_t thread : ended)
        pthread_join(thread, nullptr);
}

}  // namespace core

bool server_stopping() {
    return state().stopping.load(std::memory_order_acquire);
}

bool take_routing(RouteFunction route, ClientJoinHandler on_join, ClientLeaveHandler on_leave) {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    if (s.route.load(std::memory_order_acquire) != nullptr)
        return false;
    s.saved_join = s.on_join.exchange(on_join, std::memory_order_acq_rel);
    s.saved_leave = s.on_leave.exchange(on_leave, std::memory_order_acq_rel);
    s.route.store(route, std::memory_order_release);
    return true;
}

void release_routing() {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    if (s.route.exchange(nullptr, std::memory_order_acq_rel) == nullptr)
        return;
    s.on_join.store(s.saved_join, std::memory_order_release);
    s.on_leave.store(s.saved_leave, std::memory_order_release);
}

bool in_server_thread() {
    return t_server_thread;
}

bool servers_running() {
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    return !s.services.empty();
}

int launch_udp_server(int port) {
    ServerState &s = state();
    const std::unique_lock life = lock_for_launch(s);
    if (!life.owns_lock()) {
        report(174, "Impossible de créer le thread UDP");
        return 0;
    }
    ServerSocket *endpoint = server_create_udp();
    if (endpoint == nullptr) {
        report_socket(165, "Impossible de créer le serveur UDP");
        return 0;
    }
    // A failed bind has destroyed the endpoint already.
    if (!endpoint->bind_op(endpoint, port)) {
        report_socket(169, "Impossible de bind le serveur UDP");
        return 0;
    }
    pthread_t thread;
    if (!ensure_stop_fd(s) || pthread_create(&thread, nullptr, discovery_main, endpoint) != 0) {
        report(174, "Impossible de créer le thread UDP");
        server_close(endpoint);
        return 0;
    }
    s.services.push_back(thread);
    return 1;
}

int launch_tcp_server(int port) {
    ServerState &s = state();
    const std::unique_lock life = lock_for_launch(s);
    if (!life.owns_lock()) {
        report(198, "Impossible de créer le thread TCP");
        return 0;
    }
    std::unique_ptr<TcpServerPair, FreeDeleter> pair(
        static_cast<TcpServerPair *>(malloc(sizeof(TcpServerPair))));
    if (pair == nullptr) {
        report_socket(189, "Impossible de créer les serveurs TCP");
        return 0;
    }
    ServerSocket *request = server_create_tcp();
    ServerSocket *notify = server_create_tcp();
    if (request == nullptr || notify == nullptr) {
        report_socket(189, "Impossible de créer les serveurs TCP");
        if (request != nullptr)
            server_close(request);
        if (notify != nullptr)
            server_close(notify);
        return 0;
    }
    // A failed bind destroys its own endpoint; only the other one is closed.
    if (!request->bind_op(request, port)) {
        report_socket(193, "Impossible de bind les serveurs TCP");
        server_close(notify);
        return 0;
    }
    // Wraps instead of overflowing; only the low 16 bits of a port count.
    const int notify_port = static_cast<int>(static_cast<unsigned>(port) + 1U);
    if (!notify->bind_op(notify, notify_port)) {
        report_socket(193, "Impossible de bind les serveurs TCP");
        server_close(request);
        return 0;
    }
    const int request_port = bound_port(request->socket);
    pair->request_server = request;
    pair->notify_server = notify;
    auto *start = new (std::nothrow) AcceptorStart{pair.get(), -1};
    pthread_t thread;
    if (start != nullptr)
        start->spare = open_spare();
    if (start == nullptr || !ensure_stop_fd(s) ||
        pthread_create(&thread, nullptr, acceptor_main, start) != 0) {
        report(198, "Impossible de créer le thread TCP");
        if (start != nullptr)
            platform::release_descriptor(start->spare);
        delete start;
        server_close(request);
        server_close(notify);
        return 0;
    }
    pair.release();
    s.services.push_back(thread);
    s.request_port.store(request_port, std::memory_order_release);
    writer_start();
    progress_start();
    return 1;
}

void *client_thread(void *arg) {
    pthread_detach(pthread_self());
    t_server_thread = true;
    const int client_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    serve_client(client_id);
    release_client(client_id);
    return nullptr;
}

int stop_server() {
    // A server thread cannot wait for itself to end.
    if (t_server_thread)
        return 0;
    ServerState &s = state();
    std::lock_guard life(s.lifecycle);
    s.stopping.store(true, std::memory_order_release);
    if (s.stop.socket() != platform::kNoSocket)
        s.stop.raise();
    // No new client from here on: the acceptors and responders end first.
    for (const pthread_t thread : s.services)
        pthread_join(thread, nullptr);
    s.services.clear();
    s.request_port.store(0, std::memory_order_release);
    // A last broadcast made just before the stop must reach its clients.
    wait_queues_empty(Clock::now() + std::chrono::milliseconds(kStopDrainMilliseconds));
    drop_all_clients(kLeaveStopped);
    std::vector<pthread_t> clients;
    {
        std::lock_guard guard(s.threads);
        clients.assign(s.clients_running.begin(), s.clients_running.end());
        clients.insert(clients.end(), s.clients_ended.begin(), s.clients_ended.end());
        s.clients_running.clear();
        s.clients_ended.clear();
    }
    for (const pthread_t thread : clients)
        pthread_join(thread, nullptr);
    clean_clientlist();
    // The last summaries of the peers' log budgets, before the writer ends.
    peer_log_flush();
    progress_stop();
    s.stop.close();
    s.reap.close();
    s.stopping.store(false, std::memory_order_release);
    return 1;
}

}  // namespace crateclashers
