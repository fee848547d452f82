/*
 * Runs the game server inside the test process and drives it through loopback sockets. A test
 * launches the TCP or UDP side on a probed port, connects game clients or a datagram prober to it,
 * and checks what comes back. Join and leave events arrive through static callbacks, which find
 * the current recorder through a global pointer and wake the tests waiting on it. Waits take a
 * time limit and report a timeout by their result, so a silent server does not hang the test.
 */
#include "support/server_harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"
#include "support/load_support.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void raise_client_caps() {
    // The current limits are read first and only two fields changed, so the log budget that
    // start_tcp_server has just set is kept.
    ServerLimits limits = server_limits();
    limits.clients_per_address = kTestClientCap;
    limits.clients_total = kTestClientCap;
    set_server_limits(&limits);
}

int start_tcp_server() {
    // Every client of a test comes from a loopback address, far more of them
    // than one machine of a LAN game: the log budget of an address is raised
    // so that every line a test counts is written. A test of the budget sets
    // its own after the launch.
    ServerLimits limits = server_limits();
    limits.peer_lines_per_second = kTestPeerLines;
    limits.peer_lines_burst = kTestPeerLines;
    set_server_limits(&limits);
    raise_client_caps();
    // A pair probed free may be taken before the server binds it: try another.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The server needs two ports in a row: 5000 here means requests on 5000 and notifications
        // on 5001.
        const int port = free_tcp_port_pair();
        if (port > 0 && launch_tcp_server(port) == 1)
            return port;
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so callers must still check for -1.
    ADD_FAILURE() << "no free pair of TCP ports for the server";
    return -1;
}

int start_udp_server() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = free_udp_port();
        if (port > 0 && launch_udp_server(port) == 1)
            return port;
    }
    ADD_FAILURE() << "no free UDP port for the discovery responder";
    return -1;
}

Footprint Footprint::now() {
    return Footprint{thread_count(), open_fd_count()};
}

Footprint Footprint::first() {
    // The thread is joined before the count, so it does not appear in the result itself.
    std::thread([] {}).join();
    return now();
}

std::ostream &operator<<(std::ostream &out, const Footprint &footprint) {
    return out << footprint.threads << " threads, " << footprint.descriptors << " descriptors";
}

RunningServer::~RunningServer() {
    // Runs even after an explicit stop(), so stop_server can be called twice for one launch.
    stop();
}

int RunningServer::start_tcp() {
    port_ = start_tcp_server();
    return port_;
}

int RunningServer::start_udp() {
    discovery_port_ = start_udp_server();
    return discovery_port_;
}

int RunningServer::stop() {
    return stop_server();
}

// What the recorder knows, shared between the callbacks and the test's own calls. lock guards
// every field, and changed is notified at the end of a recorded join or leave. leaves gains an
// entry only when a leave completes, which wait_leave relies on.
struct ClientEvents::State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::map<int, int> joins;
    std::map<int, int> leaves;
    std::map<int, int> reasons;
    std::map<int, std::string> peers;
    std::set<int> leaving;
    std::vector<std::string> faults;
    int total_joins = 0;
    int total_leaves = 0;
};

namespace {

std::mutex g_events_lock;  // the recorder in use cannot go while an event runs
// Null while no recorder lives. Code that needs both locks takes g_events_lock first, then the
// state's own lock.
ClientEvents::State *g_state = nullptr;

}  // namespace

ClientEvents::ClientEvents() : state_(new State) {
    std::lock_guard guard(g_events_lock);
    // Set before the handlers are installed, so the first event already finds its state.
    g_state = state_;
    set_client_handlers(on_join, on_leave);
}

ClientEvents::~ClientEvents() {
    // The handlers go first, then the pointer is cleared under the lock: a callback still running
    // either finishes its locked part before that or finds the pointer changed, and the state is
    // deleted only afterwards.
    set_client_handlers(nullptr, nullptr);
    {
        std::lock_guard guard(g_events_lock);
        g_state = nullptr;
    }
    delete state_;
}

void ClientEvents::on_join(int id) {
    std::lock_guard outer(g_events_lock);
    State *s = g_state;
    if (s == nullptr)
        return;
    std::lock_guard guard(s->lock);
    Client *client = get_client(id);
    // A record that is missing or carries another id is noted as a fault, yet the join still
    // counts, so the totals can balance.
    if (client == nullptr || client->id != id) {
        s->faults.push_back("client " + std::to_string(id) + " unreadable at its join");
    } else {
        const SocketAddress &address = client->request_server->client_addr;
        char text[16] = "";
        platform::ipv4_text(platform::ipv4_host_order(address.address), text);
        s->peers[id] = std::string(text) + ":" + std::to_string(socket_address_port(address));
    }
    if (++s->joins[id] != 1)
        s->faults.push_back("client " + std::to_string(id) + " joined twice");
    ++s->total_joins;
    s->changed.notify_all();
}

// Works in two locked halves with a gap between them. The first puts id in leaving; another leave
// of the same id that arrives in the gap finds it there and is recorded as concurrent. Holding the
// locks throughout would run the two one after the other and hide the overlap.
void ClientEvents::on_leave(int id, int reason) {
    State *s;
    {
        std::lock_guard outer(g_events_lock);
        s = g_state;
        if (s == nullptr)
            return;
        std::lock_guard guard(s->lock);
        if (s->joins[id] != 1)
            s->faults.push_back("client " + std::to_string(id) + " left without joining");
        if (!s->leaving.insert(id).second)
            s->faults.push_back("client " + std::to_string(id) + " left concurrently");
    }
    // Lets a second, concurrent leave of the same id show.
    std::this_thread::yield();
    std::lock_guard outer(g_events_lock);
    // The recorder may have gone during the gap, so s is only compared here and not read until it
    // is known to be current.
    if (g_state != s)
        return;
    std::lock_guard guard(s->lock);
    s->leaving.erase(id);
    if (++s->leaves[id] != 1)
        s->faults.push_back("client " + std::to_string(id) + " left twice");
    s->reasons[id] = reason;
    ++s->total_leaves;
    s->changed.notify_all();
}

