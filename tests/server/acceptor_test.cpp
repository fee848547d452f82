// The acceptor and the client threads: pairing, the failure count, departures,
// launch failures and a client that stops reading. Each test runs in a
// process of its own, so ids start at 0.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "crateclashers/json/json_encoder.hpp"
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

// Broadcasts a 16 KiB notification until one round fails (or 4000 rounds),
// then replies with the rounds made and the last result.
int flood_handler(int client_id, JsonParser *) {
    const std::string payload(16 * 1024, 'p');
    JsonEncoder object;
    ini_encoder(&object);
    add_string(&object, "payload", payload.c_str());
    int rounds = 0;
    int result = 1;
    while (rounds < 4000 && result == 1) {
        result = notify_all("POST", "flood", &object);
        ++rounds;
    }
    clean_json_encoder(&object);
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "result", result);
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return 1;
}

class AcceptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::register_test_handlers();
        add_handler("GET", "flood", flood_handler);
        port = testing::start_tcp_server();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (get_client(0) != nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get_client(0), nullptr);
    EXPECT_EQ(get_number_client(), 1);
}

// A reset makes the reception itself fail: no error reply is attempted for it.
TEST_F(AcceptorTest, ResetConnectionFailsTheReception) {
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
        std::string(strerror(ECONNRESET)) +
        "\nErreur dans le fichier crateclashers_server ligne 215, Impossible de recevoire les "
        "données du client : Erreur lors de la reception des données\n"
        "Erreur dans le fichier crateclashers_server ligne 65, Erreur lors de la reception "
        "d'une requete du client\n";
    EXPECT_EQ(lines.substr(0, failed.size()), failed);
}

TEST_F(AcceptorTest, ClientThreadForUnknownIdLeavesTheRegistryAlone) {
    testing::OutputCapture out;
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
    testing::net::UniqueFd fd = testing::net::bind_port(SOCK_STREAM, port);
    if (fd.get() >= 0 && listen(fd.get(), 1) != 0)
        fd.reset();
    return fd;
}

TEST(LaunchTcpServer, TakenPortsLeaveNothingBound) {
    const std::string bind_lines =
        std::string("Erreur dans le fichier server_tcp ligne 31, Impossible de bind la socket : ") +
        strerror(EADDRINUSE) +
        "\nErreur dans le fichier crateclashers_server ligne 193, Impossible de bind les "
        "serveurs TCP : Erreur lors du bind de la socket\n";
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
        EXPECT_EQ(lines, bind_lines);
        // The other port of the pair is free: released, or never bound.
        EXPECT_GE(hold_port(p + 1 - taken_offset).get(), 0);
    }
}

// One client never reads its notifications while another client's handler
// broadcasts in a loop: the acceptor goes on accepting, other clients go on
// being served, and the stalled connection is ended after the send timeout.
TEST_F(AcceptorTest, ClientThatStopsReadingStallsNobody) {
    GameClient slow, busy;
    ASSERT_EQ(slow.connect(port), 0);
    ASSERT_EQ(busy.connect(port), 1);
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        char buffer[65536];
        while (!stop.load()) {
            pollfd entry{busy.fd(GameClient::kNotify), POLLIN, 0};
            if (poll(&entry, 1, 50) > 0 &&
                recv(busy.fd(GameClient::kNotify), buffer, sizeof buffer, 0) <= 0)
                break;
        }
    });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(busy.send("GET flood"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    GameClient late;
    EXPECT_EQ(late.connect(port), 2);
    succeed_once(late);
    const auto served = std::chrono::steady_clock::now() - started;
    // The broadcast is still held up by the slow client, yet nobody waited for it.
    EXPECT_EQ(busy.drain(GameClient::kRequest, 0), "");
    EXPECT_LT(served, std::chrono::seconds(kSendTimeoutSeconds));

    EXPECT_EQ(busy.read_line(GameClient::kRequest, 30000), "{\"result\": 0}\n");
    stop.store(true);
    drainer.join();
    EXPECT_TRUE(slow.wait_closed(GameClient::kNotify, 10000));
    succeed_once(slow);
}

}  // namespace
}  // namespace crateclashers

namespace crateclashers {
namespace {

// With no descriptor left for new connections, accept fails for as long as
// the clients wait: the acceptor pauses between attempts instead of spinning
// and writing its line without end, and serves again once descriptors free up.
TEST(Acceptor, FailingAcceptsArePacedAndServingResumes) {
    const int port = testing::free_tcp_port_pair();
    ASSERT_GT(port, 0);
    // The clients are a process of their own, forked while this process has
    // no other thread, so that neither child inherits a lock held elsewhere.
    const pid_t clients = fork();
    ASSERT_GE(clients, 0);
    if (clients == 0) {
        // Connects as soon as the server listens; the connections then wait
        // in the backlog, since the server has no descriptor to accept them.
        int request = -1;
        for (int attempt = 0; attempt < 500 && request < 0; ++attempt) {
            request = testing::connect_local(port);
            if (request < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        testing::connect_local(port + 1);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        _exit(request >= 0 ? 0 : 1);
    }
    const auto result = testing::run_child([&] {
        ini_server();
        if (launch_tcp_server(port) != 1)
            return 10;
        // Every descriptor from here on is taken.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const int spare = dup(0);
        limit.rlim_cur = static_cast<rlim_t>(spare);
        close(spare);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 11;
        const rlim_t taken = limit.rlim_cur;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Descriptors to spare again: the waiting client is accepted and registered.
        limit.rlim_cur = taken + 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 12;
        return testing::wait_for_clients(1, 2000) ? 0 : 13;
    });
    int clients_status = 0;
    waitpid(clients, &clients_status, 0);
    EXPECT_TRUE(WIFEXITED(clients_status) && WEXITSTATUS(clients_status) == 0);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string line =
        "Erreur dans le fichier crateclashers_server ligne 132, Impossible d'etablir la "
        "connexion TCP : Erreur lors l'acceptation d'une connexion TCP\n";
    size_t failures = 0;
    for (size_t at = result.err.find(line); at != std::string::npos;
         at = result.err.find(line, at + line.size()))
        ++failures;
    EXPECT_GE(failures, 1u) << result.err.substr(0, 500);
    EXPECT_LE(failures, 100u) << "the acceptor spins on a failing accept";
}

}  // namespace
}  // namespace crateclashers
