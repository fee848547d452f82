// Joins by token: many clients of one address paired exactly, each told its
// own id; bad tokens and half-token joins never paired; the host's
// admission and the built-in maximum of players refusing with a reason; and
// the client library's fallback to a server that knows no join line.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/client/connection.hpp"
#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/server/admission.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/server_info.hpp"
#include "support/listening_ports.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;
using std::chrono::milliseconds;

// The id in the reply of GET status ({"handler": "status", "id": N}), or -1.
int status_id(const std::string &reply) {
    const std::string prefix = "{\"handler\": \"status\", \"id\": ";
    if (reply.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return atoi(reply.c_str() + prefix.size());
}

// Sends client id its own notification {"to": id}; 1 when sent.
int notify_own(int id) {
    Client *record = get_client(id);
    if (record == nullptr)
        return 0;
    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "to", id);
    const int sent = notify_client(record, "POST", "own", &object);
    clean_json_encoder(&object);
    return sent;
}

// Admission and max_players are process-wide: every test leaves them as
// they were.
struct AdmissionReset {
    ~AdmissionReset() {
        set_admission({});
        set_server_info(ServerInfo{});
    }
};

class JoinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::register_test_handlers();
        port_ = server_.start_tcp();
        ASSERT_GT(port_, 0);
    }
    testing::OutputCapture output_{true};
    AdmissionReset reset_;
    testing::RunningServer server_;
    int port_ = -1;
};

