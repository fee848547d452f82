// Clients that never read their notifications, and one that reads them at a
// trickle, beside clients that broadcast in a loop and a watcher: nobody
// waits for the slow ones, each of them is cut off once its backlog passes
// the bound, the others get every broadcast whole and in order, and a new
// client is served afterwards. The delays are printed, not judged: rates
// belong to the benchmarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/load_support.hpp"
#include "support/net_peer.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using testing::GameClient;
namespace peer = testing::net;

constexpr int kNeverReading = 10;
constexpr int kBroadcasters = 4;
constexpr uint64_t kMaxShouts = 200000;  // per broadcaster, whatever the time
constexpr size_t kTrickleBytesPerSecond = 64 * 1024;
constexpr auto kGiveUp = std::chrono::seconds(120);
// The broadcasts go on this long in all (or until kMaxShouts), the slow
// clients cut off or not, so the others are seen served under load.
constexpr auto kRunFor = std::chrono::seconds(10);

const std::string &shout_payload() {
    static const std::string payload(1024, 's');
    return payload;
}

const std::string &shout_notification() {
    static const std::string text = "POST shout\n{\"text\": \"" + shout_payload() + "\"}\n";
    return text;
}

// Broadcasts 1 KiB to everybody, then replies.
int shout_handler(int client_id, JsonParser *) {
    JsonEncoder notice;
    ini_encoder(&notice);
    add_string(&notice, "text", shout_payload().c_str());
    notify_all("POST", "shout", &notice);
    clean_json_encoder(&notice);
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "etat", "ok");
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return 1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Reads a notification stream, keeping count of whole shouts and of anything else.
struct StreamCheck {
    std::string pending;
    uint64_t whole = 0;
    uint64_t bad = 0;

    void take(const char *bytes, size_t n) {
        pending.append(bytes, n);
        const std::string &one = shout_notification();
        size_t at = 0;
        while (pending.size() - at >= one.size()) {
            if (pending.compare(at, one.size(), one) == 0)
                ++whole;
            else
                ++bad;
            at += one.size();
        }
        pending.erase(0, at);
    }
};

class SlowConsumers : public testing::LoadTest<4096> {
  protected:
    void add_handlers() override { add_handler("POST", "shout", shout_handler); }
};

