// Test helpers for the game server: the server started on free ports of
// 127.0.0.1, an in-test game client speaking its TCP protocol, and a UDP
// prober. The ports, plain sockets and output capture they build on are in
// net_peer.hpp and capture.hpp, included here for the tests that use them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "support/capture.hpp"
#include "support/lines.hpp"
#include "support/net_peer.hpp"

namespace crateclashers::testing {

// Launches the TCP side on a free pair of ports (retrying on a collision) and
// returns the request port P; fails the test on -1.
int start_tcp_server();

// Launches the discovery responder on a free port and returns it; fails the
// test on -1.
int start_udp_server();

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
    ~Prober();
    bool send(int port, const std::string &bytes);
    // The next datagram received within timeout_ms, and whether one came.
    bool receive(std::string &datagram, int timeout_ms);
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace crateclashers::testing
