#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/net/server_udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/capture.hpp"
#include "support/net_peer.hpp"

namespace crateclashers {
namespace {

using testing::FdCapture;
using testing::run_child;
using namespace testing::net;

std::string diagnostic(int line, const std::string &message, const char *system_text) {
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
    const sockaddr_in zero{};
    EXPECT_EQ(memcmp(&endpoint->addr, &zero, sizeof zero), 0);
    EXPECT_EQ(endpoint->bind_op, &server_bind_tcp);
    EXPECT_EQ(endpoint->receive_op, &server_receive_tcp);
    EXPECT_EQ(endpoint->send_op, &server_send_tcp);
    EXPECT_EQ(endpoint->accept_op, &server_accept_tcp);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(getsockopt(endpoint->socket, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 1);
    int type = 0;
    length = sizeof type;
    ASSERT_EQ(getsockopt(endpoint->socket, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    server_close(endpoint);
}

TEST(TcpCreate, NoDescriptorLeftGivesNullCode1AndLine97) {
    const auto child = run_child([] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            return 2;
        return server_create_tcp() == nullptr && serrno == 1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, diagnostic(97, "Impossible de créer la socket ", "Too many open files"));
}

TEST_F(TcpEndpointTest, ReceiveZeroFillsAndKeepsWhatArrived) {
    connect_peer();
    ASSERT_EQ(write(peer.get(), "hello", 5), 5);
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    const ssize_t n = endpoint->receive_op(endpoint, buffer, 10);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buffer, 10), std::string("hello\0\0\0\0\0", 10));
    EXPECT_EQ(buffer[10], 'x') << "bytes past length were touched";

    ASSERT_EQ(write(peer.get(), "abcdefgh", 8), 8);
    // All 8 bytes wait before the reception of 4.
    int waiting = 0;
    for (int i = 0; i < 10000 && waiting < 8; ++i) {
        pollfd entry{endpoint->socket_client, POLLIN, 0};
        poll(&entry, 1, 10);
        ioctl(endpoint->socket_client, FIONREAD, &waiting);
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

void on_interrupt(int) {}

// A signal that comes while a send is blocked makes the system return what it
// has taken so far, the way a slow peer or a timeout can: the whole text must
// still arrive. The reader lets the sender block (the text is far larger than
// both socket buffers), interrupts it, reads a little, and again, so several
// calls return short; no clock is involved.
TEST_F(TcpEndpointTest, SendCompletesAfterShortWrites) {
    connect_peer();
    const int small = 4096;
    ASSERT_EQ(setsockopt(endpoint->socket_client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    struct sigaction action {};
    action.sa_handler = on_interrupt;  // no SA_RESTART: the blocked send returns
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    std::string text(16 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    const pthread_t sender = pthread_self();
    std::string received;
    std::thread reader([&] {
        int interruptions = 0;
        while (received.size() < text.size()) {
            // Bytes waiting here mean the sender is inside a send that has
            // taken part of the text and blocks for room.
            if (!readable(peer.get(), 30000))
                break;
            if (interruptions < 8 && received.size() >= static_cast<size_t>(interruptions) << 20) {
                pthread_kill(sender, SIGUSR1);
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
    sigaction(SIGUSR1, &saved, nullptr);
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
    EXPECT_TRUE(text == diagnostic(78, "Impossible d'envoyer les données ", "Broken pipe") ||
                text ==
                    diagnostic(78, "Impossible d'envoyer les données ", "Connection reset by peer"))
        << text;
}

TEST_F(TcpEndpointTest, ReceiveFailureGivesMinusOneCode4Line66) {
    connect_peer();
    ASSERT_EQ(fcntl(endpoint->socket_client, F_SETFL, O_NONBLOCK), 0);  // nothing waits
    char buffer[4];
    FdCapture err(2);
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), -1);
    EXPECT_EQ(err.finish(), diagnostic(66, "Impossible de récupèrer les données ",
                                       "Resource temporarily unavailable"));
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
    EXPECT_EQ(err.finish(),
              diagnostic(31, "Impossible de bind la socket ", "Address already in use"));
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
        port = free_port(SOCK_STREAM);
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
    sockaddr_in address;
    static_assert(sizeof address == sizeof endpoint->addr);
    memcpy(&address, &endpoint->addr, sizeof address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(address.sin_port), port);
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
    EXPECT_EQ(err.finish(),
              diagnostic(52, "Impossible d'accepter ", "Invalid argument") +
                  diagnostic(137, "Impossible de fermer la socket ", "Bad file descriptor"));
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
    for (const auto &c : sockets)
        EXPECT_NE(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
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
