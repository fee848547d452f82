// The server object on the real core, played by clients of the client
// library on the loopback: handlers with captured state under many clients
// at once, refusals that are no strike, throwing handlers, a stop from a
// handler, handles across a restart, and per-player data from join to leave.
#include "crateclashers/server/game_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/client/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/listening_ports.hpp"
#include "support/net_peer.hpp"

namespace crateclashers {
namespace {

using client::Connection;
using client::ErrorKind;
using client::Notification;
using client::Reply;
using namespace std::chrono_literals;

// Bounds each wait for work done in another thread. The waits end as soon as their condition
// holds, so a generous bound costs time only in a run that fails.
constexpr auto kLong = 20s;

// Every line the server wrote through its sink, with a wait for a line.
class Lines {
  public:
    // The view is copied into a string of the list's own, so a stored line does not depend on the
    // server's buffer. The lock lets several server threads write while a test counts.
    GameServer::OutputSink sink() {
        return [this](std::string_view line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(line);
            changed_.notify_all();
        };
    }
    // Counts lines, not occurrences: a line that holds needle twice adds 1. It is a snapshot, so a
    // line still on its way is missed; wait_count is for those.
    size_t count(const std::string &needle) const {
        std::lock_guard guard(lock_);
        size_t n = 0;
        for (const auto &line : lines_)
            n += line.find(needle) != std::string::npos;
        return n;
    }
    // Counts from the first line again at each wake, so n is a total that includes lines written
    // before the call. The predicate runs with lock_ held and therefore counts by itself: calling
    // count() would lock the same mutex twice. False when kLong passes with fewer than n.
    bool wait_count(const std::string &needle, size_t n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kLong, [&] {
            size_t seen = 0;
            for (const auto &line : lines_)
                seen += line.find(needle) != std::string::npos;
            return seen >= n;
        });
    }
    std::string all() const {
        std::lock_guard guard(lock_);
        std::string text;
        for (const auto &line : lines_)
            text += line;
        return text;
    }

