// The fan-out load's checks: against a server of the test that serves the
// protocol as the host does but puts one fault into what it sends, every
// missing, cut, wrong or extra notification is counted, and a faithful
// server gives a clean run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "crateclashers/platform/poller.hpp"
#include "fanout.hpp"
#include "load_client.hpp"
#include "wire.hpp"

namespace crateclashers::bench {
namespace {

// What the server writes to one client for one broadcast, and whether it then
// shuts that notification connection.
struct Delivery {
    std::string bytes;
    bool then_close = false;
};

// Chooses the delivery of broadcast number broadcast (from 0) to client id,
// given the notification that the host would send.
using Fault = std::function<Delivery(int broadcast, int id, const std::string &notification)>;

// Pairs connections in arrival order with ids from 0, answers every request
// with the ok reply, and writes each say to every client first, through fault.
class FaultyServer {
  public:
    explicit FaultyServer(Fault fault) : fault_(std::move(fault)) {
        // Both ports stay bound from here on: no other test can take P + 1.
        port_ = stop_.open() ? listen_local_pair(request_, notify_) : 0;
        if (port_ != 0)
            acceptor_ = std::thread([this] { accept_loop(); });
    }
    FaultyServer(const FaultyServer &) = delete;
    FaultyServer &operator=(const FaultyServer &) = delete;
    ~FaultyServer() {
        stop_.raise();
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto &client : clients_)
                platform::socket_shutdown(client->request.get());
        }
        for (auto &thread : servers_)
            thread.join();
    }
    int port() const { return port_; }

  private:
    struct Client {
        int id;
        OwnedSocket request;
        OwnedSocket notify;
        bool closed = false;
    };

    void accept_loop() {
        for (int id = 0;; ++id) {
            OwnedSocket request, notify;
            if (!accept_pair(request_.get(), notify_.get(), request, notify, stop_.socket()))
                return;
            std::lock_guard lock(mutex_);
            clients_.push_back(
                std::make_unique<Client>(Client{id, std::move(request), std::move(notify)}));
            Client *client = clients_.back().get();
            servers_.emplace_back([this, client] { serve(*client); });
        }
    }

    void serve(const Client &client) {
        static const std::string say_head = "POST say\n{";
        char buffer[kRequestMax];
        for (;;) {
            const long long n =
                platform::socket_receive(client.request.get(), buffer, sizeof buffer, true);
            if (n <= 0)
                return;
            const std::string request(buffer, static_cast<size_t>(n));
            if (request.compare(0, say_head.size(), say_head) == 0)
                broadcast(client.id, request.substr(say_head.size()));
            if (!send_all(client.request.get(), kOkReply, strlen(kOkReply)))
                return;
        }
    }

    void broadcast(int sender, const std::string &members) {
        const std::string notification =
            "POST say\n{\"id\": " + std::to_string(sender) + ", " + members + "\n";
        std::lock_guard lock(mutex_);
        const int number = broadcasts_++;
        for (auto &client : clients_) {
            if (client->closed)
                continue;
            const Delivery delivery = fault_(number, client->id, notification);
            send_all(client->notify.get(), delivery.bytes);
            if (delivery.then_close) {
                platform::socket_shutdown_send(client->notify.get());
                client->closed = true;
            }
        }
    }

    Fault fault_;
    OwnedSocket request_;
    OwnedSocket notify_;
    platform::Waker stop_;  // raised to end the accepts
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::thread> servers_;
    int broadcasts_ = 0;
};

// With 4 listeners and 1 stalled client the ids are: 0 the broadcaster,
// 1 and 2 listeners, 3 the stalled client, 4 and 5 listeners.
constexpr int kListener = 2;
constexpr int kStalled = 3;
constexpr int kFaulty = 3;  // the broadcast that goes wrong
constexpr uint64_t kBroadcasts = 10;
const std::string kLeft = "POST left\n{\"id\": 7}\n";

// Applies change to broadcast kFaulty for client target only.
Fault at(int target, std::function<Delivery(const std::string &)> change) {
    return [target, change](int broadcast, int id, const std::string &notification) {
        if (broadcast == kFaulty && id == target)
            return change(notification);
        return Delivery{notification};
    };
}

// A run against server of count bursts of burst says, bounded by the count
// only, with the ids above.
FanoutConfig config_for(const FaultyServer &server, int burst, uint64_t count) {
    FanoutConfig config;
    config.port = server.port();
    config.listeners = 4;
    config.stalled = 1;
    config.burst = burst;
    config.seconds = 120;
    config.max_broadcasts = count;
    return config;
}

struct Case {
    const char *name;
    Fault fault;
    uint64_t broadcasts;  // broadcasts every listener received
    uint64_t missing;
    uint64_t cut;
    uint64_t wrong;
};

