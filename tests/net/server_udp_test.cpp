/*
 * Drives the UDP endpoint record through its own function pointers, then the close, close-client
 * and clone calls that also serve other kinds of endpoint. Plain peer sockets send it datagrams
 * and check what comes back. The failure tests start a capture of descriptor 2, cause the failure,
 * and compare the whole diagnostic text together with the shared error number serrno. The expected
 * texts contain fixed line numbers, so they depend on where the reporting calls stand in the
 * implementation.
 */
#include "crateclashers/net/server_udp.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crateclashers/net/server_tcp.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"

namespace crateclashers {
namespace {

using testing::FdCapture;
using namespace testing::net;

// Builds the one line a failure is expected to print. With "server_udp", 47, "m " and "t" it gives
// "Erreur dans le fichier server_udp ligne 47, m : t" and a newline; the space before the colon
// comes from the message itself. A null system_text leaves out the colon and what follows.
std::string diagnostic(const char *module, int line, const std::string &message,
                       const char *system_text) {
    std::string text = std::string("Erreur dans le fichier ") + module + " ligne " +
                       std::to_string(line) + ", " + message;
    if (system_text != nullptr)
        text += std::string(": ") + system_text;
    return text + "\n";
}

// A bound UDP endpoint on a port the system chose.
class UdpEndpointTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests may rely on a bound
    // endpoint and a nonzero port.
    void SetUp() override {
        endpoint = server_create_udp();
        ASSERT_NE(endpoint, nullptr);
        ASSERT_EQ(endpoint->bind_op(endpoint, 65536), 1);  // low 16 bits: port 0
        // The system picks the port during the bind, so it can only be read back afterwards.
        port = local_port(endpoint->socket);
        ASSERT_GT(port, 0);
    }
    // Closes whatever number the record holds at that time, so a test that changes
    // endpoint->socket has to restore it first.
    void TearDown() override { server_close(endpoint); }
    ServerSocket *endpoint = nullptr;
    int port = 0;
};

// A datagram socket accepts no connections, hence the null accept_op. The address must be zero in
// all its bytes before any bind or reception.
TEST(UdpCreate, FillsTheRecordWithoutAccept) {
    ServerSocket *endpoint = server_create_udp();
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->type, SERV_UDP);
    EXPECT_EQ(endpoint->addr_len, 16u);
    const unsigned char zero[sizeof endpoint->addr] = {};
    EXPECT_EQ(memcmp(&endpoint->addr, zero, sizeof zero), 0);
    EXPECT_EQ(endpoint->bind_op, &server_bind);
    EXPECT_EQ(endpoint->receive_op, &server_receive_udp);
    EXPECT_EQ(endpoint->send_op, &server_send_udp);
    EXPECT_EQ(endpoint->accept_op, nullptr);
    EXPECT_EQ(socket_type(endpoint->socket), kDatagram);
    server_close(endpoint);
}

TEST(UdpCreate, NoDescriptorLeftGivesNullCode1AndLine81) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a descriptor limit (setrlimit), which Windows does not set";
#else
    // The limit would starve the whole test process of descriptors, so it is lowered in a child.
    // The child answers 2 when the limit cannot be set, 1 for a wrong result and 0 for the right
    // one.
    const auto child = testing::run_child([] {
        // Zero for both limits refuses new descriptors but leaves the open ones usable, so the
        // diagnostic can still be written.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            return 2;
        return server_create_udp() == nullptr && serrno == 1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, diagnostic("server_udp", 81, "Impossible de créer la socket ",
                                    "Too many open files"));
#endif
}

