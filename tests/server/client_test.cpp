// The client registry, driven directly with endpoints whose connections are
// socket pairs: the test holds the peer ends and sees what the registry closes.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/protocol.hpp"
#include "support/capture.hpp"
#include "support/deadline.hpp"
#include "support/net_peer.hpp"

namespace crateclashers {
namespace {

using testing::FdCapture;

// The two peer ends of a registered client's connections.
struct Peers {
    int request = -1;
    int notify = -1;
};

// 1 when fd saw the end of its stream, 0 when it is open with nothing to read.
int peer_closed(int fd) {
    char byte;
    const long long n = testing::net::receive_nowait(fd, &byte, 1);
    if (n == 0)
        return 1;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = testing::net::open_socket(testing::net::kStream);
        ASSERT_TRUE(listener);
    }
    void TearDown() override {
        clean_clientlist();
        for (const Peers &p : peers) {
            testing::net::close_socket(p.request);
            testing::net::close_socket(p.notify);
        }
    }

    // An endpoint as the acceptor holds it right after an accept.
    ServerSocket accepted(int connection) const {
        ServerSocket endpoint{};
        endpoint.type = SERV_TCP;
        endpoint.socket = listener.get();
        endpoint.socket_client = connection;
        endpoint.addr_len = sizeof(SocketAddress);
        endpoint.bind_op = server_bind_tcp;
        endpoint.receive_op = server_receive_tcp;
        endpoint.send_op = server_send_tcp;
        endpoint.accept_op = server_accept_tcp;
        return endpoint;
    }

    int add() {
        int request[2], notify[2];
        EXPECT_TRUE(testing::net::socket_pair(request));
        EXPECT_TRUE(testing::net::socket_pair(notify));
        peers.push_back({request[1], notify[1]});
        ServerSocket request_endpoint = accepted(request[0]);
        ServerSocket notify_endpoint = accepted(notify[0]);
        return add_client(&request_endpoint, &notify_endpoint);
    }

    testing::net::UniqueFd listener;
    std::vector<Peers> peers;
};

TEST_F(RegistryTest, IdsFollowRegistrationAndLookupsFindTheSameRecord) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(add(), i);
    EXPECT_EQ(get_number_client(), 3);
    EXPECT_EQ(id, 3);

    Client *one = get_client(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(get_client(1), one);
    EXPECT_EQ(one->id, 1);
    EXPECT_EQ(one->request_server->socket, listener.get());
    EXPECT_NE(one->request_server->socket_client, one->notify_server->socket_client);
    for (int missing : {-1, 3, 1000})
        EXPECT_EQ(get_client(missing), nullptr) << missing;

    // The public list: position p holds id p.
    int position = 0;
    for (ClientListNode *node = clist.head; node != nullptr; node = node->next, ++position) {
        EXPECT_EQ(node->removed, 0);
        EXPECT_EQ(node->client->id, position);
    }
    EXPECT_EQ(position, clist.count);
}

TEST_F(RegistryTest, RemovalClosesBothConnectionsAndKeepsEveryId) {
    for (int i = 0; i < 3; ++i)
        add();
    Client *two = get_client(2);
    remove_client(1);

    EXPECT_EQ(peer_closed(peers[1].request), 1);
    EXPECT_EQ(peer_closed(peers[1].notify), 1);
    for (int other : {0, 2}) {
        EXPECT_EQ(peer_closed(peers[other].request), 0) << other;
        EXPECT_EQ(peer_closed(peers[other].notify), 0) << other;
    }
    EXPECT_EQ(get_client(1), nullptr);
    EXPECT_EQ(get_client(2), two);
    EXPECT_EQ(get_number_client(), 3);
    EXPECT_EQ(clist.head->next->removed, 1);
    EXPECT_EQ(add(), 3);

    // Removing again, or ids never handed out, does nothing and says nothing.
    FdCapture err(2);
    remove_client(1);
    remove_client(4);
    remove_client(-1);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(get_number_client(), 4);
    EXPECT_EQ(peer_closed(peers[3].request), 0);
}

TEST_F(RegistryTest, EmptyingClosesWhatIsOpenAndStartsIdsAgain) {
    add();
    add();
    remove_client(0);
    clean_clientlist();
    EXPECT_EQ(get_number_client(), 0);
    EXPECT_EQ(clist.head, nullptr);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(get_client(0), nullptr);
    EXPECT_EQ(peer_closed(peers[1].request), 1);
    EXPECT_EQ(peer_closed(peers[1].notify), 1);
    EXPECT_EQ(add(), 0);

    clean_clientlist();
    clean_clientlist();
    EXPECT_EQ(get_number_client(), 0);
}

TEST_F(RegistryTest, ListeningSocketOutlivesRemovalAndEmptying) {
    add();
    add();
    remove_client(0);
    clean_clientlist();
    EXPECT_TRUE(testing::net::is_open(listener.get()));
}

// A thread other than the client's own reads its requests with a stream of
// its own, which goes with the thread: threads that read and end, one after
// another, each get their request answered and end cleanly (with mingw-w64
// a thread's storage is freed before its thread_local destructors run).
TEST_F(RegistryTest, ThreadsThatReadByHandAndEndEachServeTheirRequest) {
    add();
    Client *client = get_client(0);
    ASSERT_NE(client, nullptr);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(testing::net::send_all(peers[0].request, "GET nothing\n"));
        int received = -2;
        {
            testing::OutputCapture quiet(true);
            std::thread reader([&] { received = receive_client(client); });
            reader.join();
        }
        EXPECT_EQ(received, 0) << "no handler for the resource";
        const std::optional<std::string> reply =
            testing::net::recv_within(peers[0].request, 20000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, kErrorReply);
    }
}

