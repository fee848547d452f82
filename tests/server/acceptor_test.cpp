// The acceptor and the client threads: pairing, the failure count, departures,
// launch failures and a client that stops reading. Each test starts and
// stops its own server, so ids start at 0.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;
using testing::kBadRequest;
using testing::status_reply;

// Whole rounds of the flood that the reader that keeps up has received.
struct FloodPace {
    std::mutex lock;
    std::condition_variable changed;
    size_t rounds_read = 0;

    void set_read(size_t rounds) {
        {
            std::lock_guard guard(lock);
            rounds_read = rounds;
        }
        changed.notify_all();
    }
    // False when the reader had not read them within the deadline.
    bool wait_read(size_t rounds) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30),
                                [&] { return rounds_read >= rounds; });
    }
};

FloodPace flood_pace;

// Broadcasts a 16 KiB notification until one round fails (or 4000 rounds),
// then replies with the rounds made and the last result. Until some client
// has bytes queued (the one that stops reading, once its system is full),
// each round waits for the reader that keeps up to have received the rounds
// before it: from there on the flood runs free, and that reader starts it
// with its system empty, so the other's backlog passes the bound first
// however its threads are scheduled.
int flood_handler(int client_id, JsonParser *) {
    const std::string payload(16 * 1024, 'p');
    JsonEncoder object;
    ini_encoder(&object);
    add_string(&object, "payload", payload.c_str());
    int rounds = 0;
    int result = 1;
    bool paced = true;
    while (rounds < 4000 && result == 1) {
        paced = paced && outbound_queued() == 0 &&
                flood_pace.wait_read(static_cast<size_t>(rounds));
        result = notify_all("POST", "flood", &object);
        ++rounds;
    }
    clean_json_encoder(&object);
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "result", result);
    add_integer(&reply, "rounds", rounds);
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return 1;
}

class AcceptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::register_test_handlers();
        add_handler("GET", "flood", flood_handler);
        port = server.start_tcp();
        ASSERT_GT(port, 0);
    }

    // Sends a malformed request and reads its error reply.
    static void fail_once(GameClient &client) {
        ASSERT_TRUE(client.send("x"));
        EXPECT_EQ(client.read_line(GameClient::kRequest), kBadRequest);
    }

    static void succeed_once(GameClient &client) {
        ASSERT_TRUE(client.send("GET status"));
        EXPECT_EQ(client.read_line(GameClient::kRequest), status_reply(client.id(), false));
    }

    testing::RunningServer server;
    int port = -1;
};

TEST_F(AcceptorTest, ClientsConnectingInTurnGetTheirOwnIdsAndConnections) {
    GameClient first, second;
    ASSERT_EQ(first.connect(port), 0);
    ASSERT_EQ(second.connect(port), 1);
    succeed_once(second);
    succeed_once(first);

    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "to", 1);
    EXPECT_EQ(notify_client(get_client(1), "POST", "test", &object), 1);
    clean_json_encoder(&object);
    EXPECT_EQ(second.read_line(GameClient::kNotify), "POST test\n");
    EXPECT_EQ(first.drain(GameClient::kNotify, 50), "");
}

TEST_F(AcceptorTest, NotificationConnectionOpenedFirstIsStillPaired) {
    GameClient client;
    ASSERT_EQ(client.connect(port, true), 0);
    succeed_once(client);
    JsonEncoder object;
    ini_encoder(&object);
    EXPECT_EQ(notify_client(get_client(0), "PUT", "here", &object), 1);
    clean_json_encoder(&object);
    EXPECT_EQ(client.read_line(GameClient::kNotify), "PUT here\n");
    EXPECT_EQ(client.read_line(GameClient::kNotify), "{}\n");
}

TEST_F(AcceptorTest, ThreeFailuresInARowRemoveTheClient) {
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    for (int i = 0; i < 3; ++i)
        fail_once(client);
    EXPECT_TRUE(client.wait_closed(GameClient::kRequest));
    EXPECT_TRUE(client.wait_closed(GameClient::kNotify));
    EXPECT_EQ(get_client(0), nullptr);
    EXPECT_EQ(get_number_client(), 1);

    GameClient next;
    EXPECT_EQ(next.connect(port), 1);
    succeed_once(next);
}

TEST_F(AcceptorTest, OneSuccessStartsTheCountAgain) {
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    fail_once(client);
    fail_once(client);
    succeed_once(client);
    fail_once(client);
    fail_once(client);
    succeed_once(client);
    EXPECT_NE(get_client(0), nullptr);
}