// With "hello" and length 8 the call returns 5 and leaves "hello" and three zero bytes; with 3000
// bytes it returns 8 and drops the other 2992.
TEST_F(UdpEndpointTest, ReceiveCutsLongDatagramsAndZeroFillsShortOnes) {
    const struct {
        std::string datagram;
        size_t length;
        std::string kept;  // the first length bytes of the buffer afterwards
    } cases[] = {
        {"hello", 8, std::string("hello\0\0\0", 8)},
        {"exactly8", 8, "exactly8"},
        {std::string(3000, 'z'), 8, "zzzzzzzz"},
        {"", 4, std::string(4, '\0')},
    };
    UniqueFd peer = udp_peer();
    for (const auto &c : cases) {
        ASSERT_TRUE(udp_send(peer.get(), port, c.datagram));
        char buffer[16];
        // The filler makes an unwritten byte visible: a short datagram must turn it into zeros up
        // to length, and the byte at length must keep it.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(endpoint->receive_op(endpoint, buffer, c.length),
                  static_cast<ssize_t>(std::min(c.length, c.datagram.size())))
            << c.datagram.size() << " bytes";
        EXPECT_EQ(std::string(buffer, c.length), c.kept) << c.datagram.size() << " bytes";
        EXPECT_EQ(buffer[c.length], 'x') << "bytes past length were touched";
    }
    // Nothing of the long datagram is left for the next reception.
    ASSERT_TRUE(udp_send(peer.get(), port, "next"));
    char buffer[8];
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), 4);
    // The four bytes after "next" were zero-filled by the reception, which ends the string here.
    EXPECT_STREQ(buffer, "next");
}

// The reply goes to client_addr, which each reception overwrites. Two peers taking turns for two
// rounds would expose an address kept from an earlier datagram.
TEST_F(UdpEndpointTest, SendAnswersTheSenderOfTheLastDatagram) {
    UniqueFd first = udp_peer();
    UniqueFd second = udp_peer();
    char buffer[32];
    for (int round = 0; round < 2; ++round) {
        for (const UniqueFd *peer : {&first, &second}) {
            const std::string name = peer == &first ? "first" : "second";
            ASSERT_TRUE(udp_send(peer->get(), port, name));
            ASSERT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer - 1),
                      static_cast<ssize_t>(name.size()));
            EXPECT_EQ(socket_address_port(endpoint->client_addr), local_port(peer->get()));
            EXPECT_EQ(endpoint->send_op(endpoint, ("to " + name).c_str()), 1);
            EXPECT_EQ(recv_within(peer->get(), 2000), "to " + name);
        }
    }
    ASSERT_TRUE(udp_send(first.get(), port, "x"));
    ASSERT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer - 1), 1);
    EXPECT_EQ(endpoint->send_op(endpoint, ""), 1);
    // The optional result tells an empty datagram, "", from no datagram at all, nullopt.
    EXPECT_EQ(recv_within(first.get(), 2000), "") << "an empty datagram";
    EXPECT_EQ(recv_within(second.get(), 100), std::nullopt);
}

// One datagram is received first so that the send has a destination and can fail on its size
// alone.
TEST_F(UdpEndpointTest, FailuresReportTheirCodeLineAndSystemText) {
    UniqueFd peer = udp_peer();
    ASSERT_TRUE(udp_send(peer.get(), port, "x"));
    char buffer[8];
    ASSERT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), 1);

    FdCapture err(2);
    const std::string too_long(70000, 'a');  // beyond the largest IPv4 datagram
    EXPECT_EQ(endpoint->send_op(endpoint, too_long.c_str()), 0);
    // Checked before the next failure, which stores its own code in the same variable.
    EXPECT_EQ(serrno, 5);
#ifdef _WIN32
    // The endpoint's reception waits whatever the socket's mode: one on no
    // socket (-1) fails at once.
    const int socket = endpoint->socket;
    endpoint->socket = -1;
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), -1);
    endpoint->socket = socket;
    const std::string receive_text = testing::system_text(ENOTSOCK);
#else
    ASSERT_EQ(fcntl(endpoint->socket, F_SETFL, O_NONBLOCK), 0);  // nothing waits
    EXPECT_EQ(endpoint->receive_op(endpoint, buffer, sizeof buffer), -1);
    const std::string receive_text = "Resource temporarily unavailable";
