// Peers that connect carelessly or with ill intent: stray and half-open
// connections, floods of one kind of connection, two machines joining at the
// same moment. After each, a normal client from 127.0.0.1 is served and gets
// its own notification on its own connection; no connection of one machine
// is ever paired with another machine's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;

// The id of the client whose request connection this is, from the reply of
// GET status (the test handlers' reply tells the id), or -1.
int ask_id(GameClient &client) {
    if (!client.send("GET status"))
        return -1;
    const std::string reply = client.read_line(GameClient::kRequest);
    const std::string prefix = "{\"handler\": \"status\", \"id\": ";
    if (reply.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return atoi(reply.c_str() + prefix.size());
}

// Sends the client id a notification with notify_client: true when exactly
// that notification arrives on the notification connection of client.
bool own_notification_arrives(int id, GameClient &client) {
    Client *record = get_client(id);
    if (record == nullptr)
        return false;
    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "to", id);
    const int sent = notify_client(record, "POST", "own", &object);
    clean_json_encoder(&object);
    return sent == 1 && client.read_line(GameClient::kNotify) == "POST own\n" &&
           client.read_line(GameClient::kNotify) == "{\"to\": " + std::to_string(id) + "}\n";
}

// A normal client joining from 127.0.0.1: request connection first, as the
// game client does. Returns its id, or -1 when it was not served right.
int join_and_check(int port) {
    GameClient client;
    if (client.connect(port, false, false) < 0)
        return -1;
    const int id = ask_id(client);
    if (id < 0 || !own_notification_arrives(id, client))
        return -1;
    return id;
}

struct HostileCase {
    const char *name;
    // Does what the peer does; false when the case itself could not be set up.
    std::function<bool(int port, std::deque<GameClient> &held)> act;
};

std::vector<HostileCase> hostile_cases() {
    return {
        {"closed stray connection to P (a port scan)",
         [](int port, std::deque<GameClient> &) {
             GameClient stray;
             return stray.open(GameClient::kRequest, port);
         }},
        {"request-only peer held open on another machine",
         [](int port, std::deque<GameClient> &held) {
             return held.emplace_back().open(GameClient::kRequest, port, "127.0.0.5");
         }},
        {"notification-only peer held open on another machine, which receives nothing",
         [](int port, std::deque<GameClient> &held) {
             return held.emplace_back().open(GameClient::kNotify, port + 1, "127.0.0.6");
         }},
        {"600 request-only connections from one address, then closed",
         [](int port, std::deque<GameClient> &) {
             std::vector<GameClient> flood(600);
             for (GameClient &c : flood) {
                 if (!c.open(GameClient::kRequest, port, "127.0.0.4"))
                     return false;
             }
             return true;
         }},
        {"request-only peer on the same address, left until it expires",
         [](int port, std::deque<GameClient> &) {
             GameClient lone;
             // The acceptor closes it once it waited kPendingExpirySeconds.
             return lone.open(GameClient::kRequest, port) &&
                    lone.wait_closed(GameClient::kRequest, 30000 + kPendingExpirySeconds * 1000);
         }},
    };
}

TEST(HostilePeers, NormalClientIsServedOnItsOwnConnections) {
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    for (const HostileCase &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        testing::RunningServer server;
        const int port = server.start_tcp();
        ASSERT_GT(port, 0);
        std::deque<GameClient> held;
        ASSERT_TRUE(c.act(port, held));
        EXPECT_GE(join_and_check(port), 0);
        // A second client after it, so that nothing is left shifted.
        EXPECT_GE(join_and_check(port), 0);
        for (GameClient &peer : held) {
            EXPECT_EQ(peer.drain(GameClient::kRequest, 0), "");
            EXPECT_EQ(peer.drain(GameClient::kNotify, 0), "");
        }
    }
}

// Two machines joining at the same moment in the order that crossed them
// when pairing followed arrival alone: A to P, B to P, B to P + 1, A to P + 1.
TEST(HostilePeers, InterleavedJoinsFromTwoMachinesNeverCross) {
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    std::vector<std::string> crossed;
    for (int round = 0; round < 40; ++round) {
        GameClient a, b;
        ASSERT_TRUE(a.open(GameClient::kRequest, port, "127.0.0.2"));
        ASSERT_TRUE(b.open(GameClient::kRequest, port, "127.0.0.3"));
        ASSERT_TRUE(b.open(GameClient::kNotify, port + 1, "127.0.0.3"));
        ASSERT_TRUE(a.open(GameClient::kNotify, port + 1, "127.0.0.2"));
        const int a_id = ask_id(a);
        const int b_id = ask_id(b);
        if (a_id < 0 || b_id < 0 || a_id == b_id || !own_notification_arrives(a_id, a) ||
            !own_notification_arrives(b_id, b))
            crossed.push_back("round " + std::to_string(round));
    }
    EXPECT_EQ(crossed, std::vector<std::string>{});
    EXPECT_GE(join_and_check(port), 0);
}

