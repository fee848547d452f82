// Test helpers for the game server: the server started on free ports of
// 127.0.0.1, an in-test game client speaking its TCP protocol, and a UDP
// prober. The ports, plain sockets and output capture they build on are in
// net_peer.hpp and capture.hpp, included here for the tests that use them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/lines.hpp"
#include "support/net_peer.hpp"

namespace crateclashers::testing {

// The log budget of a peer address while a test's server runs: far above
// what any test's clients cause.
inline constexpr int kTestPeerLines = 1 << 30;

// Client caps high enough for any test: every test client comes from one
// loopback address, hundreds at a time. The descriptor limit still caps the
// total at the launch.
inline constexpr int kTestClientCap = 1 << 20;

// Raises the server's caps of clients per address and in all to kTestClientCap.
void raise_client_caps();

// Raises the client caps and the log budget of a peer address (to
// kTestPeerLines), launches the TCP side on a free pair of ports (retrying on
// a collision) and returns the request port P; fails the test on -1.
int start_tcp_server();

// Launches the discovery responder on a free port and returns it; fails the
// test on -1.
int start_udp_server();

// The process's threads and open descriptors at one moment, to check that
// a stopped server left nothing behind.
struct Footprint {
    int threads;
    int descriptors;
    // Now.
    static Footprint now();
    // Now, after a thread has run once: a sanitizer's runtime starts a
    // thread of its own at the first thread the process creates, which is
    // not the server's.
    static Footprint first();
    bool operator==(const Footprint &other) const {
        return threads == other.threads && descriptors == other.descriptors;
    }
};
std::ostream &operator<<(std::ostream &out, const Footprint &footprint);

// The servers of one test: launched by start_tcp/start_udp, stopped by
// stop() or at the end of the scope, so that the next test starts from an
// empty registry (ids from 0) with no thread or port of this one left.
class RunningServer {
  public:
    RunningServer() = default;
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;
    ~RunningServer();
    // As start_tcp_server and start_udp_server; the port, or -1.
    int start_tcp();
    int start_udp();
    // stop_server's result.
    int stop();
    int port() const { return port_; }
    int discovery_port() const { return discovery_port_; }

  private:
    int port_ = -1;
    int discovery_port_ = -1;
};

// Records the client events of the server (join and leave handlers
// installed while it lives; one recorder at a time).
class ClientEvents {
  public:
    ClientEvents();
    ClientEvents(const ClientEvents &) = delete;
    ClientEvents &operator=(const ClientEvents &) = delete;
    ~ClientEvents();
    // Waits until client id has left (true) and gives its reason; false on
    // a timeout.
    bool wait_leave(int id, int *reason, int timeout_ms = 30000);
    // Waits until as many clients have left as have joined, and at least
    // joins have joined.
    bool wait_balanced(int joins, int timeout_ms = 30000);
    int joins(int id) const;
    int leaves(int id) const;
    // "address:port" of the request connection's peer, as the client's
    // record held it at its join ("" before).
    std::string peer(int id) const;
    int total_joins() const;
    int total_leaves() const;
    // Events seen so far that break the rules: a leave without a join, a
    // second join or leave of an id, a leave while another for the same id
    // runs, an unreadable record at the join.
    std::vector<std::string> faults() const;

    struct State;

  private:
    static void on_join(int id);
    static void on_leave(int id, int reason);
    State *state_;
};

// Polls until get_number_client() reaches count; false after timeout_ms.
bool wait_for_clients(int count, int timeout_ms = 20000);

// One game client: a request connection to P and a notification connection
// to P + 1, read line by line.
class GameClient {
  public:
    enum Channel { kRequest = 0, kNotify = 1 };

    GameClient() = default;
    GameClient(const GameClient &) = delete;
    GameClient &operator=(const GameClient &) = delete;
    ~GameClient();

    // Opens both connections (the notification one first when asked) and, when
    // wait is set, waits until the server has registered the client; returns
    // its id (0 when not waiting), or -1. Waiting tells the id only while no
    // other client connects at the same time. With source, both connections
    // come from that loopback address.
    int connect(int port, bool notify_first = false, bool wait = true,
                const char *source = nullptr);
    // Opens only one connection, to port (P for the request channel, P + 1
    // for the notification channel), from source when given; false on failure.
    bool open(Channel channel, int port, const char *source = nullptr);
    // Writes bytes on the request connection in one write; false on failure.
    bool send(const std::string &bytes);
    // The next line of a channel, newline included; "" on a timeout or end of stream.
    std::string read_line(Channel channel, int timeout_ms = 20000);
    // True once the server closed the channel (end of stream) within
    // timeout_ms, skipping any data still queued.
    bool wait_closed(Channel channel, int timeout_ms = 20000);
    // Bytes that arrive on a channel within timeout_ms, without waiting for a line.
    std::string drain(Channel channel, int timeout_ms);
    // Closes both connections; with reset, the peer sees a reset instead of an end.
    void close(bool reset = false);
    // Closes one connection the same way.
    void close_channel(Channel channel, bool reset = false);
    int fd(Channel channel) const { return fds_[channel]; }
    int id() const { return id_; }

  private:
    int fds_[2] = {-1, -1};
    LineReader lines_[2];
    int id_ = -1;
};

// Sends datagrams from a UDP socket bound to 127.0.0.1 and reads the answers.
class Prober {
  public:
    Prober();
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;
    bool send(int port, const std::string &bytes);
    // The next datagram received within timeout_ms, and whether one came.
    bool receive(std::string &datagram, int timeout_ms);
    int port() const { return port_; }

  private:
    net::UniqueFd fd_;
    int port_ = 0;
};

}  // namespace crateclashers::testing
