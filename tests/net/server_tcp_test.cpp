#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/net/server_udp.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "crateclashers/platform/socket.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"

namespace crateclashers {
namespace {

using testing::FdCapture;
using testing::system_text;
using namespace testing::net;

std::string diagnostic(int line, const std::string &message, const std::string &system_text) {
    return "Erreur dans le fichier server_tcp ligne " + std::to_string(line) + ", " + message +
           ": " + system_text + "\n";
}

// A listening endpoint on a port the system chose, and one accepted peer.
class TcpEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        endpoint = server_create_tcp();
        ASSERT_NE(endpoint, nullptr);
        ASSERT_EQ(endpoint->bind_op(endpoint, 65536), 1);  // low 16 bits: port 0
        port = local_port(endpoint->socket);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        if (endpoint == nullptr)
            return;
        if (endpoint->socket_client >= 0)
            server_close_client(endpoint);
        server_close(endpoint);
    }
    void connect_peer() {
        peer = connect_loopback(port);
        ASSERT_EQ(endpoint->accept_op(endpoint), 1);
        ASSERT_GE(endpoint->socket_client, 0);
    }
    ServerSocket *endpoint = nullptr;
    int port = 0;
    UniqueFd peer;
};

TEST(TcpCreate, FillsTheRecordAndSetsReuseAddress) {
    ServerSocket *endpoint = server_create_tcp();
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->type, SERV_TCP);
    EXPECT_EQ(endpoint->addr_len, 16u);
    const unsigned char zero[sizeof endpoint->addr] = {};
    EXPECT_EQ(memcmp(&endpoint->addr, zero, sizeof zero), 0);
    EXPECT_EQ(endpoint->bind_op, &server_bind_tcp);
    EXPECT_EQ(endpoint->receive_op, &server_receive_tcp);
    EXPECT_EQ(endpoint->send_op, &server_send_tcp);
    EXPECT_EQ(endpoint->accept_op, &server_accept_tcp);
    EXPECT_TRUE(reuses_address(endpoint->socket));
    EXPECT_EQ(socket_type(endpoint->socket), kStream);
    server_close(endpoint);
}

TEST(TcpCreate, NoDescriptorLeftGivesNullCode1AndLine97) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a descriptor limit (setrlimit), which Windows does not set";
#else
    const auto child = testing::run_child([] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            return 2;
        return server_create_tcp() == nullptr && serrno == 1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, diagnostic(97, "Impossible de créer la socket ", "Too many open files"));
#endif
}

TEST_F(TcpEndpointTest, ReceiveZeroFillsAndKeepsWhatArrived) {
    connect_peer();
    ASSERT_TRUE(send_all(peer.get(), "hello", 5));
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    const ssize_t n = endpoint->receive_op(endpoint, buffer, 10);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buffer, 10), std::string("hello\0\0\0\0\0", 10));
    EXPECT_EQ(buffer[10], 'x') << "bytes past length were touched";

    ASSERT_TRUE(send_all(peer.get(), "abcdefgh", 8));
    // All 8 bytes wait before the reception of 4.
    int waiting = 0;
    for (int i = 0; i < 10000 && waiting < 8; ++i) {
        readable(endpoint->socket_client, 10);
        waiting = bytes_waiting(endpoint->socket_client);
    }
    ASSERT_EQ(waiting, 8);
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 5), "abcdx") << "a full reception leaves no terminator";
}

TEST_F(TcpEndpointTest, PeerCloseGivesZeroAllZeroBufferAndNoDiagnostic) {
    connect_peer();
    peer.reset();
    serrno = 3;
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    FdCapture err(2);
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), 0);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
    EXPECT_EQ(serrno, 3);
}

TEST_F(TcpEndpointTest, SendWritesTheTextWithoutTerminator) {
    connect_peer();
    EXPECT_EQ(endpoint->send_op(endpoint, "{\"a\":1}\n"), 1);
    EXPECT_EQ(endpoint->send_op(endpoint, ""), 1);
    EXPECT_EQ(endpoint->send_op(endpoint, "end"), 1);
    ASSERT_EQ(server_close_client(endpoint), 1);
    endpoint->socket_client = -1;
    EXPECT_EQ(read_until_closed(peer.get(), 2000), "{\"a\":1}\nend");
}

#ifndef _WIN32
void on_interrupt(int) {}
#endif

