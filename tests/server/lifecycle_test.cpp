// The server's lifecycle and its client events: a stop ends every thread and
// closes every descriptor the launches opened, the servers launch again on
// the same ports with ids from 0, and every client that joined leaves
// exactly once, with the reason it left for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"
#include "support/load_support.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::ClientEvents;
using testing::Footprint;
using testing::GameClient;
using testing::RunningServer;

// True when client is served as the client with that id.
bool served_as(GameClient &client, int id) {
    return client.send("GET status") &&
           client.read_line(GameClient::kRequest) == testing::status_reply(id, false);
}

bool discovery_answers(int port) {
    testing::Prober prober;
    std::string answer;
    return prober.send(port, kProbe) && prober.receive(answer, 2000) && answer == kAnnouncement;
}

TEST(Lifecycle, StopEndsEverythingAndTheServersLaunchAgainOnTheSamePorts) {
    const testing::EchoFailures echo;
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    const Footprint before = Footprint::first();
    RunningServer server;
    const int port = server.start_tcp();
    const int discovery = server.start_udp();
    ASSERT_GT(port, 0);
    ASSERT_GT(discovery, 0);
    {
        GameClient clients[3];
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(clients[i].connect(port), i);
            ASSERT_TRUE(served_as(clients[i], i));
        }
        ASSERT_TRUE(discovery_answers(discovery));
        EXPECT_EQ(server.stop(), 1);
        for (GameClient &client : clients) {
            EXPECT_TRUE(client.wait_closed(GameClient::kRequest));
            EXPECT_TRUE(client.wait_closed(GameClient::kNotify));
        }
        EXPECT_EQ(get_number_client(), 0);
        EXPECT_EQ(get_client(0), nullptr);
        EXPECT_FALSE(discovery_answers(discovery));
        // Nothing runs: a second stop has nothing to do.
        EXPECT_EQ(server.stop(), 1);
    }
    // A writer of the output started by a last line ends once idle.
    EXPECT_TRUE(testing::wait_for_counts(before.threads, before.descriptors, 30000))
        << Footprint::now() << " after, " << before << " before";

    ASSERT_EQ(launch_tcp_server(port), 1);
    ASSERT_EQ(launch_udp_server(discovery), 1);
    {
        GameClient client;
        ASSERT_EQ(client.connect(port), 0);
        EXPECT_TRUE(served_as(client, 0));
        EXPECT_TRUE(discovery_answers(discovery));
        EXPECT_EQ(server.stop(), 1);
    }
    // A writer of the output started by a last line ends once idle.
    EXPECT_TRUE(testing::wait_for_counts(before.threads, before.descriptors, 30000))
        << Footprint::now() << " after, " << before << " before";

    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(launch_tcp_server(port), 1);
        ASSERT_EQ(launch_udp_server(discovery), 1);
        GameClient a, b;
        ASSERT_EQ(a.connect(port), 0);
        ASSERT_EQ(b.connect(port, true), 1);
        EXPECT_TRUE(served_as(a, 0));
        EXPECT_TRUE(served_as(b, 1));
        // One of them leaves on its own before the stop.
        if (cycle % 2 == 0)
            b.close();
        ASSERT_EQ(server.stop(), 1);
    }
    // A writer of the output started by a last line ends once idle.
    EXPECT_TRUE(testing::wait_for_counts(before.threads, before.descriptors, 30000))
        << Footprint::now() << " after, " << before << " before";
}

// Replies with what stop_server gave when called from the client's thread.
int stop_handler(int client_id, JsonParser *) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "stop", stop_server());
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return 1;
}

TEST(Lifecycle, StopFromAHandlerGivesZeroAndTheServerGoesOn) {
    const testing::EchoFailures echo;
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    add_handler("GET", "stop", stop_handler);
    RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    ASSERT_TRUE(client.send("GET stop"));
    EXPECT_EQ(client.read_line(GameClient::kRequest), "{\"stop\": 0}\n");
    EXPECT_TRUE(served_as(client, 0));
    GameClient later;
    ASSERT_EQ(later.connect(port), 1);
    EXPECT_TRUE(served_as(later, 1));
}

