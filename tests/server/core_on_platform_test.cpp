// The server core driven through the platform layer's sockets only, so that
// it runs wherever the library does (Linux, and Windows under Wine): a
// request is answered, and removing a client whose thread waits in its
// reception ends that wait, however the system's shutdown behaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/lists/arraylist.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

// What the client events saw, for the test thread to wait on.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    int joined = -1;
    int left = -1;
    int reason = 0;
};
Events g_events;

void on_join(int id) {
    std::lock_guard guard(g_events.lock);
    g_events.joined = id;
    g_events.changed.notify_all();
}

void on_leave(int id, int reason) {
    std::lock_guard guard(g_events.lock);
    g_events.left = id;
    g_events.reason = reason;
    g_events.changed.notify_all();
}

int ping(int id, JsonParser *) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "pong", "1");
    const int sent = send_client(id, &reply);
    clean_json_encoder(&reply);
    return sent == 1 ? 0 : -1;
}

// A connection to 127.0.0.1:port through the platform layer, closed at the end.
struct Peer {
    platform::Socket s = platform::kNoSocket;
    ~Peer() {
        if (s != platform::kNoSocket)
            platform::socket_close(s);
    }
    bool connect(int port) {
        s = platform::socket_open(platform::SocketKind::kTcp);
        return s != platform::kNoSocket &&
               platform::socket_connect(
                   s, platform::Ipv4{platform::kLoopback, static_cast<std::uint16_t>(port)});
    }
    // The bytes up to and with the first newline; "" at a close or the deadline.
    std::string line() {
        std::string text;
        const auto deadline = Clock::now() + kDeadline;
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            platform::PollEntry entry{s, platform::kReadable, 0};
            if (platform::poll_sockets(&entry, 1, 1000) <= 0)
                continue;
            char buffer[256];
            const long long got = platform::socket_receive(s, buffer, sizeof buffer, false);
            if (got == 0)
                return "";
            if (got > 0)
                text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
};

// A port P with P + 1 for a TCP server, probed free through the platform
// layer; a parallel test may take it first, so the launch is retried.
int launch_on_free_ports() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const platform::Socket probe = platform::socket_open(platform::SocketKind::kTcp);
        platform::Ipv4 bound{};
        const bool ok = probe != platform::kNoSocket &&
                        platform::socket_bind(probe, platform::Ipv4{platform::kLoopback, 0}) &&
                        platform::socket_local_address(probe, &bound);
        if (probe != platform::kNoSocket)
            platform::socket_close(probe);
        if (ok && bound.port < 65535 && launch_tcp_server(bound.port) == 1)
            return bound.port;
    }
    return 0;
}

class CoreOnPlatform : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard guard(g_events.lock);
            g_events.joined = g_events.left = -1;
            g_events.reason = 0;
        }
        ini_server();
        add_handler("GET", "ping", ping);
        set_client_handlers(on_join, on_leave);
        port_ = launch_on_free_ports();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        EXPECT_EQ(stop_server(), 1);
        set_client_handlers(nullptr, nullptr);
        // ini_server empties the lists without releasing what they hold.
        arraylist_clean(&get);
        arraylist_clean(&post);
        ini_server();
    }
    template <typename Condition>
    bool wait_for(Condition condition) {
        std::unique_lock guard(g_events.lock);
        return g_events.changed.wait_for(guard, kDeadline, condition);
    }
    int port_ = 0;
};

TEST_F(CoreOnPlatform, RequestIsAnsweredAndRemovalEndsAWaitingReception) {
    Peer request;
    Peer notify;
    ASSERT_TRUE(request.connect(port_));
    ASSERT_TRUE(notify.connect(port_ + 1));
    ASSERT_TRUE(wait_for([] { return g_events.joined == 0; }));

    const char ping_line[] = "GET ping\n";
    ASSERT_EQ(platform::socket_send(request.s, ping_line, strlen(ping_line)),
              static_cast<long long>(strlen(ping_line)));
    EXPECT_EQ(request.line(), "{\"pong\": \"1\"}\n");

    // The client's thread now waits for the next request: the removal must
    // end that wait, close both connections and let the client leave.
    remove_client(0);
    ASSERT_TRUE(wait_for([] { return g_events.left == 0; }));
    EXPECT_EQ(g_events.reason, LEAVE_REMOVED);
    EXPECT_EQ(request.line(), "");
    EXPECT_EQ(notify.line(), "");
}

// The discovery responder waits on its socket and the stop waker: it
// answers the probe, and the stop ends it.
TEST_F(CoreOnPlatform, DiscoveryAnswersTheProbeUntilTheStop) {
    platform::Socket browser = platform::socket_open(platform::SocketKind::kUdp);
    ASSERT_NE(browser, platform::kNoSocket);
    ASSERT_TRUE(platform::socket_bind(browser, platform::Ipv4{platform::kLoopback, 0}));
    int port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const platform::Socket probe = platform::socket_open(platform::SocketKind::kUdp);
        platform::Ipv4 bound{};
        if (probe != platform::kNoSocket &&
            platform::socket_bind(probe, platform::Ipv4{platform::kLoopback, 0}) &&
            platform::socket_local_address(probe, &bound)) {
            platform::socket_close(probe);
            if (launch_udp_server(bound.port) == 1)
                port = bound.port;
        } else if (probe != platform::kNoSocket) {
            platform::socket_close(probe);
        }
    }
    ASSERT_NE(port, 0);
    const platform::Ipv4 server{platform::kLoopback, static_cast<std::uint16_t>(port)};
    ASSERT_EQ(platform::socket_send_to(browser, kProbe, kProbeLength, server),
              static_cast<long long>(kProbeLength));
    platform::PollEntry entry{browser, platform::kReadable, 0};
    ASSERT_EQ(platform::poll_sockets(&entry, 1, 20000), 1);
    char answer[64] = {};
    platform::Ipv4 from{};
    EXPECT_EQ(platform::socket_receive_from(browser, answer, sizeof answer - 1, &from, false),
              static_cast<long long>(kAnnouncementLength));
    EXPECT_STREQ(answer, kAnnouncement);
    EXPECT_EQ(from.port, port);
    platform::socket_close(browser);
    // TearDown's stop must end the responder too.
}

}  // namespace
}  // namespace crateclashers