// A signal that comes while a send is blocked makes the system return what it
// has taken so far, the way a slow peer or a timeout can: the whole text must
// still arrive. The reader lets the sender block (the text is far larger than
// both socket buffers), interrupts it, reads a little, and again, so several
// calls return short; no clock is involved. Windows has no such signal; its
// sends, which never block there, return short whenever the buffer is full.
TEST_F(TcpEndpointTest, SendCompletesAfterShortWrites) {
    connect_peer();
    ASSERT_TRUE(set_send_buffer(endpoint->socket_client, 4096));
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = on_interrupt;  // no SA_RESTART: the blocked send returns
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    const pthread_t sender = pthread_self();
#endif
    std::string text(16 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        int interruptions = 0;
        while (received.size() < text.size()) {
            // Bytes waiting here mean the sender is inside a send that has
            // taken part of the text and blocks for room.
            if (!readable(peer.get(), 30000))
                break;
            if (interruptions < 8 && received.size() >= static_cast<size_t>(interruptions) << 20) {
#ifndef _WIN32
                pthread_kill(sender, SIGUSR1);
#endif
                ++interruptions;
            }
            const auto part = recv_within(peer.get(), 30000, 16 * 1024);
            if (!part || part->empty())
                break;
            received += *part;
        }
    });
    EXPECT_EQ(endpoint->send_op(endpoint, text.c_str()), 1);
    reader.join();
#ifndef _WIN32
    sigaction(SIGUSR1, &saved, nullptr);
#endif
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

TEST_F(TcpEndpointTest, SendToClosedPeerGivesCode5Line78AndNoSignal) {
    connect_peer();
    peer.reset();
    serrno = 0;
    FdCapture err(2);
    int result = 1;
    // The first writes may still be taken; the reset of the peer makes a later one fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (result == 1 && std::chrono::steady_clock::now() < deadline) {
        result = endpoint->send_op(endpoint, "ping\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string text = err.finish();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(serrno, 5);
    EXPECT_TRUE(text == diagnostic(78, "Impossible d'envoyer les données ", system_text(EPIPE)) ||
                text ==
                    diagnostic(78, "Impossible d'envoyer les données ", system_text(ECONNRESET)))
        << text;
}

TEST_F(TcpEndpointTest, ReceiveFailureGivesMinusOneCode4Line66) {
    connect_peer();
#ifdef _WIN32
    // The endpoint's reception waits whatever the socket's mode: one on no
    // socket (-1) fails at once.
    const int connection = endpoint->socket_client;
    endpoint->socket_client = -1;
    const std::string failure = system_text(ENOTSOCK);
#else
    ASSERT_EQ(fcntl(endpoint->socket_client, F_SETFL, O_NONBLOCK), 0);  // nothing waits
    const std::string failure = "Resource temporarily unavailable";
#endif
    char buffer[4];
    FdCapture err(2);
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), -1);
#ifdef _WIN32
    endpoint->socket_client = connection;
#endif
    EXPECT_EQ(err.finish(), diagnostic(66, "Impossible de récupèrer les données ", failure));
    EXPECT_EQ(serrno, 4);
}

TEST(TcpBind, TakenPortDestroysTheEndpointWithCode2Line31) {
    ServerSocket *holder = server_create_tcp();
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->bind_op(holder, 0), 1);
    const int port = local_port(holder->socket);

    ServerSocket *endpoint = server_create_tcp();
    ASSERT_NE(endpoint, nullptr);
    const int fd = endpoint->socket;
    FdCapture err(2);
    EXPECT_EQ(endpoint->bind_op(endpoint, port), 0);
    const std::string lines = err.finish();
#ifdef _WIN32
    // Wine refuses a port held for exclusive use as access denied.
    if (lines != diagnostic(31, "Impossible de bind la socket ", system_text(EACCES))) {
        EXPECT_EQ(lines, diagnostic(31, "Impossible de bind la socket ", system_text(EADDRINUSE)));
    }
#else
    EXPECT_EQ(lines, diagnostic(31, "Impossible de bind la socket ", system_text(EADDRINUSE)));
#endif
    EXPECT_EQ(serrno, 2);
    EXPECT_FALSE(is_open(fd));
    server_close(holder);
}

TEST(TcpBind, PortInTheWaitingStateCanBeBoundAgain) {
    ServerSocket *first = server_create_tcp();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->bind_op(first, 0), 1);
    const int port = local_port(first->socket);
    {
        UniqueFd peer = connect_loopback(port);
        ASSERT_EQ(first->accept_op(first), 1);
        ASSERT_EQ(server_close_client(first), 1);  // the server closes first: its side waits
        read_until_closed(peer.get(), 1000);
    }
    server_close(first);

    ServerSocket *second = server_create_tcp();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->bind_op(second, port), 1);
    server_close(second);
}