#endif
    EXPECT_EQ(serrno, 4);
    // Both failures went into one capture, so the order counts: the send's line first, then the
    // reception's.
    EXPECT_EQ(err.finish(), diagnostic("server_udp", 63, "Impossible d'envoyer les données ",
                                       testing::system_text(EMSGSIZE).c_str()) +
                                diagnostic("server_udp", 47, "Impossible de récupèrer les données ",
                                           receive_text.c_str()));
}

TEST(UdpBind, TakenPortDestroysTheEndpointWithCode2Line31) {
    UniqueFd holder = udp_peer();
    const int port = local_port(holder.get());
    ServerSocket *endpoint = server_create_udp();
    ASSERT_NE(endpoint, nullptr);
    // The failed bind destroys the record, so the number is saved beforehand and the endpoint is
    // neither read nor closed afterwards.
    const int fd = endpoint->socket;
    FdCapture err(2);
    EXPECT_EQ(endpoint->bind_op(endpoint, port), 0);
    EXPECT_EQ(err.finish(), diagnostic("server_udp", 31, "Impossible de bind la socket ",
                                       testing::system_text(EADDRINUSE).c_str()));
    EXPECT_EQ(serrno, 2);
    EXPECT_FALSE(is_open(fd));
}

// The kind is checked before anything is closed, and no system call has failed, so the line ends
// without a system text. The endpoint survives and is still closed by the test.
TEST(UdpCloseClient, WrongKindStoresCode7AndClosesNothing) {
    ServerSocket *endpoint = server_create_udp();
    ASSERT_NE(endpoint, nullptr);
    FdCapture err(2);
    EXPECT_EQ(server_close_client(endpoint), 0);
    EXPECT_EQ(err.finish(),
              "Erreur dans le fichier server_tcp ligne 130, Type de la socket incorrect\n");
    EXPECT_EQ(serrno, 7);
    EXPECT_TRUE(is_open(endpoint->socket));
    server_close(endpoint);
}

// A failed close still releases the record (the sanitizer run checks it) and
// reports line 104 of server_udp for either kind.
TEST(ServerClose, FailedCloseReportsLine104AndReleases) {
    for (ServerSocket *(*create)() : {server_create_udp, server_create_tcp}) {
        ServerSocket *endpoint = create();
        ASSERT_NE(endpoint, nullptr);
#ifdef _WIN32
        close_socket(endpoint->socket);
        // Windows closes no socket at -1 (INVALID_SOCKET) and says why.
        const std::string close_text = testing::system_text(ENOTSOCK);
#else
        ASSERT_EQ(close(endpoint->socket), 0);
        const std::string close_text = "Bad file descriptor";
#endif
        endpoint->socket = -1;  // the freed number would be reused by the capture
        FdCapture err(2);
        server_close(endpoint);
        EXPECT_EQ(err.finish(), diagnostic("server_udp", 104, "Impossible de fermer la socket ",
                                           close_text.c_str()));
        EXPECT_EQ(serrno, 6);
    }
}

TEST(ServerClone, CopiesEveryFieldAndSharesTheSocket) {
    ServerSocket *endpoint = server_create_udp();
    ASSERT_NE(endpoint, nullptr);
    ASSERT_EQ(endpoint->bind_op(endpoint, 65536), 1);
    ServerSocket *clone = server_clone(endpoint);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, endpoint);
    // Compares the raw bytes, so the function pointers, the address and the socket number must all
    // match.
    EXPECT_EQ(memcmp(clone, endpoint, sizeof *clone), 0);
    // The clone is only freed: server_close on it would close the socket that the original still
    // uses.
    free(clone);
    EXPECT_TRUE(is_open(endpoint->socket));
    server_close(endpoint);
}

}  // namespace
}  // namespace crateclashers