TEST(FanoutChecks, EveryFaultOfTheServerIsCountedAndAFaithfulServerRunsClean) {
    const std::vector<Case> cases = {
        {"faithful", at(-1, nullptr), kBroadcasts, 0, 0, 0},
        {"dropped for a listener", at(kListener, [](const std::string &) { return Delivery{}; }),
         kFaulty, 1, 0, 0},
        {"cut for a listener, then closed",
         at(kListener,
            [](const std::string &n) { return Delivery{n.substr(0, n.size() / 2), true}; }),
         kFaulty, 0, 1, 0},
        {"other text for a listener",
         at(kListener,
            [](const std::string &) {
                return Delivery{"POST say\n{\"id\": 0, \"text\": \"other\"}\n"};
            }),
         kFaulty, 0, 0, 1},
        {"twice for a listener", at(kListener, [](const std::string &n) { return Delivery{n + n}; }),
         kBroadcasts, 0, 0, 1},
        {"garbled for the stalled client",
         at(kStalled, [](const std::string &n) { return Delivery{"x" + n}; }), kBroadcasts, 0, 0,
         1},
        // The host tells everybody when a client leaves: no say and no fault.
        {"a left notification before a say, for every client",
         [](int broadcast, int, const std::string &n) {
             return Delivery{broadcast == kFaulty ? kLeft + n : n};
         },
         kBroadcasts, 0, 0, 0},
        {"a left notification with a wrong body for a listener",
         at(kListener,
            [](const std::string &n) { return Delivery{"POST left\n{\"id\": x}\n" + n}; }),
         kBroadcasts, 0, 0, 1},
    };
    for (const Case &c : cases) {
        FaultyServer server(c.fault);
        ASSERT_NE(server.port(), 0) << c.name;
        FanoutConfig config = config_for(server, 1, kBroadcasts);
        // Every wait of a faithful run ends with what it waits for; the other
        // runs wait the timeout out once or twice, where something never comes.
        const bool faithful = c.missing + c.cut + c.wrong == 0;
        config.timeout_ms = faithful ? 30000 : 5000;
        const FanoutResult result = run_fanout(config);
        EXPECT_EQ(result.connected, 6) << c.name;
        EXPECT_EQ(result.broadcasts, c.broadcasts) << c.name;
        EXPECT_EQ(result.missing, c.missing) << c.name;
        EXPECT_EQ(result.cut, c.cut) << c.name;
        EXPECT_EQ(result.wrong, c.wrong) << c.name;
        EXPECT_EQ(result.clean(config), faithful) << c.name;
        EXPECT_EQ(result.last.count(), c.broadcasts) << c.name;
        if (faithful) {
            EXPECT_EQ(result.stalled_notifications, kBroadcasts) << c.name;
        }
    }
}

// Bursts of two says: the counts are per burst, the first say of each is
// timed in last and the second in follow, each from its own send. A server
// that holds back the notifications of one of the two shows in that one's
// times only, whatever the machine's speed: they cannot come before it.
// Sent together, by two broadcasters (ids 0 and 1, so the listeners have ids
// 2, 3, 5 and 6), the two bodies differ in their id; a third one is wrong.
// Listeners that read once a frame take a frame per burst at the least.
TEST(FanoutChecks, ABurstTimesItsFirstAndLaterSaysApart) {
    constexpr uint64_t kBursts = 4;
    constexpr auto kHold = std::chrono::milliseconds(50);
    const auto hold_on = [kHold](int parity) -> Fault {
        return [kHold, parity](int broadcast, int id, const std::string &notification) {
            if (id == kListener && broadcast % 2 == parity)
                std::this_thread::sleep_for(kHold);
            return Delivery{notification};
        };
    };
    const auto drop = [](const std::string &) { return Delivery{}; };
    struct BurstCase {
        const char *name;
        bool together;
        Fault fault;
        uint64_t bursts;
        uint64_t missing;
        uint64_t wrong;
        int held;  // 0: the first says are held back, 1: the later ones, -1: none
        int frame_ms = 0;
    };
    const std::vector<BurstCase> cases = {
        {"faithful", false, at(-1, nullptr), kBursts, 0, 0, -1},
        {"later say dropped for a listener", false, at(kListener, drop), 1, 1, 0, -1},
        {"first says held back", false, hold_on(0), kBursts, 0, 0, 0},
        {"later says held back", false, hold_on(1), kBursts, 0, 0, 1},
        {"together, faithful", true, at(-1, nullptr), kBursts, 0, 0, -1},
        {"together, one dropped for a listener", true, at(kListener, drop), 1, 1, 0, -1},
        {"together, a third sender for a listener", true,
         at(kListener,
            [](const std::string &) {
                return Delivery{"POST say\n{\"id\": 9, \"text\": \"" + FanoutConfig().say_text +
                                "\"}\n"};
            }),
         1, 0, 1, -1},
        {"together, read once a frame", true, at(-1, nullptr), kBursts, 0, 0, -1, 40},
    };
    for (const BurstCase &c : cases) {
        FaultyServer server(c.fault);
        ASSERT_NE(server.port(), 0) << c.name;
        FanoutConfig config = config_for(server, 2, kBursts);
        config.together = c.together;
        config.frame_ms = c.frame_ms;
        config.timeout_ms = c.missing + c.wrong == 0 ? 30000 : 5000;
        const FanoutResult result = run_fanout(config);
        EXPECT_EQ(result.connected, c.together ? 7 : 6) << c.name;
        EXPECT_EQ(result.broadcasts, c.bursts) << c.name;
        EXPECT_EQ(result.missing, c.missing) << c.name;
        EXPECT_EQ(result.cut, 0U) << c.name;
        EXPECT_EQ(result.wrong, c.wrong) << c.name;
        EXPECT_EQ(result.last.count(), c.bursts) << c.name;
        EXPECT_EQ(result.follow.count(), c.bursts) << c.name;
        if (c.missing + c.wrong == 0) {
            EXPECT_TRUE(result.clean(config)) << c.name;
            EXPECT_EQ(result.stalled_notifications, 2 * kBursts) << c.name;
        }
        const auto hold = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(kHold).count());
        if (c.held >= 0) {
            const Histogram &held = c.held == 0 ? result.last : result.follow;
            EXPECT_GE(held.percentile(0), hold) << c.name;
        }
        // Each burst is read at a later tick than the one before.
        EXPECT_GE(result.seconds, static_cast<double>(kBursts - 1) * c.frame_ms / 1000) << c.name;
    }
}

}  // namespace
}  // namespace crateclashers::bench