TEST(TcpBind, OnlyTheLow16BitsOfThePortCount) {
    // A port probed free may be taken by a parallel test before the bind.
    int port = 0;
    ServerSocket *endpoint = nullptr;
    for (int attempt = 0; attempt < 20 && endpoint == nullptr; ++attempt) {
        port = free_port(kStream);
        endpoint = server_create_tcp();
        ASSERT_NE(endpoint, nullptr);
        FdCapture err(2);
        if (endpoint->bind_op(endpoint, port + 3 * 65536) != 1)
            endpoint = nullptr;  // destroyed by the failed bind
        err.finish();
    }
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(local_port(endpoint->socket), port);
    // The record holds the address in the system's own layout.
#ifdef _WIN32
    unsigned short family = 0;
    memcpy(&family, &endpoint->addr, sizeof family);
    EXPECT_EQ(family, 2) << "AF_INET";
    const platform::Ipv4 address = platform::ipv4_from_sockaddr(&endpoint->addr);
    EXPECT_EQ(address.address, platform::kAnyAddress);
    EXPECT_EQ(address.port, port);
#else
    sockaddr_in address;
    static_assert(sizeof address == sizeof endpoint->addr);
    memcpy(&address, &endpoint->addr, sizeof address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(address.sin_port), port);
#endif
    EXPECT_EQ(socket_address_port(endpoint->addr), port);
    server_close(endpoint);
}

TEST(TcpAccept, FailureLeavesMinusOneAndTheLaterCloseFailsAtLine137) {
    ServerSocket *endpoint = server_create_tcp();  // never listening
    ASSERT_NE(endpoint, nullptr);
    FdCapture err(2);
    EXPECT_EQ(endpoint->accept_op(endpoint), 0);
    EXPECT_EQ(serrno, 3);
    EXPECT_EQ(endpoint->socket_client, -1);
    EXPECT_EQ(server_close_client(endpoint), 0);
    EXPECT_EQ(serrno, 6);
#ifdef _WIN32
    // Windows closes no socket at -1 (INVALID_SOCKET) and says why.
    const std::string close_failure = system_text(ENOTSOCK);
#else
    const std::string close_failure = "Bad file descriptor";
#endif
    EXPECT_EQ(err.finish(), diagnostic(52, "Impossible d'accepter ", system_text(EINVAL)) +
                                diagnostic(137, "Impossible de fermer la socket ", close_failure));
    server_close(endpoint);
}

TEST_F(TcpEndpointTest, CloneSharesTheConnection) {
    connect_peer();
    ServerSocket *clone = server_clone(endpoint);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(memcmp(clone, endpoint, sizeof *clone), 0);
    EXPECT_EQ(clone->send_op(clone, "via clone"), 1);
    EXPECT_EQ(server_close_client(clone), 1);
    free(clone);
    endpoint->socket_client = -1;
    EXPECT_EQ(read_until_closed(peer.get(), 2000), "via clone");
    // The listening socket still serves.
    connect_peer();
}

// A host that starts other programs must not leak its ports into them.
TEST_F(TcpEndpointTest, EverySocketIsCloseOnExec) {
    connect_peer();
    ServerSocket *udp = server_create_udp();
    ASSERT_NE(udp, nullptr);
    const struct {
        const char *name;
        int fd;
    } sockets[] = {
        {"listening", endpoint->socket},
        {"accepted", endpoint->socket_client},
        {"udp", udp->socket},
    };
    for (const auto &c : sockets) {
        EXPECT_TRUE(is_open(c.fd)) << c.name;
        EXPECT_FALSE(inherited(c.fd)) << c.name;
    }
    server_close(udp);
}

TEST(SocketErrorTexts, EightTextsInCodeOrder) {
    const char *expected[8] = {
        "Reussite",
        "Erreur lors de la creation de la socket",
        "Erreur lors du bind de la socket",
        "Erreur lors l'acceptation d'une connexion TCP",
        "Erreur lors de la reception des données",
        "Erreur lors de l'envoi des données",
        "Erreur lors de la fermeture de la socket",
        "Erreur mauvais type de socket",
    };
    for (int code = 0; code < 8; ++code)
        EXPECT_STREQ(serrlib[code], expected[code]) << "code " << code;
}

}  // namespace
}  // namespace crateclashers
