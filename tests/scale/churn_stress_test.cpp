// Clients that connect and leave at once, ten thousand times, beside clients
// that keep requesting: nothing of the departed clients may stay behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/server/client.hpp"
#include "support/load_support.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using testing::CheckedClient;
using testing::GameClient;

constexpr int kSteady = 16;
#ifdef _WIN32
constexpr int kCycles = 2000;  // under Wine a connection costs some ten times more
#else
constexpr int kCycles = 10000;
#endif
constexpr uint64_t kMaxSteadyRequests = 2000000;
constexpr int kOrderlyEvery = 10;

// Departed clients whose threads have not finished yet hold descriptors on
// top of the steady ones: allow more than the usual 1024.
using Churn = testing::LoadTest<8192>;

TEST_F(Churn, ConnectCyclesLeaveNoThreadOrDescriptorBehind) {
    std::vector<std::unique_ptr<GameClient>> steady;
    for (int i = 0; i < kSteady; ++i) {
        steady.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(steady.back()->connect(port), i);
        CheckedClient first(*steady.back());
        ASSERT_EQ(first.exchange("GET who\n"), testing::who_reply(i));
    }
    const int threads_before = testing::thread_count();
    const int fds_before = testing::open_fd_count();

    std::atomic<bool> churning{true};
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < kSteady; ++i) {
        loops.emplace_back([&, i] {
            CheckedClient client(*steady[static_cast<size_t>(i)]);
            const std::string expected = testing::who_reply(i);
            for (uint64_t n = 0; churning.load() && n < kMaxSteadyRequests; ++n) {
                if (client.exchange("GET who\n") != expected) {
                    failed.fetch_add(1);
                    return;
                }
                served.fetch_add(1);
            }
            failed.fetch_add(client.bad());
        });
    }

    const auto start = Clock::now();
    int connect_failures = 0;
    int served_cycles = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        GameClient client;
        if (client.connect(port, false, false) < 0) {
            ++connect_failures;
            continue;
        }
        // Every other client is served once before it leaves, so it was
        // registered and had its thread; the others leave at once, most
        // before the acceptor pairs them.
        if (cycle % 2 == 0) {
            if (client.send("GET ping\n") &&
                client.read_line(GameClient::kRequest, 30000) == testing::kPingReply)
                ++served_cycles;
        }
        // An orderly close leaves the client's side in TIME_WAIT for a minute,
        // and 20 000 of them would use up the system's ephemeral ports for
        // every other test: most cycles leave with a reset instead.
        client.close(cycle % kOrderlyEvery != 0);
    }
    const double churn_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    churning.store(false);
    for (auto &loop : loops)
        loop.join();

    EXPECT_EQ(connect_failures, 0);
    EXPECT_EQ(served_cycles, kCycles / 2);
    EXPECT_GE(get_number_client(), kSteady + served_cycles);
    EXPECT_LE(get_number_client(), kSteady + kCycles);
    EXPECT_EQ(failed.load(), 0u) << "a steady client missed a reply or read a wrong one";
    EXPECT_GT(served.load(), 0u);
    EXPECT_TRUE(testing::wait_for_counts(threads_before, fds_before, 30000))
        << "threads " << testing::thread_count() << " (before " << threads_before
        << "), descriptors " << testing::open_fd_count() << " (before " << fds_before << ")";
    for (int i = 0; i < kSteady; ++i) {
        CheckedClient after(*steady[static_cast<size_t>(i)]);
        EXPECT_EQ(after.exchange("GET who\n"), testing::who_reply(i));
    }
    steady.clear();
    testing::wait_for_counts(threads_before - kSteady, fds_before - 4 * kSteady, 10000);
    // Every registered client joined once and left once.
    const int registered = get_number_client();
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(events->total_joins(), registered);
    EXPECT_EQ(events->total_leaves(), registered);
    EXPECT_EQ(events->faults(), std::vector<std::string>{});
    output->finish();
    printf("%d connect/disconnect cycles in %.2f s beside %d clients that made %llu requests\n",
           kCycles, churn_seconds, kSteady, static_cast<unsigned long long>(served.load()));
}

}  // namespace
}  // namespace crateclashers
