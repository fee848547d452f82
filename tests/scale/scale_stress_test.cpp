// A thousand clients connected at once, each served by a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "crateclashers/server/crateclashers_server.hpp"

#include "support/load_support.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using testing::GameClient;

constexpr int kClients = 1000;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every client sends its request before any reply is read, so all the client
// threads of the server are busy at the same moment; each reply must carry
// the id of the client that asked, which catches a connection paired with
// another client's or a reply sent to the wrong one.
TEST(Scale, ThousandClientsAtOnceAreAllServed) {
    // Two connections per client on each side of the test, all in this one
    // process: about 4000 descriptors, above the usual soft limit of 1024.
    ASSERT_TRUE(testing::raise_open_file_limit(8192)) << "the hard limit is below 8192";
    const testing::EchoFailures echo;
    testing::OutputCapture output(true);
    testing::register_load_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    const int threads_before = testing::thread_count();
    const int fds_before = testing::open_fd_count();

    const auto connecting = Clock::now();
    std::vector<std::unique_ptr<GameClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(clients.back()->connect(port), i);
    }
    const double connect_seconds = seconds_since(connecting);
    // A client is registered just before its thread starts: wait for the
    // last threads to appear.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (testing::thread_count() < threads_before + kClients && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(testing::thread_count(), threads_before + kClients);

    const auto serving = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (auto &client : clients)
            ASSERT_TRUE(client->send("GET who\n"));
        for (int i = 0; i < kClients; ++i)
            ASSERT_EQ(clients[static_cast<size_t>(i)]->read_line(GameClient::kRequest, 60000),
                      testing::who_reply(i))
                << "client " << i << " in round " << round;
    }
    const double serve_seconds = seconds_since(serving);
    for (auto &client : clients)
        EXPECT_EQ(client->drain(GameClient::kNotify, 0), "");
    // Once the clients leave, their threads end and their connections close.
    clients.clear();
    EXPECT_TRUE(testing::wait_for_counts(threads_before, fds_before, 30000))
        << "threads " << testing::thread_count() << " (before " << threads_before
        << "), descriptors " << testing::open_fd_count() << " (before " << fds_before << ")";
    output.finish();
    printf("%d clients connected in %.2f s; %d rounds of %d requests at once served in %.2f s\n",
           kClients, connect_seconds, kRounds, kClients, serve_seconds);
}

// A stop with a thousand clients connected: every client thread ends, every
// connection is closed and each client leaves once as stopped. The time it
// took is printed.
TEST(Scale, StopWithThousandClientsEndsThemAll) {
    ASSERT_TRUE(testing::raise_open_file_limit(8192)) << "the hard limit is below 8192";
    const testing::EchoFailures echo;
    testing::OutputCapture output(true);
    testing::register_load_handlers();
    const testing::Footprint before = testing::Footprint::first();
    testing::ClientEvents events;
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<GameClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(clients.back()->connect(port), i);
    }
    // Every client thread runs and waits for its first request.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (events.total_joins() < kClients && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(events.total_joins(), kClients);

    const auto stopping = Clock::now();
    EXPECT_EQ(server.stop(), 1);
    const double stop_seconds = seconds_since(stopping);
    EXPECT_EQ(events.total_leaves(), kClients);
    for (int i = 0; i < kClients; i += 97) {
        int reason = 0;
        EXPECT_TRUE(events.wait_leave(i, &reason, 0));
        EXPECT_EQ(reason, LEAVE_STOPPED) << i;
    }
    EXPECT_EQ(events.faults(), std::vector<std::string>{});
    for (auto &client : clients) {
        EXPECT_TRUE(client->wait_closed(GameClient::kRequest));
        EXPECT_TRUE(client->wait_closed(GameClient::kNotify));
    }
    clients.clear();
    EXPECT_EQ(testing::Footprint::now(), before);
    output.finish();
    printf("stop_server with %d clients connected returned after %.3f s\n", kClients,
           stop_seconds);
}

}  // namespace
}  // namespace crateclashers