TEST_F(AcceptorTest, ClientThatLeavesIsRemovedByItsThread) {
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    client.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (get_client(0) != nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get_client(0), nullptr);
    EXPECT_EQ(get_number_client(), 1);
}

// Accepted connections find a vanished peer out (keepalive), send each
// message at once (no Nagle wait) and are never inherited by a program the
// host starts.
TEST_F(AcceptorTest, AcceptedConnectionsHaveKeepaliveAndCloseOnExec) {
    GameClient client;
    const int cid = client.connect(port);
    ASSERT_GE(cid, 0);
    Client *record = get_client(cid);
    ASSERT_NE(record, nullptr);
    using testing::net::Option;
    struct Expected {
        Option option;
        int value;
        const char *what;
    };
    const Expected options[] = {
        {Option::kKeepalive, 1, "SO_KEEPALIVE"},
        {Option::kKeepaliveIdle, kKeepaliveIdleSeconds, "TCP_KEEPIDLE"},
        {Option::kKeepaliveInterval, kKeepaliveIntervalSeconds, "TCP_KEEPINTVL"},
        {Option::kKeepaliveProbes, kKeepaliveProbes, "TCP_KEEPCNT"},
        {Option::kNoDelay, 1, "TCP_NODELAY"},
    };
    for (const int fd : {record->request_server->socket_client,
                         record->notify_server->socket_client}) {
        for (const Expected &o : options) {
            if (testing::net::option_readable(o.option)) {
                EXPECT_EQ(testing::net::option_value(fd, o.option), o.value) << o.what;
            }
        }
        EXPECT_FALSE(testing::net::inherited(fd));
    }
    EXPECT_FALSE(testing::net::inherited(record->request_server->socket));
}

// A reset makes the reception itself fail: no error reply is attempted for it.
TEST_F(AcceptorTest, ResetConnectionFailsTheReception) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine closes a socket of zero linger time with an orderly end, not a reset";
#endif
    testing::OutputCapture out;
    GameClient client;
    const int cid = client.connect(port);
    out.wait_count("Attente client\n", 1);
    client.close(true);
    const bool removed = out.wait_count("ligne 65,", 3);
    const std::string lines = out.finish();
    EXPECT_EQ(cid, 0);
    EXPECT_TRUE(removed);
    const std::string failed =
        "Attente client\n"
        "Erreur dans le fichier server_tcp ligne 66, Impossible de récupèrer les données : " +
        testing::system_text(ECONNRESET) +
        "\nErreur dans le fichier crateclashers_server ligne 215, Impossible de recevoire les "
        "données du client : Erreur lors de la reception des données\n"
        "Erreur dans le fichier crateclashers_server ligne 65, Erreur lors de la reception "
        "d'une requete du client\n";
    EXPECT_EQ(lines.substr(0, failed.size()), failed);
}

TEST_F(AcceptorTest, ClientThreadForUnknownIdLeavesTheRegistryAlone) {
    testing::OutputCapture out;
    // The thread detaches itself, as every client thread does.
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, client_thread,
                             reinterpret_cast<void *>(static_cast<intptr_t>(5))),
              0);
    const bool written = out.wait_count("ligne 59, Le client n'existe pas\n", 1);
    const std::string lines = out.finish();
    EXPECT_TRUE(written);
    EXPECT_EQ(lines,
              "Erreur dans le fichier crateclashers_server ligne 59, Le client n'existe pas\n");
    EXPECT_EQ(get_number_client(), 0);
}

// Holds port with a listening socket; empty when it is taken.
testing::net::UniqueFd hold_port(int port) {
    testing::net::UniqueFd fd = testing::net::bind_port(testing::net::kStream, port);
    if (fd.get() >= 0 && !testing::net::listen_socket(fd.get(), 1))
        fd.reset();
    return fd;
}

// The lines of a bind to a taken port, the system's text for err in them.
std::string bind_lines(int err) {
    return std::string("Erreur dans le fichier server_tcp ligne 31, Impossible de bind la "
                       "socket : ") +
           testing::system_text(err) +
           "\nErreur dans le fichier crateclashers_server ligne 193, Impossible de bind les "
           "serveurs TCP : Erreur lors du bind de la socket\n";
}