  private:
    // Mutable so that the const readers count() and all() can lock it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Starts server on a free pair of ports without discovery; the port, or -1.
int start(GameServer &server) {
    // The ports are found free first and bound only by start, so something else can take them in
    // between; each attempt asks for a new pair. Callers check for a port above 0 before they go
    // on.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int port = testing::free_tcp_port_pair();
        if (port > 0 && !server.start({.port = port, .discovery_port = 0}))
            return port;
    }
    return -1;
}

// Opens connection to the server from source (another machine for it).
bool join(Connection &connection, int port, const char *source = "127.0.0.2") {
    // open gives an error that tests true on failure, hence the negation: join is true when
    // connected.
    return !connection.open("127.0.0.1", port, {.local_address = source});
}

// Something the test waits for, set from a server thread.
template <typename T>
class Awaited {
  public:
    // Values are appended and never replaced, so a test reads them in the order in which they were
    // set.
    void set(T value) {
        std::lock_guard guard(lock_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // count is the total since construction, not a number of new values: wait(1) followed by
    // wait(2) waits for one more. Values set before the call count too.
    bool wait(size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kLong, [&] { return values_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can index it while server threads go on
    // adding.
    std::vector<T> values() {
        std::lock_guard guard(lock_);
        return values_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

// Each client posts n = 1 to 40, which adds up to 40 * 41 / 2 = 820 for its player and 12 * 820 =
// 9840 for all. A lost or doubled addition changes one of the two sums.
TEST(GameServer, CapturedStateStaysExactUnderManyClientsAtOnce) {
    constexpr int kClients = 12;
    constexpr int kRequests = 40;
    GameServer server;
    std::mutex lock;
    std::int64_t total = 0;
    server.progress(false);
    server.on_join([](Player &player) { player.data<std::int64_t>() = 0; });
    server.post("add", [&](Request &request) {
        const auto n = request.integer("n");
        if (!n)
            return request.reject(422, "n is missing");
        // Updated without the lock: the sum belongs to this one player, whose client waits for
        // each reply before it sends the next request. total is shared by all players and needs
        // the lock.
        std::int64_t &mine = request.player().data<std::int64_t>();
        mine += *n;
        std::int64_t now;
        {
            // Covers both the addition and the copy into now, so the total in the reply is the one
            // this request produced, even if another player adds right after.
            std::lock_guard guard(lock);
            now = total += *n;
        }
        request.reply({{"mine", mine}, {"total", now}});
    });
    const int port = start(server);
    ASSERT_GT(port, 0);
    std::vector<std::thread> clients;
    std::vector<std::string> failures(kClients);
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while the threads run. Each thread
        // writes only its own element of failures, which the test reads after joining them, so no
        // lock is needed.
        clients.emplace_back([&, c] {
            Connection connection;
            const std::string source = "127.0.0." + std::to_string(2 + c);
            if (!join(connection, port, source.c_str())) {
                failures[c] = "no connection";
                return;
            }
            Reply reply;
            for (int i = 1; i <= kRequests; ++i) {
                const std::string params = "{\"n\": " + std::to_string(i) + "}";
                if (connection.post_text("add", params, reply)) {
                    failures[c] = "request " + std::to_string(i) + " failed";
                    return;
                }
            }
            // Checking the last reply is enough: its sum is 820 only if each of the 40 requests
            // was added exactly once.
            const auto *mine = reply.value.find("mine");
            if (mine == nullptr || mine->text != std::to_string(kRequests * (kRequests + 1) / 2))
                failures[c] = "last reply " + reply.text;
        });
    }
    for (auto &thread : clients)
        thread.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(failures[c], "") << "client " << c;
    // total is read below without the lock, which is sound because the client threads are joined
    // and the server has stopped.
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(total, std::int64_t{kClients} * kRequests * (kRequests + 1) / 2);
}

TEST(GameServer, RejectIsAnErrorReplyAndNoStrike) {
    GameServer server;
    Lines lines;
    server.output(lines.sink());
    server.post("move", [](Request &request) {
        if (!request.integer("x"))
            return request.reject(422, "x is \"missing\"");
        request.reply({{"x", *request.integer("x")}});
    });
    const int port = start(server);
    ASSERT_GT(port, 0);
    Connection connection;
    ASSERT_TRUE(join(connection, port));
    Reply reply;
    // Five refusals in a row: more than the three failures that remove a client.
    for (int i = 0; i < 5; ++i) {
        // The key xx must not be taken for x. The quotes inside the message must come back
        // escaped, as the next check compares the raw text.
        EXPECT_EQ(connection.post_text("move", R"({"xx": 1})", reply).kind, ErrorKind::kErrorReply);
        EXPECT_EQ(reply.text, R"({"statut": "422", "message": "x is \"missing\""})");
    }
    // Below the 32-bit minimum of -2147483648, so the value survives only if it is read and
    // written in a wider type.
    EXPECT_FALSE(connection.post_text("move", R"({"x": -3000000000})", reply)) << reply.text;
    EXPECT_EQ(reply.text, R"({"x": -3000000000})");
    // Six requests were answered by now, five refusals and one move. This is a lower bound, as the
    // server may write more lines by itself; the check for no error line is exact.
    EXPECT_GE(lines.count("Attente client"), 6u) << lines.all();
    EXPECT_EQ(lines.count("Erreur"), 0u) << lines.all();
    // Two failures, a refusal, two failures: the refusal started the count
    // again, as any served request does, so the player stays.
    for (const char *resource : {"nothing", "nothing", "move", "nothing", "nothing"}) {
        EXPECT_EQ(connection.post_text(resource, "{}", reply).kind, ErrorKind::kErrorReply);
        // Compares two truths: the standard error reply must come for "nothing" and must not come
        // for "move", whose refusal has its own text. kErrorReply ends with a newline that
        // reply.text lacks.
        EXPECT_EQ(reply.text + "\n" == kErrorReply, std::string(resource) == "nothing");
    }
    EXPECT_FALSE(connection.post_text("move", R"({"x": 1})", reply)) << reply.text;
    server.stop();
    // Exactly the four "nothing" requests; none of the six refusals adds a line.
    EXPECT_EQ(lines.count("Erreur client 0 : 1"), 4u) << lines.all();
}

TEST(GameServer, ThrowingHandlerFailsTheRequestWithOneLineAndAStrike) {
    GameServer server;
    Lines lines;
    Awaited<LeaveReason> leaves;
    server.output(lines.sink());
    server.get("boom", [](Request &) { throw std::runtime_error("no such move"); });
    // Not a std::exception, so there is no what() to print: the line expected for it below has a
    // fixed text instead of a message.
    server.get("odd", [](Request &) { throw 42; });
    server.on_leave([&](Player &, LeaveReason reason) { leaves.set(reason); });
    const int port = start(server);
    ASSERT_GT(port, 0);
    Connection connection;
    ASSERT_TRUE(join(connection, port));
    Reply reply;
    for (const char *resource : {"boom", "odd", "boom"}) {
        EXPECT_EQ(connection.get(resource, reply).kind, ErrorKind::kErrorReply) << resource;
        EXPECT_EQ(reply.text + "\n", kErrorReply) << resource;
    }
    // Three failed requests in a row remove the player, as in the core.
    ASSERT_TRUE(leaves.wait(1));
    EXPECT_EQ(leaves.values()[0], LeaveReason::kFailures);
    // Waits instead of counting, since a leave seen by the test does not prove that the last line
    // is written. The exact counts below rely on this: two for boom, one for odd, and one common
    // line for each of the three.
    ASSERT_TRUE(lines.wait_count("Erreur client 0 : 1", 3)) << lines.all();
    const std::string prefix = "Erreur dans le fichier crateclashers_server ligne ";
    EXPECT_EQ(lines.count(prefix + "266, Exception dans le callback : no such move\n"), 2u)
        << lines.all();
    EXPECT_EQ(lines.count(prefix + "266, Exception dans le callback : exception inconnue\n"), 1u);
    EXPECT_EQ(lines.count(prefix + "265, Impossible d'executer le callback\n"), 3u);
}

TEST(GameServer, StopFromAHandlerLetsItFinishAndItsBroadcastReachEveryone) {
    GameServer server;
    server.progress(false);
    server.post("end", [&](Request &request) {
        // Sent before the stop, so each player must read this notification first and the closed
        // connection after it.
        server.broadcast("final",
                         {{"winner", request.client_id()}, {"board", Value::array({1, 2})}});
        server.stop();
        // Still served: the stop is carried out once this handler returns.
        request.reply({{"bye", true}});
    });
    server.get("ready", [](Request &request) { request.reply({}); });
    const int port = start(server);
    ASSERT_GT(port, 0);
    Connection players[3];
    Reply reply;
    for (int i = 0; i < 3; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i);
        ASSERT_TRUE(join(players[i], port, source.c_str()));
        // A served request shows that this player is registered before the next one joins. The ids
        // then follow the loop, and players[1] is the client 1 expected as winner.
        ASSERT_FALSE(players[i].get("ready", reply));
    }
    ASSERT_FALSE(players[1].post_text("end", "{}", reply));
    EXPECT_EQ(reply.text, R"({"bye": true})");
    // The stop is carried out after the handler returns, so the reply alone does not mean that the
    // server is down.
    server.wait();
    EXPECT_FALSE(server.running());
    for (auto &player : players) {
        Notification final;
        ASSERT_FALSE(player.next_notification(final, kLong));
        EXPECT_EQ(final.resource, "final");
        EXPECT_EQ(final.text, R"({"winner": 1, "board": [1, 2]})");
        EXPECT_EQ(player.next_notification(final, kLong).kind, ErrorKind::kClosed);
    }
}

TEST(GameServer, HandlesOfAnEarlierRunNameNobodyAfterARestart) {
    GameServer server;
    server.progress(false);
    Awaited<PlayerHandle> joined;
    server.on_join([&](Player &player) { joined.set(player.handle()); });
    server.get("ready", [](Request &request) { request.reply({}); });
    Reply reply;
    int port = start(server);
    ASSERT_GT(port, 0);
    Connection first;
    ASSERT_TRUE(join(first, port));
    ASSERT_FALSE(first.get("ready", reply));
    server.stop();
    port = start(server);
    ASSERT_GT(port, 0);
    Connection second;
    ASSERT_TRUE(join(second, port));
    // Answered without registering "ready" again: the handlers set before the first start serve
    // the second run too.
    ASSERT_FALSE(second.get("ready", reply));
    ASSERT_TRUE(joined.wait(2));
    const PlayerHandle old_handle = joined.values()[0];
    const PlayerHandle new_handle = joined.values()[1];
    // The same id, since ids start again at 0 after a stop, never the same handle.
    EXPECT_EQ(old_handle.id, new_handle.id);
    EXPECT_NE(old_handle, new_handle);
    EXPECT_EQ(server.notify(old_handle, "hello", {{"to", "old"}}), SendResult::kLeft);
    EXPECT_EQ(server.find_player(old_handle), nullptr);
    EXPECT_FALSE(server.kick(old_handle));
    EXPECT_EQ(server.notify(new_handle, "hello", {{"to", "new"}}), SendResult::kSent);
    Notification hello;
    // The first notification to arrive must be the one to new_handle. Had the old handle been
    // matched by its id alone, "old" would have come first.
    ASSERT_FALSE(second.next_notification(hello, kLong));
    EXPECT_EQ(hello.text, R"({"to": "new"})");
    EXPECT_EQ(server.players(), std::vector<PlayerHandle>{new_handle});
}

TEST(GameServer, PlayerDataLivesFromJoinToTheEndOfLeave) {
    struct Seat {
        // Tells a seat that on_join never numbered from seat 0.
        int number = -1;
        std::string name;
    };
    struct Departure {
        PlayerHandle handle;
        int number;
        std::string name;
        LeaveReason reason;
        bool findable;  // find_player still gave it during on_leave
    };
    GameServer server;
    server.progress(false);
    Awaited<Departure> departures;
    int seats = 0;  // only in on_join, which runs in one player's thread at a time here
    server.on_join([&](Player &player) { player.data<Seat>().number = seats++; });
    server.post("name", [](Request &request) {
        Seat &seat = request.player().data<Seat>();
        seat.name = request.string("name").value_or("?");
        request.reply({{"seat", seat.number}, {"name", seat.name}});
    });
    server.on_leave([&](Player &player, LeaveReason reason) {
        // Copied into the Departure while on_leave runs, because the player's data ends with it.
        const Seat &seat = player.data<Seat>();
        departures.set({player.handle(), seat.number, seat.name, reason,
                        server.find_player(player.handle()) != nullptr});
    });
    const int port = start(server);
    ASSERT_GT(port, 0);
    Connection ana, bob;
    Reply reply;
    ASSERT_TRUE(join(ana, port, "127.0.0.2"));
    ASSERT_FALSE(ana.post_text("name", R"({"name": "ana"})", reply));
    EXPECT_EQ(reply.text, R"({"seat": 0, "name": "ana"})");
    // bob joins only after ana was served, which fixes the seats at 0 and 1 and keeps two on_join
    // calls from touching seats at once.
    ASSERT_TRUE(join(bob, port, "127.0.0.3"));
    ASSERT_FALSE(bob.post_text("name", R"({"name": "bob"})", reply));
    EXPECT_EQ(reply.text, R"({"seat": 1, "name": "bob"})");
    const std::vector<PlayerHandle> both = server.players();
    ASSERT_EQ(both.size(), 2u);

    ana.close();
    // ana's departure is awaited before bob is kicked, so seen[0] is ana with kClosed and seen[1]
    // is bob with kRemoved.
    ASSERT_TRUE(departures.wait(1));
    EXPECT_TRUE(server.kick(both[1]));
    ASSERT_TRUE(departures.wait(2));
    const auto seen = departures.values();
    EXPECT_EQ(seen[0].handle, both[0]);
    EXPECT_EQ(seen[0].number, 0);
    EXPECT_EQ(seen[0].name, "ana");
    EXPECT_EQ(seen[0].reason, LeaveReason::kClosed);
    EXPECT_TRUE(seen[0].findable);
    EXPECT_EQ(seen[1].name, "bob");
    EXPECT_EQ(seen[1].reason, LeaveReason::kRemoved);
    // Gone once on_leave has returned (just after departures saw it): sends
    // through the handle say so.
    for (const PlayerHandle &handle : both) {
        const auto deadline = std::chrono::steady_clock::now() + kLong;
        while (server.find_player(handle) != nullptr && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(server.find_player(handle), nullptr);
        EXPECT_EQ(server.notify(handle, "late", {{"a", 1}}), SendResult::kLeft);
    }
    EXPECT_TRUE(server.players().empty());
}

TEST(GameServer, OneServerPerProcessAndPortsNamedWhenTaken) {
    GameServer server;
    Lines lines;
    server.output(lines.sink());
    server.get("ping", [](Request &request) { request.reply({{"etat", "ok"}}); });
    server.fallback([](Request &request) { request.reject(404, request.resource()); });

    testing::ListeningPorts taken;
    ASSERT_TRUE(taken.bound());
    const StartError refused = server.start({.port = taken.port(), .discovery_port = 0});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.message.find("TCP port " + std::to_string(taken.port())), std::string::npos)
        << refused.message;
    EXPECT_FALSE(server.running());

    // The same object starts after the refused attempt, with the handlers it was given before.
    const int port = start(server);
    ASSERT_GT(port, 0);
    GameServer second;
    // port and port + 1 are in use, so port + 2 makes sure that the refusal comes from the
    // one-server rule and not from a taken port.
    const StartError twice = second.start({.port = port + 2, .discovery_port = 0});
    EXPECT_NE(twice.message.find("one server at a time"), std::string::npos) << twice.message;
    EXPECT_FALSE(server.get("late", [](Request &) {}));
    // The free functions cannot change the routing under the object.
    add_handler("GET", "ping", [](int, JsonParser *) { return -1; });
    ini_server();
    EXPECT_EQ(lines.count("ligne 274, Le routage appartient au GameServer en cours"), 1u);
    EXPECT_EQ(lines.count("ligne 272, Le routage appartient au GameServer en cours"), 1u);
    Connection connection;
    ASSERT_TRUE(join(connection, port));
    Reply reply;
    EXPECT_FALSE(connection.get("ping", reply));
    EXPECT_EQ(reply.text, R"({"etat": "ok"})");
    // No handler has this name, so the fallback answers and puts the requested resource in its
    // message.
    EXPECT_EQ(connection.get("elsewhere", reply).kind, ErrorKind::kErrorReply);
    EXPECT_EQ(reply.text, R"({"statut": "404", "message": "elsewhere"})");
    server.stop();

    // The free functions' servers count as the one server too.
    ASSERT_EQ(launch_tcp_server(port), 1);
    const StartError beside = second.start({.port = port + 2, .discovery_port = 0});
    EXPECT_NE(beside.message.find("launch_tcp_server"), std::string::npos) << beside.message;
    // Ends the process-wide server here, so that it does not run on into a later test.
    EXPECT_EQ(stop_server(), 1);
}

}  // namespace
}  // namespace crateclashers