TEST_F(SlowConsumers, AreCutOffAndHoldNobodyUp) {
    GameClient watcher;
    ASSERT_GE(watcher.connect(port), 0);
    std::vector<std::unique_ptr<GameClient>> broadcasters;
    for (int i = 0; i < kBroadcasters; ++i) {
        broadcasters.push_back(std::make_unique<GameClient>());
        ASSERT_GE(broadcasters.back()->connect(port), 0);
    }
    std::vector<std::unique_ptr<GameClient>> slow;
    std::vector<int> slow_ids;
    for (int i = 0; i <= kNeverReading; ++i) {  // the last one trickles
        slow.push_back(std::make_unique<GameClient>());
        slow_ids.push_back(slow.back()->connect(port));
        ASSERT_GE(slow_ids.back(), 0);
    }
    auto all_cut_off = [&] {
        return std::all_of(slow_ids.begin(), slow_ids.end(),
                           [](int id) { return get_client(id) == nullptr; });
    };

    std::atomic<bool> done{false};
    std::atomic<uint64_t> shouts{0};
    std::atomic<uint64_t> failures{0};
    std::mutex figures;
    Clock::duration longest_reply{};
    Clock::duration longest_gap{};

    std::vector<std::thread> threads;
    std::vector<StreamCheck> broadcaster_streams(kBroadcasters);
    for (int i = 0; i < kBroadcasters; ++i) {
        threads.emplace_back([&, i] {
            GameClient &client = *broadcasters[static_cast<size_t>(i)];
            StreamCheck &stream = broadcaster_streams[static_cast<size_t>(i)];
            std::string replies;
            char buffer[65536];
            for (uint64_t n = 0; !done.load() && n < kMaxShouts; ++n) {
                const auto sent = Clock::now();
                if (!client.send("POST shout\n{}")) {
                    failures.fetch_add(1);
                    return;
                }
                while (replies.find('\n') == std::string::npos) {
                    const int request = client.fd(GameClient::kRequest);
                    const int notify = client.fd(GameClient::kNotify);
                    platform::PollEntry entries[2] = {
                        {platform::socket_from_number(request), platform::kReadable, 0},
                        {platform::socket_from_number(notify), platform::kReadable, 0}};
                    if (platform::poll_sockets(entries, 2, 30000) <= 0) {
                        failures.fetch_add(1);
                        return;
                    }
                    // Notifications first, then the reply; either ending is a failure.
                    long long got = 1;
                    if (entries[1].found != 0 &&
                        (got = peer::receive(notify, buffer, sizeof buffer)) > 0)
                        stream.take(buffer, static_cast<size_t>(got));
                    if (got > 0 && entries[0].found != 0 &&
                        (got = peer::receive(request, buffer, sizeof buffer)) > 0)
                        replies.append(buffer, static_cast<size_t>(got));
                    if (got <= 0) {
                        failures.fetch_add(1);
                        return;
                    }
                }
                if (replies != "{\"etat\": \"ok\"}\n") {
                    failures.fetch_add(1);
                    return;
                }
                replies.clear();
                shouts.fetch_add(1);
                std::lock_guard guard(figures);
                longest_reply = std::max(longest_reply, Clock::now() - sent);
            }
        });
    }
    // The watcher reads until it has every broadcast made (known once the
    // broadcasters are done), or gives up after a generous while.
    StreamCheck watched;
    std::atomic<uint64_t> target{UINT64_MAX};
    std::thread watching([&] {
        char buffer[65536];
        auto last = Clock::now();
        const auto give_up = Clock::now() + kGiveUp + std::chrono::seconds(60);
        while (watched.whole < target.load() && Clock::now() < give_up) {
            const int notify = watcher.fd(GameClient::kNotify);
            platform::PollEntry entry{platform::socket_from_number(notify), platform::kReadable,
                                      0};
            if (platform::poll_sockets(&entry, 1, 100) <= 0)
                continue;
            const long long got = peer::receive(notify, buffer, sizeof buffer);
            if (got <= 0)
                return;
            const auto now = Clock::now();
            if (!done.load()) {
                std::lock_guard guard(figures);
                longest_gap = std::max(longest_gap, now - last);
            }
            last = now;
            watched.take(buffer, static_cast<size_t>(got));
        }
    });
    // The trickle: 64 KiB a second, the pace of the peer under test.
    std::thread trickling([&] {
        GameClient &client = *slow.back();
        char buffer[kTrickleBytesPerSecond];
        while (!done.load()) {
            const long long got =
                peer::receive_nowait(client.fd(GameClient::kNotify), buffer, sizeof buffer);
            if (got == 0)
                return;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    const auto started = Clock::now();
    while (!all_cut_off() && Clock::now() - started < kGiveUp && failures.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto cut_off_after = Clock::now() - started;
    const bool cut_off = all_cut_off();
    while (Clock::now() - started < kRunFor && failures.load() == 0 &&
           shouts.load() < kMaxShouts * kBroadcasters)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    for (std::thread &t : threads)
        t.join();
    trickling.join();
    // Every broadcast made is on its way to the watcher.
    const uint64_t made = shouts.load();
    target.store(made);
    watching.join();

    GameClient late;
    const int late_id = late.connect(port);
    std::string late_reply;
    if (late_id >= 0 && late.send("GET who\n"))
        late_reply = late.read_line(GameClient::kRequest, 30000);
    output->finish();
    printf("%llu broadcasts; the %d slow clients cut off within %.0f ms; longest reply %.1f ms, "
           "longest pause of the watcher's stream %.1f ms\n",
           static_cast<unsigned long long>(made), kNeverReading + 1, ms(cut_off_after),
           ms(longest_reply), ms(longest_gap));

    EXPECT_EQ(failures.load(), 0u) << "a broadcaster missed its reply or lost its connection";
    EXPECT_TRUE(cut_off) << "a slow client was never cut off";
    EXPECT_GT(made, 0u);
    EXPECT_EQ(watched.bad, 0u);
    EXPECT_EQ(watched.whole, made);
    for (const StreamCheck &stream : broadcaster_streams)
        EXPECT_EQ(stream.bad, 0u);
    EXPECT_EQ(late_reply, testing::who_reply(late_id));
}

}  // namespace
}  // namespace crateclashers
