// A connected TCP pair and a bound UDP socket on 127.0.0.1, made through the
// platform layer itself, for its tests on every system.
#pragma once

#include <gtest/gtest.h>

#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"

namespace crateclashers::platform {

// Closes its socket when it goes.
class OwnedSocket {
  public:
    OwnedSocket() = default;
    explicit OwnedSocket(Socket s) : s_(s) {}
    OwnedSocket(const OwnedSocket &) = delete;
    OwnedSocket &operator=(const OwnedSocket &) = delete;
    ~OwnedSocket() { reset(); }
    Socket get() const { return s_; }
    void reset(Socket s = kNoSocket) {
        if (s_ != kNoSocket)
            socket_close(s_);
        s_ = s;
    }

  private:
    Socket s_ = kNoSocket;
};

// How long a test waits for an event that must come.
inline constexpr int kEventDeadlineMs = 10000;

// A listener on 127.0.0.1 with a free port, a client connected to it and
// the connection accepted on the server side.
struct TcpPair {
    OwnedSocket listener;
    OwnedSocket client;
    OwnedSocket server;
    Ipv4 listening{};

    void open() {
        listener.reset(socket_open(SocketKind::kTcp));
        ASSERT_NE(listener.get(), kNoSocket);
        ASSERT_TRUE(socket_reuse_address(listener.get()));
        ASSERT_TRUE(socket_bind(listener.get(), Ipv4{kLoopback, 0}));
        ASSERT_TRUE(socket_listen(listener.get()));
        ASSERT_TRUE(socket_local_address(listener.get(), &listening));
        ASSERT_NE(listening.port, 0);
        client.reset(socket_open(SocketKind::kTcp));
        ASSERT_NE(client.get(), kNoSocket);
        ASSERT_TRUE(socket_connect(client.get(), listening));
        PollEntry entry{listener.get(), kReadable, 0};
        ASSERT_EQ(poll_sockets(&entry, 1, kEventDeadlineMs), 1);
        server.reset(socket_accept(listener.get(), nullptr));
        ASSERT_NE(server.get(), kNoSocket);
    }
};

}  // namespace crateclashers::platform