TEST(LaunchTcpServer, TakenPortsLeaveNothingBound) {
    for (const int taken_offset : {1, 0}) {
        SCOPED_TRACE(taken_offset);
        const int p = testing::free_tcp_port_pair();
        ASSERT_GT(p, 0);
        const testing::net::UniqueFd holder = hold_port(p + taken_offset);
        ASSERT_GE(holder.get(), 0);
        testing::FdCapture err(2);
        const int result = launch_tcp_server(p);
        const std::string lines = err.finish();
        EXPECT_EQ(result, 0);
#ifdef _WIN32
        // Wine refuses a port held for exclusive use as access denied.
        if (lines != bind_lines(EACCES)) {
            EXPECT_EQ(lines, bind_lines(EADDRINUSE));
        }
#else
        EXPECT_EQ(lines, bind_lines(EADDRINUSE));
#endif
        // The other port of the pair is free: released, or never bound.
        EXPECT_GE(hold_port(p + 1 - taken_offset).get(), 0);
    }
}

// One client never reads its notifications while another client's handler
// broadcasts 16 KiB in a loop: no send waits for it; once its backlog passes
// the bound, that notification fails, the client is cut off (both connections
// closed) and the broadcast round reports it; the reader that keeps up got
// every round whole, and the acceptor serves a new client meanwhile.
TEST_F(AcceptorTest, ClientThatStopsReadingIsCutOffAndStallsNobody) {
    GameClient slow, busy;
    ASSERT_EQ(slow.connect(port), 0);
    ASSERT_EQ(busy.connect(port), 1);
    // The slow reader's system holds a bounded amount for it (still above
    // the loopback segment size, below which the rest would only trickle
    // out once it is cut off).
    const int small = 256 << 10;
    testing::net::set_receive_buffer(slow.fd(GameClient::kNotify), small);
    const std::string round = "POST flood\n{\"payload\": \"" + std::string(16 * 1024, 'p') +
                              "\"}\n";
    flood_pace.set_read(0);
    std::mutex notices_lock;
    std::string notices;
    // Ended by a flag rather than a shutdown of its socket, which does not
    // wake a reception on every system.
    std::atomic<bool> drained{false};
    std::thread drainer([&] {
        char buffer[65536];
        const int fd = busy.fd(GameClient::kNotify);
        while (!drained) {
            if (!testing::net::readable(fd, 50))
                continue;
            const long long n = testing::net::receive_nowait(fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && !platform::error_would_block(errno)))
                break;
            if (n < 0)
                continue;
            std::lock_guard guard(notices_lock);
            notices.append(buffer, static_cast<size_t>(n));
            flood_pace.set_read(notices.size() / round.size());
        }
    });
    testing::OutputCapture out;
    ASSERT_TRUE(busy.send("GET flood"));
    const std::string reply = busy.read_line(GameClient::kRequest, 60000);
    const size_t rounds = static_cast<size_t>(atoi(reply.c_str() + reply.find("rounds") + 9));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard guard(notices_lock);
            if (notices.size() >= rounds * round.size())
                break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool slow_closed = slow.wait_closed(GameClient::kNotify, 30000);
    const bool slow_request_closed = slow.wait_closed(GameClient::kRequest, 30000);
    GameClient late;
    const int late_id = late.connect(port);
    const std::string lines = out.finish();
    drained = true;
    drainer.join();

    EXPECT_EQ(reply, "{\"result\": 0, \"rounds\": " + std::to_string(rounds) + "}\n");
    EXPECT_TRUE(slow_closed);
    EXPECT_TRUE(slow_request_closed);
    EXPECT_EQ(get_client(0), nullptr);
    EXPECT_EQ(late_id, 2);
    // One cut-off, reported once.
    const std::string cut =
        "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : " +
        testing::system_text(ENOBUFS) +
        "\nErreur dans le fichier crateclashers_server ligne 315, Impossible de notifier le "
        "client\n";
    EXPECT_NE(lines.find(cut), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ligne 78", lines.find(cut) + cut.size()), std::string::npos) << lines;
    // Whole rounds, in order, and as many as the broadcast made.
    ASSERT_EQ(notices.size(), rounds * round.size());
    EXPECT_GT(rounds, kBacklogMax / (16 * 1024));
    for (size_t at = 0; at < notices.size(); at += round.size())
        ASSERT_EQ(notices.compare(at, round.size(), round), 0) << at;
}

}  // namespace
}  // namespace crateclashers

namespace crateclashers {
namespace {

}  // namespace
}  // namespace crateclashers