// Several clients of one machine joining one after another still pair as
// before, whichever connection each opens first.
TEST(HostilePeers, ClientsOfOneMachineInTurnPairInOrder) {
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        GameClient client;
        ASSERT_GE(client.connect(port, i % 2 == 1, false, "127.0.0.7"), 0);
        const int id = ask_id(client);
        ASSERT_GE(id, 0);
        EXPECT_TRUE(own_notification_arrives(id, client));
    }
}

// A client that closes only its notification connection and keeps the
// other: the next notification to it fails, which removes it (both
// connections closed); its lines are written once, and later broadcasts
// skip it without a word.
// A client that sent its request and left before its notification connection
// came: its request half is closed behind the bytes it sent, and is never
// paired with the next client of its machine, whose own halves pair.
TEST(HostilePeers, RequestHalfLeftBehindItsBytesIsNeverLentToTheNextClient) {
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        {
            GameClient gone;
            ASSERT_TRUE(gone.open(GameClient::kRequest, port, "127.0.0.8"));
            ASSERT_TRUE(gone.send("GET status"));
        }
        GameClient next;
        ASSERT_TRUE(next.open(GameClient::kNotify, port + 1, "127.0.0.8"));
        ASSERT_TRUE(next.open(GameClient::kRequest, port, "127.0.0.8"));
        const int id = ask_id(next);
        ASSERT_GE(id, 0);
        EXPECT_TRUE(own_notification_arrives(id, next));
    }
}

TEST(HalfClosedPeers, ClosedNotificationConnectionRemovesTheClientOnce) {
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    testing::GameClient watcher, leaver;
    ASSERT_GE(watcher.connect(port), 0);
    const int id = leaver.connect(port);
    ASSERT_GE(id, 0);
    leaver.close_channel(testing::GameClient::kNotify);
    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "tick", 1);
    std::string lines;
    int broadcasts = 0;
    {
        testing::OutputCapture out;
        // The peer's close reaches the server a moment after it was made:
        // broadcast until the client is gone.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (get_client(id) != nullptr && std::chrono::steady_clock::now() < deadline) {
            notify_all("POST", "tick", &object);
            ++broadcasts;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(notify_all("POST", "tick", &object), 1);
        broadcasts += 10;
        lines = out.finish();
    }
    clean_json_encoder(&object);
    EXPECT_EQ(get_client(id), nullptr);
    EXPECT_TRUE(leaver.wait_closed(testing::GameClient::kRequest));
    const std::string failure =
        "Erreur dans le fichier crateclashers_server ligne 315, Impossible de notifier le "
        "client\n";
    EXPECT_EQ(lines.find(failure), lines.rfind(failure)) << lines;
    EXPECT_NE(lines.find(failure), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ligne 78"), lines.rfind("ligne 78")) << lines;
    // The other client got every broadcast.
    for (int i = 0; i < broadcasts; ++i) {
        ASSERT_EQ(watcher.read_line(testing::GameClient::kNotify), "POST tick\n") << i;
        ASSERT_EQ(watcher.read_line(testing::GameClient::kNotify), "{\"tick\": 1}\n") << i;
    }
}

// A client that sends its request and shuts its side of the request
// connection: it still gets its reply, then its departure runs as for any
// peer that closed (three empty receptions, each answered with the error reply).
TEST(HalfClosedPeers, ShutRequestSideStillGetsItsReplyThenLeaves) {
    testing::OutputCapture quiet(true);
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    testing::GameClient client;
    const int id = client.connect(port);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(client.send("GET status"));
    testing::net::shutdown_send(client.fd(testing::GameClient::kRequest));
    EXPECT_EQ(client.read_line(testing::GameClient::kRequest), testing::status_reply(id, false));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.read_line(testing::GameClient::kRequest), testing::kBadRequest) << i;
    EXPECT_TRUE(client.wait_closed(testing::GameClient::kRequest));
    EXPECT_TRUE(client.wait_closed(testing::GameClient::kNotify));
    EXPECT_EQ(get_client(id), nullptr);
}

}  // namespace
}  // namespace crateclashers
