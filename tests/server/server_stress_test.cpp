// Many clients at once: connecting, sending requests whose handler replies and
// broadcasts, and leaving abruptly, for a few seconds. Run under
// ThreadSanitizer. Observers connected beforehand must receive every
// broadcast once, whole; every reply that a client waits for must arrive whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/lines.hpp"
#include "support/load_support.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using testing::GameClient;

constexpr int kObservers = 4;
constexpr int kChurners = 28;
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr int kMaxRounds = 300;  // per churning client, whatever the time

std::atomic<int> broadcasts{0};
std::atomic<int> in_flight{0};

// Replies with the key it was given, then broadcasts the next sequence number.
int work_handler(int client_id, JsonParser *params) {
    in_flight.fetch_add(1);
    char *key = get_value(params, "key");
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "key", key != nullptr ? key : "");
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    free(key);

    JsonEncoder tick;
    ini_encoder(&tick);
    add_integer(&tick, "seq", broadcasts.fetch_add(1) + 1);
    notify_all("POST", "tick", &tick);
    clean_json_encoder(&tick);
    in_flight.fetch_sub(1);
    return 1;
}

// Reads one observer's notifications until told to stop, keeping the
// sequence numbers and counting anything malformed or repeated.
struct Observer {
    GameClient client;
    std::set<int> seen;
    int bad = 0;
    std::mutex mutex;

    void run(const std::atomic<bool> &stop) {
        testing::LineReader reader;
        while (!stop.load()) {
            // A short wait, only so that the stop is seen soon.
            const auto read = reader.read_from(client.fd(GameClient::kNotify), 20);
            if (read == testing::LineReader::kClosed)
                return;
            if (read == testing::LineReader::kData)
                take(reader);
        }
    }

    // Consumes every complete two-line notification the reader holds.
    void take(testing::LineReader &reader) {
        std::string head, body;
        while (reader.take_notification(head, body)) {
            const std::string prefix = "{\"seq\": ";
            std::lock_guard guard(mutex);
            if (head != "POST tick\n" || body.compare(0, prefix.size(), prefix) != 0 ||
                body.size() < prefix.size() + 3 || body.substr(body.size() - 2) != "}\n") {
                ++bad;
                continue;
            }
            const int seq = std::atoi(body.c_str() + prefix.size());
            if (!seen.insert(seq).second)
                ++bad;
        }
    }

    size_t count() {
        std::lock_guard guard(mutex);
        return seen.size();
    }
};

struct ChurnResult {
    int replies = 0;
    int bad_replies = 0;
    int connections = 0;
    int served = 0;  // connections that got at least one reply: registered for sure
};

void churn(int port, int index, Clock::time_point deadline, ChurnResult &result) {
    std::minstd_rand seed(static_cast<unsigned>(index) * 7919U + 1U);
    // Each churner plays a machine of its own: connections from one address
    // pair in the order they arrive, so two clients of one machine that join
    // at the same moment could cross.
    const std::string source = "127.0.0." + std::to_string(2 + index);
    for (int round = 0; round < kMaxRounds && Clock::now() < deadline; ++round) {
        GameClient client;
        if (client.connect(port, false, false, source.c_str()) < 0)
            continue;
        ++result.connections;
        const int requests = static_cast<int>(seed() % 4);
        bool left = false;
        bool served = false;
        for (int k = 0; k < requests && !left; ++k) {
            const std::string key =
                "t" + std::to_string(index) + "-" + std::to_string(round) + "-" + std::to_string(k);
            if (!client.send("POST work\n{\"key\": \"" + key + "\"}"))
                break;
            if (seed() % 8 == 0) {
                left = true;  // gone before the reply
                break;
            }
            const std::string reply = client.read_line(GameClient::kRequest, 10000);
            if (reply == "{\"key\": \"" + key + "\"}\n") {
                ++result.replies;
                served = true;
            } else {
                ++result.bad_replies;
            }
            client.drain(GameClient::kNotify, 0);
        }
        result.served += served;
        client.close(seed() % 2 == 0);
    }
}

class ServerStress : public testing::LoadTest<> {
  protected:
    // The test handlers and work in place of the load handlers.
    void add_handlers() override {
        testing::register_test_handlers();
        add_handler("POST", "work", work_handler);
    }
};

TEST_F(ServerStress, ChurningClientsWithBroadcasts) {
    std::vector<ChurnResult> results(kChurners);
    std::vector<std::unique_ptr<Observer>> observers;
    int total = 0;
    int in_flight_left = 0;
    bool complete = true;
    {
        // Connected one after the other, so each observer's two connections are paired.
        for (int i = 0; i < kObservers; ++i) {
            observers.push_back(std::make_unique<Observer>());
            if (observers.back()->client.connect(port) != i)
                complete = false;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (auto &observer : observers)
            readers.emplace_back([&observer, &stop] { observer->run(stop); });

        const auto deadline = Clock::now() + kRunTime;
        std::vector<std::thread> churners;
        for (int i = 0; i < kChurners; ++i)
            churners.emplace_back(churn, port, i, deadline, std::ref(results[i]));
        for (std::thread &t : churners)
            t.join();

        // Handlers of clients that left mid-request may still be running.
        const auto settle = Clock::now() + std::chrono::seconds(20);
        while (in_flight.load() > 0 && Clock::now() < settle)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        in_flight_left = in_flight.load();
        total = broadcasts.load();
        for (auto &observer : observers) {
            while (observer->count() < static_cast<size_t>(total) && Clock::now() < settle)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.store(true);
        for (std::thread &t : readers)
            t.join();
    }

    EXPECT_TRUE(complete);
    EXPECT_EQ(in_flight_left, 0);
    int replies = 0, connections = 0, served = 0;
    for (const ChurnResult &r : results) {
        EXPECT_EQ(r.bad_replies, 0);
        replies += r.replies;
        connections += r.connections;
        served += r.served;
    }
    EXPECT_GT(replies, 0);
    EXPECT_GE(total, replies);
    // Every pair that was served was registered, none twice; a pair closed
    // before the acceptor paired it is dropped.
    EXPECT_GE(get_number_client(), kObservers + served);
    EXPECT_LE(get_number_client(), kObservers + connections);
    for (size_t i = 0; i < observers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(observers[i]->bad, 0);
        EXPECT_EQ(observers[i]->count(), static_cast<size_t>(total));
        if (!observers[i]->seen.empty()) {
            EXPECT_EQ(*observers[i]->seen.begin(), 1);
            EXPECT_EQ(*observers[i]->seen.rbegin(), total);
        }
    }
    // Nothing of the churn stays once the server stops.
    EXPECT_EQ(server.stop(), 1);
    observers.clear();
    EXPECT_EQ(testing::Footprint::now(), before);
    output->finish();  // after the footprint: the capture holds descriptors
    printf("%d connections, %d replies, %d broadcasts\n", connections, replies, total);
}

}  // namespace
}  // namespace crateclashers