// One round: every library client and every raw plain client joins at
// once; each library client's id matches its requests' id and its own
// notification reaches it alone. The number of clients that got another
// client's notification, or were not served right.
int crossed_in_round(int port, int library_clients, int plain_clients, bool plain_join) {
    std::atomic<int> crossed{0};
    std::barrier start(library_clients + plain_clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < library_clients; ++i) {
        threads.emplace_back([&] {
            client::Connection connection;
            client::ConnectOptions options;
            options.plain_join = plain_join;
            start.arrive_and_wait();
            client::Reply reply;
            client::Notification note;
            if (connection.open("127.0.0.1", port, options) || connection.get("status", reply)) {
                ++crossed;
                return;
            }
            const int id = status_id(reply.text);
            if (id < 0 || (!plain_join && id != connection.id()) || notify_own(id) != 1 ||
                connection.next_notification(note, milliseconds(20000)) ||
                note.text != "{\"to\": " + std::to_string(id) + "}") {
                ++crossed;
            }
        });
    }
    // Plain clients pair by address: each from an address of its own (two
    // of one address joining at once can be told apart by nothing).
    for (int i = 0; i < plain_clients; ++i) {
        threads.emplace_back([&, i] {
            GameClient raw;
            const std::string source = "127.0.2." + std::to_string(i + 1);
            start.arrive_and_wait();
            if (raw.connect(port, false, false, source.c_str()) < 0 || !raw.send("GET status")) {
                ++crossed;
                return;
            }
            const int id = status_id(raw.read_line(GameClient::kRequest));
            if (id < 0 || notify_own(id) != 1 || raw.read_line(GameClient::kNotify) != "POST own\n" ||
                raw.read_line(GameClient::kNotify) != "{\"to\": " + std::to_string(id) + "}\n") {
                ++crossed;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return crossed.load();
}

TEST_F(JoinTest, FiftyClientsOfOneAddressAtOncePairExactlyAndKnowTheirIds) {
    constexpr int kRounds = 20;
    int crossed = 0;
    for (int round = 0; round < kRounds; ++round)
        crossed += crossed_in_round(port_, 50, 4, false);
    EXPECT_EQ(crossed, 0);
}

TEST_F(JoinTest, RequestRightBehindTheJoinLineIsServedAfterTheIdLine) {
    for (const bool notify_first : {false, true}) {
        GameClient client;
        const std::string token = notify_first ? "second-token" : "first-token";
        if (notify_first) {
            ASSERT_TRUE(client.open(GameClient::kNotify, port_ + 1));
            ASSERT_TRUE(testing::net::send_all(client.fd(GameClient::kNotify),
                                               "#join " + token + "\n"));
            ASSERT_TRUE(client.open(GameClient::kRequest, port_));
            ASSERT_TRUE(client.send("#join " + token + " Ada\nGET status\n"));
        } else {
            ASSERT_TRUE(client.open(GameClient::kRequest, port_));
            ASSERT_TRUE(client.send("#join " + token + " Ada\nGET status\n"));
            ASSERT_TRUE(client.open(GameClient::kNotify, port_ + 1));
            ASSERT_TRUE(testing::net::send_all(client.fd(GameClient::kNotify),
                                               "#join " + token + "\n"));
        }
        const std::string id_line = client.read_line(GameClient::kRequest);
        ASSERT_EQ(id_line.rfind("{\"id\": ", 0), 0u) << id_line;
        const int id = atoi(id_line.c_str() + 7);
        EXPECT_EQ(client.read_line(GameClient::kRequest), testing::status_reply(id, false));
        ASSERT_EQ(notify_own(id), 1);
        EXPECT_EQ(client.read_line(GameClient::kNotify), "POST own\n");
    }
}

// Join lines that come after the pair was formed by address (both halves
// silent at their accepts, from an address that never joined by token): the
// client's thread checks them. Same token on both halves: the id line, and
// a request right behind it is served; anything else may be a crossed pair
// and closes it, without a failed request.
struct LateJoin {
    const char *name;
    const char *request;  // written on the request connection once joined
    const char *notify;   // written on the notification connection before it
    bool joined;          // the id line comes, then the status reply
};

TEST_F(JoinTest, JoinLineAfterThePairWasFormedIsCheckedByTheClientsThread) {
    const std::vector<LateJoin> cases = {
        {"same token", "#join latelatelate\nGET status\n", "#join latelatelate\n", true},
        {"same token, a name too", "#join namednamed Ada\nGET status\n", "#join namednamed\n", true},
        {"two different tokens", "#join aaaaaaaaaa\n", "#join bbbbbbbbbb\n", false},
        {"token on the request half only", "#join onlyonlyonly\n", "", false},
        {"token on the notification half only", "GET status\n", "#join onlyonlyonly\n", false},
        {"malformed join line", "#join bad.token\n", "#join bad.token\n", false},
    };
    testing::ClientEvents events;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LateJoin &c = cases[i];
        const std::string source = "127.0.3." + std::to_string(i + 1);
        GameClient client;
        ASSERT_TRUE(client.open(GameClient::kRequest, port_, source.c_str())) << c.name;
        ASSERT_TRUE(client.open(GameClient::kNotify, port_ + 1, source.c_str())) << c.name;
        // Registered before any byte was sent.
        for (int wait = 0; wait < 3000 && events.total_joins() < static_cast<int>(i) + 1; ++wait)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(events.total_joins(), static_cast<int>(i) + 1) << c.name;
        const size_t notify_length = strlen(c.notify);
        if (notify_length > 0) {
            ASSERT_TRUE(testing::net::send_all(client.fd(GameClient::kNotify), c.notify,
                                               notify_length));
        }
        ASSERT_TRUE(client.send(c.request)) << c.name;
        if (!c.joined) {
            EXPECT_TRUE(client.wait_closed(GameClient::kRequest)) << c.name;
            EXPECT_TRUE(client.wait_closed(GameClient::kNotify)) << c.name;
            // Closed by the server as a pair that may be crossed, not for
            // failed requests (the joins came one by one: case i is client i).
            int reason = 0;
            ASSERT_TRUE(events.wait_leave(static_cast<int>(i), &reason)) << c.name;
            EXPECT_EQ(reason, LEAVE_REMOVED) << c.name;
            continue;
        }
        const std::string id_line = client.read_line(GameClient::kRequest);
        ASSERT_EQ(id_line.rfind("{\"id\": ", 0), 0u) << c.name << ": " << id_line;
        const int id = atoi(id_line.c_str() + 7);
        EXPECT_EQ(client.read_line(GameClient::kRequest), testing::status_reply(id, false)) << c.name;
        ASSERT_EQ(notify_own(id), 1);
        EXPECT_EQ(client.read_line(GameClient::kNotify), "POST own\n") << c.name;
    }
}

// Connections that must never be paired: each case opens its connections
// from an address of its own and writes its first bytes; every one of them
// is closed by the server (at once or when it expires) and no client joins.
struct BadJoin {
    const char *name;
    const char *request;  // first bytes on the request connection; null: no connection
    const char *notify;   // first bytes on the notification connection; null: no connection
    const char *second_request = nullptr;  // a second request connection, when set
};

TEST_F(JoinTest, BadTokensAndHalfTokenJoinsAreClosedAndNeverPaired) {
    const std::string too_long(kTokenMax + 1, 'a');
    const std::string line_past_bound = "#join " + std::string(kJoinLineMax, 'b');
    const std::string too_long_line = "#join " + too_long + "\n";
    const std::vector<BadJoin> cases = {
        {"token too short", "#join abc\n", "#join abc\n"},
        {"token too long", too_long_line.c_str(), too_long_line.c_str()},
        {"token with a forbidden byte", "#join abcd.efgh\n", "#join abcd.efgh\n"},
        {"player name with a control byte", "#join tokentoken A\x01\n", "#join tokentoken\n"},
        {"no newline within the bound", line_past_bound.c_str(), "#join tokentoken\n"},
        {"not a join line", "#hello tokentoken\n", "#hello tokentoken\n"},
        {"token on the request half only", "#join halfhalf\n", ""},
        {"token on the notification half only", "", "#join halfhalf\n"},
        {"two different tokens", "#join aaaaaaaa\n", "#join bbbbbbbb\n"},
        {"token sent twice on one port", "#join twicetwice\n", "#join twicetwice\n",
         "#join twicetwice\n"},
        {"request half alone", "#join lonelylonely\n", nullptr},
    };
    testing::ClientEvents events;
    std::vector<std::unique_ptr<GameClient>> held;
    for (size_t i = 0; i < cases.size(); ++i) {
        const BadJoin &c = cases[i];
        const std::string source = "127.0.1." + std::to_string(i + 1);
        auto client = std::make_unique<GameClient>();
        if (c.request != nullptr) {
            ASSERT_TRUE(client->open(GameClient::kRequest, port_, source.c_str())) << c.name;
            if (*c.request) {
                ASSERT_TRUE(client->send(c.request)) << c.name;
            }
        }
        // Both request connections carry the token before its other half comes.
        if (c.second_request != nullptr) {
            auto second = std::make_unique<GameClient>();
            ASSERT_TRUE(second->open(GameClient::kRequest, port_, source.c_str()));
            ASSERT_TRUE(second->send(c.second_request));
            ASSERT_TRUE(second->wait_closed(GameClient::kRequest));
            held.push_back(std::move(second));
        }
        if (c.notify != nullptr) {
            ASSERT_TRUE(client->open(GameClient::kNotify, port_ + 1, source.c_str())) << c.name;
            const size_t length = strlen(c.notify);
            if (length > 0) {
                ASSERT_TRUE(testing::net::send_all(client->fd(GameClient::kNotify), c.notify,
                                                   length));
            }
        }
        held.push_back(std::move(client));
    }
    // A token join of its own still pairs and is served meanwhile.
    client::Connection good;
    ASSERT_FALSE(good.open("127.0.0.1", port_));
    client::Reply reply;
    ASSERT_FALSE(good.get("status", reply));
    EXPECT_EQ(status_id(reply.text), good.id());
    for (size_t i = 0; i < held.size(); ++i) {
        for (const GameClient::Channel channel : {GameClient::kRequest, GameClient::kNotify}) {
            if (held[i]->fd(channel) >= 0) {
                EXPECT_TRUE(held[i]->wait_closed(channel, 30000 + kPendingExpirySeconds * 1000))
                    << "connection " << i << " channel " << channel;
            }
        }
    }
    // A pair whose lines were both still on their way when it met may have
    // been registered by address and then closed by its thread: none stays.
    EXPECT_EQ(events.total_joins() - events.total_leaves(), 1);
    EXPECT_EQ(get_number_client(), 1);
}

TEST_F(JoinTest, AdmissionRefusesWithItsReasonAndSeesTheNameAndAddress) {
    std::mutex lock;
    std::vector<std::string> seen;
    set_admission([&](const JoinRequest &join) -> std::string {
        std::lock_guard guard(lock);
        seen.push_back(join.address + " " + join.player_name + (join.token ? " token" : " plain"));
        return join.player_name == "Mallory" || !join.token ? "match in progress" : "";
    });
    client::Connection refused;
    client::ConnectOptions options;
    options.player_name = "Mallory";
    options.local_address = "127.0.0.2";
    const client::Error error = refused.open("127.0.0.1", port_, options);
    EXPECT_EQ(error.kind, client::ErrorKind::kJoinRefused);
    EXPECT_EQ(error.message, "match in progress");
    EXPECT_FALSE(refused.is_open());

    client::Connection admitted;
    options.player_name = "Ada";
    ASSERT_FALSE(admitted.open("127.0.0.1", port_, options));
    EXPECT_GE(admitted.id(), 0);

    // A plain client refused just sees both connections close.
    GameClient plain;
    ASSERT_EQ(plain.connect(port_, false, false, "127.0.0.3"), 0);
    EXPECT_TRUE(plain.wait_closed(GameClient::kRequest));
    EXPECT_TRUE(plain.wait_closed(GameClient::kNotify));
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.2 Mallory token", "127.0.0.2 Ada token",
                                              "127.0.0.3  plain"}));
}

