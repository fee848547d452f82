// A client that never reads its notifications while say is broadcast in a
// loop: the other clients keep their pace, the reader is cut off after the
// send timeout, and no client ever reads a cut or interleaved line.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/load_support.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using testing::CheckedClient;
using testing::GameClient;

constexpr int kPingers = 15;
constexpr auto kPhase = std::chrono::seconds(2);
constexpr auto kSayPause = std::chrono::milliseconds(2);
// A say that takes this long was held up by the slow reader.
constexpr auto kStalled = std::chrono::milliseconds(1000);

// Phases of the run: the pingers count their replies per phase.
enum Phase { kWarmUp, kBefore, kWithSlowReader, kAfter, kDone, kPhases };

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(SlowReader, OthersKeepTheirPaceAndTheReaderIsCutOff) {
    const testing::EchoFailures echo;
    testing::OutputCapture output(true);
    testing::register_load_handlers();
    const int port = testing::start_tcp_server();
    ASSERT_GT(port, 0);

    GameClient sayer;
    ASSERT_EQ(sayer.connect(port), 0);
    std::vector<std::unique_ptr<GameClient>> pingers;
    for (int i = 1; i <= kPingers; ++i) {
        pingers.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(pingers.back()->connect(port), i);
    }

    std::atomic<int> phase{kWarmUp};
    std::atomic<uint64_t> replies[kPhases] = {};
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> threads;
    for (int i = 1; i <= kPingers; ++i) {
        threads.emplace_back([&, i] {
            CheckedClient client(*pingers[static_cast<size_t>(i - 1)]);
            const std::string expected = testing::who_reply(i);
            while (phase.load() != kDone) {
                const int now = phase.load();
                if (client.exchange("GET who\n") != expected) {
                    failures.fetch_add(1);
                    return;
                }
                replies[now].fetch_add(1);
            }
            failures.fetch_add(client.bad());
        });
    }

    // The says and how long each took; the longest is the stall.
    std::mutex says_mutex;
    Clock::duration longest_say{};
    uint64_t says = 0;
    threads.emplace_back([&] {
        CheckedClient client(sayer);
        while (phase.load() != kDone) {
            const auto sent = Clock::now();
            if (client.exchange("POST say\n", 30000) != testing::kPingReply) {
                failures.fetch_add(1);
                return;
            }
            const auto took = Clock::now() - sent;
            {
                std::lock_guard lock(says_mutex);
                ++says;
                longest_say = std::max(longest_say, took);
            }
            std::this_thread::sleep_for(kSayPause);
        }
        failures.fetch_add(client.bad());
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto mark = Clock::now();
    Clock::duration lengths[kPhases] = {};
    auto next_phase = [&](Phase p) {
        const auto now = Clock::now();
        lengths[phase.load()] = now - mark;
        mark = now;
        phase.store(p);
    };

    next_phase(kBefore);
    std::this_thread::sleep_for(kPhase);

    next_phase(kWithSlowReader);
    GameClient slow;
    ASSERT_EQ(slow.connect(port), kPingers + 1);
    // A fixed receive buffer keeps the system from taking tens of megabytes
    // for the reader before the server's sends have to wait; it stays above
    // the loopback segment size, below which the peer would trickle.
    const int buffer = 256 << 10;
    setsockopt(slow.fd(GameClient::kNotify), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The server's side of the reader's notification connection leaves the
    // established state once the server has ended it. The phase lasts until
    // then, and at least as long as the others.
    Client *slow_record = get_client(kPingers + 1);
    ASSERT_NE(slow_record, nullptr);
    const int server_side = slow_record->notify_server->socket_client;
    const auto give_up = Clock::now() + std::chrono::seconds(40);
    bool cut_off = false;
    while (Clock::now() < give_up && !(cut_off && Clock::now() - mark >= kPhase)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tcp_info info{};
        socklen_t length = sizeof info;
        cut_off = cut_off || (getsockopt(server_side, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                              info.tcpi_state != TCP_ESTABLISHED);
    }
    // What the slow reader was sent before it was cut off: whole notifications,
    // the last perhaps cut by the timeout, and then the end of the stream.
    const std::string received = slow.drain(GameClient::kNotify, 20000);
    const bool ended = slow.wait_closed(GameClient::kNotify, 1000);
    slow.close();

    next_phase(kAfter);
    std::this_thread::sleep_for(kPhase);
    next_phase(kDone);
    for (auto &thread : threads)
        thread.join();
    output.finish();

    const double before = replies[kBefore] / seconds(lengths[kBefore]);
    const double with_slow = replies[kWithSlowReader] / seconds(lengths[kWithSlowReader]);
    const double after = replies[kAfter] / seconds(lengths[kAfter]);
    printf(
        "pingers: %.0f replies/s before, %.0f with the slow reader, %.0f after; "
        "%llu says, longest %.2f s; the slow reader got %zu bytes\n",
        before, with_slow, after, static_cast<unsigned long long>(says), seconds(longest_say),
        received.size());

    EXPECT_EQ(failures.load(), 0u) << "a reply or notification was missing, cut or wrong";
    // The run without the slow reader is measured before and after it; the
    // lower of the two is the reference, which keeps a busy machine from
    // failing the comparison.
    EXPECT_GE(with_slow, 0.9 * std::min(before, after));
    EXPECT_GE(longest_say, kStalled) << "the reader was never stalled: the test proves nothing";
    EXPECT_LE(longest_say,
              std::chrono::seconds(2 * kSendTimeoutSeconds) + std::chrono::milliseconds(1000))
        << "the slow reader was not cut off within twice the send timeout";
    EXPECT_TRUE(cut_off) << "the server never ended the slow reader's notification connection";
    EXPECT_TRUE(ended) << "the slow reader's notification stream did not end";

    const std::string whole = testing::say_notification(0);
    size_t at = 0;
    while (received.size() - at >= whole.size() && received.compare(at, whole.size(), whole) == 0)
        at += whole.size();
    const std::string rest = received.substr(at);
    EXPECT_GT(at, 0u);
    EXPECT_LT(rest.size(), whole.size());
    EXPECT_EQ(rest, whole.substr(0, rest.size())) << "an interleaved or corrupt notification";
}

}  // namespace
}  // namespace crateclashers