bool ClientEvents::wait_leave(int id, int *reason, int timeout_ms) {
    std::unique_lock guard(state_->lock);
    // The condition is tested before the first wait, so a leave that came before this call counts
    // too.
    const bool left = state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                               [&] { return state_->leaves.count(id) != 0; });
    if (left && reason != nullptr)
        *reason = state_->reasons[id];
    return left;
}

bool ClientEvents::wait_balanced(int joins, int timeout_ms) {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        // With joins at 3, three joined and two left keeps waiting, three and three ends it. The
        // minimum stops 0 equal to 0 from passing before a client has arrived.
        return state_->total_joins >= joins && state_->total_leaves == state_->total_joins;
    });
}

int ClientEvents::joins(int id) const {
    std::lock_guard guard(state_->lock);
    const auto it = state_->joins.find(id);
    return it == state_->joins.end() ? 0 : it->second;
}

int ClientEvents::leaves(int id) const {
    std::lock_guard guard(state_->lock);
    // find, unlike [], adds no entry; an added one would look like a departure to wait_leave.
    const auto it = state_->leaves.find(id);
    return it == state_->leaves.end() ? 0 : it->second;
}

std::string ClientEvents::peer(int id) const {
    std::lock_guard guard(state_->lock);
    const auto it = state_->peers.find(id);
    return it == state_->peers.end() ? "" : it->second;
}

int ClientEvents::total_joins() const {
    std::lock_guard guard(state_->lock);
    return state_->total_joins;
}

int ClientEvents::total_leaves() const {
    std::lock_guard guard(state_->lock);
    return state_->total_leaves;
}

std::vector<std::string> ClientEvents::faults() const {
    std::lock_guard guard(state_->lock);
    return state_->faults;
}

bool wait_for_clients(int count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The count is tested before the clock, so a count already reached succeeds even with a
    // timeout of 0.
    while (get_number_client() < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

GameClient::~GameClient() {
    close();
}

int GameClient::connect(int port, bool notify_first, bool wait, const char *source) {
    const int before = get_number_client();
    if (notify_first) {
        fds_[kNotify] = connect_local(port + 1, source);
        fds_[kRequest] = connect_local(port, source);
    } else {
        fds_[kRequest] = connect_local(port, source);
        fds_[kNotify] = connect_local(port + 1, source);
    }
    // If only one side connected, its descriptor stays in fds_ for close() or the destructor to
    // close.
    if (fds_[kRequest] < 0 || fds_[kNotify] < 0)
        return -1;
    if (!wait)
        return 0;
    if (!wait_for_clients(before + 1))
        return -1;
    // Ids start at 0, so the newest is one below the count: when 2 clients become 3, the new id is
    // 2.
    id_ = get_number_client() - 1;
    return id_;
}

bool GameClient::open(Channel channel, int port, const char *source) {
    close_channel(channel);
    fds_[channel] = connect_local(port, source);
    // Drops text left from an earlier connection on this channel, so that it is not read as the
    // new one's.
    lines_[channel].take_all();
    return fds_[channel] >= 0;
}

bool GameClient::send(const std::string &bytes) {
    return net::send_all(fds_[kRequest], bytes);
}

std::string GameClient::read_line(Channel channel, int timeout_ms) {
    return lines_[channel].read_line(fds_[channel], timeout_ms);
}

bool GameClient::wait_closed(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!net::readable(fds_[channel], remaining_ms(deadline)))
            return false;
        char buffer[65536];
        const long long n = net::receive(fds_[channel], buffer, sizeof buffer);
        // A reset counts as closed just like an orderly end. Data is discarded without passing
        // through lines_, so read_line cannot return it later.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

std::string GameClient::drain(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    LineReader &lines = lines_[channel];
    // One deadline covers the whole loop, so a steady trickle of data does not extend it.
    while (lines.read_from(fds_[channel], remaining_ms(deadline)) == LineReader::kData) {
    }
    return lines.take_all();
}

void GameClient::close(bool reset) {
    close_channel(kRequest, reset);
    close_channel(kNotify, reset);
}

void GameClient::close_channel(Channel channel, bool reset) {
    int &fd = fds_[channel];
    if (fd < 0)
        return;
    if (reset)
        net::close_with_reset(fd);
    else
        net::close_socket(fd);
    // -1 marks the channel as closed, which makes a repeated close, the destructor's included, do
    // nothing.
    fd = -1;
}

Prober::Prober() : fd_(net::udp_peer()) {
    port_ = fd_ ? net::local_port(fd_.get()) : 0;
}

bool Prober::send(int port, const std::string &bytes) {
    return net::udp_send(fd_.get(), port, bytes);
}

bool Prober::receive(std::string &datagram, int timeout_ms) {
    const std::optional<std::string> answer = net::recv_within(fd_.get(), timeout_ms, 4096);
    // On a timeout the caller's datagram is left unchanged.
    if (!answer)
        return false;
    datagram = *answer;
    return true;
}

}  // namespace crateclashers::testing