// Sends client id 64 KiB notifications until one gives 0; the rounds made,
// or -1 when none failed within the bound.
int flood_until_refused(int id) {
    Client *client = get_client(id);
    if (client == nullptr)
        return -1;
    const std::string payload(64 * 1024, 'f');
    JsonEncoder object;
    ini_encoder(&object);
    add_string(&object, "payload", payload.c_str());
    int rounds = 0;
    int result = 1;
    while (result == 1 && rounds < 4000) {
        result = notify_client(client, "POST", "flood", &object);
        ++rounds;
    }
    clean_json_encoder(&object);
    return result == 0 ? rounds : -1;
}

// notify_all of POST resource {"key": value}.
int broadcast(const char *resource, const char *key, int value) {
    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, key, value);
    const int result = notify_all("POST", resource, &object);
    clean_json_encoder(&object);
    return result;
}

struct Departure {
    const char *name;
    int reason;
    // Makes client id (connected as client) leave; false when it could not.
    std::function<bool(int id, GameClient &client, RunningServer &server)> act;
};

std::vector<Departure> departures() {
    return {
        {"the peer closes its connections", LEAVE_CLOSED,
         [](int, GameClient &client, RunningServer &) {
             client.close();
             return true;
         }},
        {"the peer resets its connections", LEAVE_CLOSED,
         [](int, GameClient &client, RunningServer &) {
             client.close(true);
             return true;
         }},
        {"the peer closes and a broadcast finds it gone first", LEAVE_CLOSED,
         [](int, GameClient &client, RunningServer &) {
             client.close();
             for (int i = 0; i < 200; ++i)
                 broadcast("tick", "tick", 1);
             return true;
         }},
        {"three malformed requests in a row", LEAVE_FAILURES,
         [](int, GameClient &client, RunningServer &) {
             for (int i = 0; i < 3; ++i) {
                 if (!client.send("XYZ") ||
                     client.read_line(GameClient::kRequest) != testing::kBadRequest)
                     return false;
             }
             return true;
         }},
        {"a client that never reads is cut off", LEAVE_CUT_OFF,
         [](int id, GameClient &, RunningServer &) { return flood_until_refused(id) > 0; }},
        {"a queue that makes no progress is cut off", LEAVE_CUT_OFF,
         [](int id, GameClient &, RunningServer &) {
             // One message, taken whole however large: only the stall can end it.
             Client *client = get_client(id);
             // Far more than the kernel holds for a peer that never reads.
             const std::string payload(16 << 20, 's');
             JsonEncoder object;
             ini_encoder(&object);
             add_string(&object, "payload", payload.c_str());
             const int sent = client != nullptr ? notify_client(client, "POST", "big", &object) : 0;
             clean_json_encoder(&object);
             return sent == 1;
         }},
        {"the host removes it", LEAVE_REMOVED,
         [](int id, GameClient &, RunningServer &) {
             remove_client(id);
             return true;
         }},
        {"the server stops", LEAVE_STOPPED,
         [](int, GameClient &, RunningServer &server) { return server.stop() == 1; }},
    };
}

TEST(ClientEventsTest, EveryDepartureLeavesOnceWithItsReason) {
    const testing::EchoFailures echo;
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    for (const Departure &d : departures()) {
        SCOPED_TRACE(d.name);
        ClientEvents events;
        RunningServer server;
        const int port = server.start_tcp();
        ASSERT_GT(port, 0);
        GameClient watcher, client;
        ASSERT_EQ(watcher.connect(port), 0);
        ASSERT_EQ(client.connect(port), 1);
        // The join comes before the first request is read.
        ASSERT_TRUE(served_as(client, 1));
        EXPECT_EQ(events.joins(1), 1);
        ASSERT_TRUE(d.act(1, client, server));
        int reason = 0;
        ASSERT_TRUE(events.wait_leave(1, &reason));
        EXPECT_EQ(reason, d.reason);
        // Where the peer kept its side, the server closed both connections.
        for (const auto channel : {GameClient::kRequest, GameClient::kNotify}) {
            if (client.fd(channel) >= 0) {
                EXPECT_TRUE(client.wait_closed(channel)) << channel;
            }
        }
        if (d.reason != LEAVE_STOPPED) {
            // The other client stays, served as before.
            EXPECT_TRUE(served_as(watcher, 0));
            EXPECT_EQ(events.leaves(0), 0);
        }
        server.stop();
        EXPECT_EQ(events.joins(1), 1);
        EXPECT_EQ(events.leaves(1), 1);
        EXPECT_EQ(events.leaves(0), 1);
        EXPECT_EQ(events.faults(), std::vector<std::string>{});
    }
}