TEST_F(RegistryTest, SendsReachOnlyTheirOwnConnection) {
    add();
    Client *client = get_client(0);
    EXPECT_EQ(client_send_request(client, "reply\n"), 1);
    EXPECT_EQ(client_send_notify(client, "note\n"), 1);
    EXPECT_EQ(testing::net::recv_within(peers[0].request, 20000, 16), "reply\n");
    EXPECT_EQ(testing::net::recv_within(peers[0].notify, 20000, 16), "note\n");

    remove_client(0);
    EXPECT_EQ(client_send_request(client, "late\n"), -1);
    EXPECT_EQ(client_send_notify(client, "late\n"), -1);
    char received[8] = {'x'};
    EXPECT_EQ(client_receive(client, received, sizeof received), 0);
    EXPECT_EQ(received[0], '\0');
}

// A peer that stops reading: what its socket does not take waits in the
// connection's queue, every send returning at once, until the queue passes
// its bound; that send fails, the client is removed, and the peer reads whole
// messages up to the cut and then the end of the stream.
TEST_F(RegistryTest, BacklogPastItsBoundCutsTheClientOff) {
    add();
    Client *client = get_client(0);
    const std::string text(64 * 1024 - 1, 'n');
    const std::string message = text + "\n";
    FdCapture err(2);
    int sent = 1;
    int accepted = 0;
    for (int i = 0; i < 1000 && sent == 1; ++i) {
        sent = client_send_notify(client, message.c_str());
        accepted += sent;
    }
    const std::string lines = err.finish();
    ASSERT_EQ(sent, 0);
    EXPECT_GT(static_cast<size_t>(accepted) * message.size(), kBacklogMax);
    EXPECT_EQ(lines, "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les "
                     "données : " +
                         testing::system_text(ENOBUFS) + "\n");
    EXPECT_EQ(get_client(0), nullptr);

    std::string received;
    char buffer[65536];
    long long n;
    while ((n = testing::net::receive(peers[0].notify, buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    ASSERT_GT(received.size(), 0u);
    const size_t whole = received.size() / message.size();
    EXPECT_LT(whole, static_cast<size_t>(accepted));
    for (size_t i = 0; i < whole; ++i)
        ASSERT_EQ(received.compare(i * message.size(), message.size(), message), 0) << i;
    const std::string tail = received.substr(whole * message.size());
    EXPECT_EQ(tail, message.substr(0, tail.size()));
    EXPECT_EQ(peer_closed(peers[0].request), 1);
}

// The threads of the clients that the outbound budget cuts off may be slow to
// leave their receptions on a loaded machine (here the test holds their
// reception locks): the queues of each client cut off go at once, and the
// next send past the budget cuts off the next client instead of queueing on
// while the first close waits.
TEST_F(RegistryTest, OutboundBudgetHoldsWhileTheClientsCutOffAreSlowToLeave) {
    struct Limits {
        const ServerLimits saved = server_limits();
        ~Limits() { set_server_limits(&saved); }
    } restore;
    ServerLimits limits = restore.saved;
    limits.outbound_budget = 512 * 1024;
    set_server_limits(&limits);
    // Fixed buffers on both ends: with the kernel's autotuning (loopback
    // pairs on Windows) a peer that never reads would still take bytes for a
    // while, and the order of the queues' last progress would be the kernel's.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(add(), i);
        ASSERT_TRUE(testing::net::set_send_buffer(get_client(i)->notify_server->socket_client, 32 * 1024));
        ASSERT_TRUE(testing::net::set_receive_buffer(peers[i].notify, 32 * 1024));
    }
    // Clients 0 and then 1 stop reading with 192 KiB queued, client 2 with a message.
    const std::string message = std::string(16 * 1024 - 1, 'q') + "\n";
    for (const auto &[id, bytes] : {std::pair{0, size_t{192} << 10}, {1, size_t{192} << 10}, {2, size_t{1}}}) {
        const size_t start = outbound_queued();
        for (int i = 0; i < 10000 && outbound_queued() - start < bytes; ++i)
            ASSERT_EQ(client_send_notify(get_client(id), message.c_str()), 1) << id;
    }
    ClientRecord *slow[2] = {client_record(0), client_record(1)};
    SessionPin first_session(slow[0]);
    SessionPin second_session(slow[1]);
    ASSERT_TRUE(first_session && second_session);
    const size_t limit = limits.outbound_budget;

    FdCapture err(2);
    std::unique_lock first_reading(first_session->request_read);
    std::unique_lock second_reading(second_session->request_read);
    // Two sends to client 2, each 64 KiB past the budget: the first cuts
    // client 0 off, the second client 1, while the first close still waits.
    std::string texts[2];
    int sent[2] = {-2, -2};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        texts[i] = std::string(limit - outbound_queued() + (64 << 10), 'p') + "\n";
        senders.emplace_back([&, i] { sent[i] = client_send_notify(get_client(2), texts[i].c_str()); });
        EXPECT_TRUE(testing::within_deadline([&] { return slow[i]->removed.load() && outbound_queued() <= limit; }))
            << i << ": " << outbound_queued();
        EXPECT_EQ(slow[1]->removed.load(), i == 1);
    }
    // Neither is closed while its reception goes on.
    EXPECT_FALSE(slow[0]->closed.load() || slow[1]->closed.load());
    first_reading.unlock();
    second_reading.unlock();
    for (std::thread &sender : senders)
        sender.join();
    EXPECT_EQ(sent[0], 1);
    EXPECT_EQ(sent[1], 1);
    EXPECT_TRUE(slow[0]->closed.load() && slow[1]->closed.load());
    EXPECT_NE(get_client(2), nullptr);
    const std::string line = "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les "
                             "données : " +
                             testing::system_text(ENOBUFS) + "\n";
    EXPECT_EQ(err.finish(), line + line);
}

// A reply larger than the bound goes whole into the empty queue: the send
// returns at once, a later reply waits behind it, and a peer that reads
// them gets both whole and in order, the client staying registered.
TEST_F(RegistryTest, ReplyLargerThanTheBoundReachesAReadingPeer) {
    add();
    Client *client = get_client(0);
    const std::string big = std::string(3 * kBacklogMax, 'm') + "\n";
    const std::string small = "{\"after\": 1}\n";
    EXPECT_EQ(client_send_request(client, big.c_str()), 1);
    EXPECT_EQ(client_send_request(client, small.c_str()), 1);
    std::string received;
    while (received.size() < big.size() + small.size()) {
        const std::optional<std::string> part = testing::net::recv_within(peers[0].request, 20000);
        if (!part || part->empty())
            break;
        received += *part;
    }
    EXPECT_EQ(received.size(), big.size() + small.size());
    EXPECT_TRUE(received == big + small);
    EXPECT_EQ(get_client(0), client);
}

// A notification connection that the writer cannot watch (here a
// descriptor that epoll refuses) would never have its peer's close seen nor
// its queue drained: the client is removed at once, with a diagnostic, and
// its request connection closed.
TEST_F(RegistryTest, ConnectionTheWriterCannotWatchRemovesItsClient) {
#if defined(CRATECLASHERS_PORTABLE_POLLER) || defined(_WIN32)
    GTEST_SKIP() << "poll takes any descriptor: only epoll refuses one it cannot watch";
#else
    int request[2];
    ASSERT_TRUE(testing::net::socket_pair(request));
    const int unwatchable = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(unwatchable, 0);
    peers.push_back({request[1], -1});
    ServerSocket request_endpoint = accepted(request[0]);
    ServerSocket notify_endpoint = accepted(unwatchable);
    FdCapture err(2);
    const int client_id = add_client(&request_endpoint, &notify_endpoint);
    const std::string lines = err.finish();
    EXPECT_EQ(client_id, 0);
    EXPECT_EQ(get_client(0), nullptr);
    EXPECT_EQ(lines, "Erreur dans le fichier crateclashers_server ligne 142, Impossible de "
                     "surveiller la connexion du client : " +
                         testing::system_text(EPERM) + "\n");
    EXPECT_EQ(peer_closed(peers[0].request), 1);
    EXPECT_EQ(fcntl(unwatchable, F_GETFD), -1) << "the removal closes both connections";
    // The next client is served as before.
    EXPECT_EQ(add(), 1);
    EXPECT_NE(get_client(1), nullptr);
#endif
}

// Reads len bytes from fd; what came, short when nothing more came for 20 s.
std::string read_bytes(int fd, size_t len) {
    std::string received;
    char buffer[65536];
    while (received.size() < len) {
        if (!testing::net::readable(fd, 20000))
            break;
        const long long n = testing::net::receive(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// What a socket does not take waits for the writer. A reply queued once had
// the request connection watched; with the writer then ended behind the
// client's back, the next queued reply starts one that watches the
// connection again, so the queue is drained, never dropped.
TEST_F(RegistryTest, QueueWithNoWriterRunningStartsOneAndIsDrained) {
    add();
    Client *client = get_client(0);
    const std::string big = std::string(kBacklogMax / 2, 'q') + "\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1)
            writer_stop();
        ASSERT_EQ(client_send_request(client, big.c_str()), 1);
        EXPECT_EQ(read_bytes(peers[0].request, big.size()), big);
    }
    EXPECT_EQ(get_client(0), client);
}

}  // namespace
}  // namespace crateclashers