TEST_F(JoinTest, SlowAdmissionHoldsUpNoOtherJoin) {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    set_admission([&](const JoinRequest &join) -> std::string {
        if (join.player_name != "slow")
            return "";
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return released; });
        return "";
    });
    std::thread slow([&] {
        client::Connection connection;
        client::ConnectOptions options;
        options.player_name = "slow";
        options.timeout = milliseconds(60000);
        EXPECT_FALSE(connection.open("127.0.0.1", port_, options));
    });
    // Joins while the slow one waits in the routine.
    for (int i = 0; i < 3; ++i) {
        client::Connection quick;
        EXPECT_FALSE(quick.open("127.0.0.1", port_));
    }
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    slow.join();
}

TEST_F(JoinTest, FullServerRefusesPastTheMaximumOfPlayers) {
    ServerInfo info;
    info.max_players = 2;
    set_server_info(info);
    client::Connection first, second, third;
    ASSERT_FALSE(first.open("127.0.0.1", port_));
    ASSERT_FALSE(second.open("127.0.0.1", port_));
    const client::Error error = third.open("127.0.0.1", port_);
    EXPECT_EQ(error.kind, client::ErrorKind::kJoinRefused);
    EXPECT_EQ(error.message, kRefusedServerFull);
    // A plain client past the maximum sees its connections close.
    GameClient plain;
    ASSERT_EQ(plain.connect(port_, false, false), 0);
    EXPECT_TRUE(plain.wait_closed(GameClient::kRequest));
    // Room again once a player left.
    const int gone = first.id();
    first.close();
    for (int i = 0; i < 2000 && get_client(gone) != nullptr; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(get_client(gone), nullptr);
    EXPECT_FALSE(third.open("127.0.0.1", port_));
}

// A server that knows no join line: it pairs by arrival, reads one request
// per connection pair and answers a line beginning with '#' with the error
// reply, anything else with {"ok": 1}.
TEST(JoinFallback, ServerWithoutJoinLinesIsJoinedByAddress) {
    const testing::ListeningPorts listeners;
    ASSERT_TRUE(listeners.bound());
    const int port = listeners.port();
    std::vector<std::string> requests;
    std::thread old_server([&] {
        for (int pair = 0; pair < 2; ++pair) {
            const testing::net::UniqueFd request = listeners.accept(0);
            const testing::net::UniqueFd notify = listeners.accept(1);
            char bytes[2048];
            const long long n = testing::net::receive(request.get(), bytes, sizeof bytes);
            requests.emplace_back(bytes, n > 0 ? static_cast<size_t>(n) : 0);
            const std::string reply = n > 0 && bytes[0] == '#' ? kErrorReply : "{\"ok\": 1}\n";
            if (!testing::net::send_all(request.get(), reply)) {
                // The client is gone: the test's checks say so.
            }
            // The client closes first, once it has read what it needs.
            while (testing::net::receive(request.get(), bytes, sizeof bytes) > 0) {
            }
        }
    });
    client::Connection connection;
    ASSERT_FALSE(connection.open("127.0.0.1", port));
    EXPECT_EQ(connection.id(), -1);
    client::Reply reply;
    EXPECT_FALSE(connection.get("ping", reply));
    EXPECT_EQ(reply.text, "{\"ok\": 1}");
    connection.close();
    old_server.join();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("#join ", 0), 0u);
    EXPECT_TRUE(requests[1].empty() || requests[1][0] != '#');
}

}  // namespace
}  // namespace crateclashers