// The join sees the client's record with the peer of each connection.
TEST(ClientEventsTest, JoinSeesThePeerAddress) {
    const testing::EchoFailures echo;
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    ClientEvents events;
    RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    GameClient local, other;
    ASSERT_EQ(local.connect(port), 0);
    ASSERT_EQ(other.connect(port, true, true, "127.0.0.9"), 1);
    ASSERT_TRUE(served_as(local, 0));
    ASSERT_TRUE(served_as(other, 1));
    EXPECT_EQ(events.peer(0), "127.0.0.1:" + std::to_string(testing::net::local_port(
                                                 local.fd(GameClient::kRequest))));
    EXPECT_EQ(events.peer(1), "127.0.0.9:" + std::to_string(testing::net::local_port(
                                                 other.fd(GameClient::kRequest))));
    Client *record = get_client(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(socket_address_port(record->notify_server->client_addr),
              testing::net::local_port(other.fd(GameClient::kNotify)));
    // Removed by this thread, so the release of the endpoints that follows
    // the departure is ordered after the reads above (the clients' own close
    // would order them through the kernel only, which a race detector cannot see).
    EXPECT_EQ(server.stop(), 1);
}

// on_leave may broadcast to the clients that stay: a "player left" message.
void announce_leave(int id, int) {
    broadcast("left", "id", id);
}

TEST(ClientEventsTest, LeaveHandlerBroadcastsToTheOthers) {
    const testing::EchoFailures echo;
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    set_client_handlers(nullptr, announce_leave);
    struct Reset {
        ~Reset() { set_client_handlers(nullptr, nullptr); }
    } reset_handlers;
    RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    GameClient stays, leaves;
    ASSERT_EQ(stays.connect(port), 0);
    ASSERT_EQ(leaves.connect(port), 1);
    leaves.close();
    EXPECT_EQ(stays.read_line(GameClient::kNotify), "POST left\n");
    EXPECT_EQ(stays.read_line(GameClient::kNotify), "{\"id\": 1}\n");
}

// What launches made from on_leave gave, and the port they asked for.
std::atomic<int> g_launch_port{-1};
std::atomic<int> g_leave_launches{0};
std::atomic<int> g_leave_launched{0};

void launch_on_leave(int, int) {
    g_leave_launches.fetch_add(1);
    g_leave_launched.fetch_add(launch_tcp_server(g_launch_port.load()) +
                               launch_udp_server(g_launch_port.load()));
}

// An on_leave that launches the servers runs in a client thread that the
// stop waits for: those launches give 0 at once instead of waiting for the
// stop's lock for ever, and they leave nothing listening.
TEST(Lifecycle, LaunchFromOnLeaveDuringAStopGivesZeroAndTheStopEnds) {
    const testing::EchoFailures echo;
    testing::OutputCapture output;
    testing::register_test_handlers();
    g_launch_port = testing::free_tcp_port_pair();
    ASSERT_GT(g_launch_port.load(), 0);
    set_client_handlers(nullptr, launch_on_leave);
    struct Reset {
        ~Reset() { set_client_handlers(nullptr, nullptr); }
    } reset_handlers;
    RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    GameClient clients[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(clients[i].connect(port), i);
    std::promise<int> stopped;
    std::thread stopper([&] { stopped.set_value(server.stop()); });
    std::future<int> result = stopped.get_future();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "stop_server still waits after 30 s: on_leave's launch deadlocked it\n");
        abort();
    }
    stopper.join();
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(g_leave_launches.load(), 2);
    EXPECT_EQ(g_leave_launched.load(), 0);
    const std::string lines = output.finish();
    EXPECT_EQ(testing::occurrences(lines, "ligne 198, Impossible de créer le thread TCP\n"), 2u);
    EXPECT_EQ(testing::occurrences(lines, "ligne 174, Impossible de créer le thread UDP\n"), 2u);
    // Nothing of those launches listens.
    GameClient none;
    EXPECT_LT(none.connect(g_launch_port.load(), false, false), 0);
}

}  // namespace
}  // namespace crateclashers
