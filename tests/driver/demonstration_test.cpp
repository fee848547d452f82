// The demonstration routines of the driver, checked by their exact output.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "crateclashers/driver/test.hpp"
#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::FdCapture;
using testing::GameClient;
using testing::OutputCapture;
namespace peer = testing::net;

TEST(Demonstration, ParseWritesTheEntriesAndTypedReadsOfTheSample) {
    FdCapture out(1);
    EXPECT_EQ(parse(), 0);
    EXPECT_EQ(out.finish(),
              "Parse : 0\n"
              "name : Kiwi\n"
              "age : 27\n"
              "test : true\n"
              "tab : [1, 2, 3, 4, 5]\n"
              "obj : {\"name\" : \"Kiwi\", \"age\": 27}\n"
              "nb : 27.8\n"
              "Double : 27.000000 27.80 | Int : 27 27\n"
              "Bool : 1 0\n"
              "JSON : name Kiwi, age 27\n");
}

TEST(Demonstration, EncodeWritesBothObjectsAndTheirParse) {
    const std::string inner =
        "{\"name\": \"walrus\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, "
        "\"test\": \"aze\nrty\"}";
    ASSERT_EQ(inner.size(), 91u);
    FdCapture out(1);
    EXPECT_EQ(encode(), 0);
    EXPECT_EQ(out.finish(), "Json\n" + inner +
                                "\n"
                                "\nJson 2\n{\"vie\": 42, \"obj\": " +
                                inner +
                                "}\n"
                                "\nParser\n"
                                "vie : 42\n"
                                "obj : " +
                                inner +
                                "\n"
                                "\nParser 2\n"
                                "name : walrus\n"
                                "nb : 25.69\n"
                                "int : 846\n"
                                "aze : rty\n"
                                "bool : false\n"
                                "test : aze\nrty\n");
}

// These routines serve fixed ports. Each test runs its routine in a child
// process with a network namespace of its own, where those ports are always
// free, so no other program or test on the machine can take them.
constexpr int kNoNetwork = 90;

#ifdef _WIN32
// Windows has no network namespaces: the routines are not run there.
testing::ChildResult in_private_network(const std::function<int()> &) {
    return {kNoNetwork, {}, {}};
}

#define SKIP_WITHOUT_PRIVATE_NETWORK(child) \
    if ((child).status == kNoNetwork)       \
    GTEST_SKIP() << "needs Linux: a network namespace of its own, where the fixed ports are free"
#else
// What body gave in a child of its own network, or kNoNetwork when none
// could be made.
testing::ChildResult in_private_network(const std::function<int()> &body) {
    return testing::run_child(
        [&] { return peer::enter_private_network() ? body() : int{kNoNetwork}; });
}

// Where the system grants no namespace to a user that is not root, the test
// says so and is not run; as root (in CI) it always runs.
#define SKIP_WITHOUT_PRIVATE_NETWORK(child)                                            \
    if ((child).status == kNoNetwork && geteuid() != 0)                                \
        GTEST_SKIP() << "no network namespace may be made here without root: not run"; \
    ASSERT_NE((child).status, kNoNetwork) << "no network namespace could be made"
#endif

// The child's reason for failing, on standard error; its exit status 1.
int fail(const char *reason) {
    fprintf(stderr, "%s\n", reason);
    return 1;
}

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);

// Connects to 127.0.0.1:port once the routine listens there; empty when the
// routine ended first (it could not bind) or after a generous deadline.
template <typename Routine>
peer::UniqueFd connect_when_listening(int port, Routine &routine) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (peer::UniqueFd connection = peer::connect_loopback(port))
            return connection;
        if (routine.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
            break;
    }
    return {};
}

// Sends bytes to 127.0.0.1:port until a datagram comes back (the routine may
// not be bound yet); the answer, or nothing once the routine ended or after
// a generous deadline.
template <typename Routine>
std::optional<std::string> udp_exchange(const peer::UniqueFd &fd, int port,
                                        const std::string &bytes, Routine &routine) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        peer::udp_send(fd.get(), port, bytes);
        if (auto answer = peer::recv_within(fd.get(), 20))
            return answer;
        if (routine.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return peer::recv_within(fd.get(), 0);
    }
    return std::nullopt;
}

TEST(Demonstration, ServTcpWritesTheMessageAndAnswersHello) {
    const auto child = in_private_network([] {
        auto routine = std::async(std::launch::async, serv_tcp);
        peer::UniqueFd connection = connect_when_listening(kDefaultPort, routine);
        if (!connection)
            return fail("serv_tcp never listened on its port");
        if (!peer::send_all(connection.get(), "hello server", 12))
            return fail("the message could not be sent");
        if (peer::read_until_closed(connection.get(), 30000) != "Hello")
            return fail("the answer was not Hello");
        return routine.get() == 0 ? 0 : fail("serv_tcp did not give 0");
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(child);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "hello server\n");
}

TEST(Demonstration, ServUdpAnswersAnyDatagramWithTheAnnouncement) {
    const auto child = in_private_network([] {
        auto routine = std::async(std::launch::async, serv_udp);
        peer::UniqueFd fd = peer::udp_peer();
        if (!fd)
            return fail("no UDP socket");
        if (udp_exchange(fd, kDefaultDiscoveryPort, "anything at all", routine) !=
            std::string(kAnnouncement))
            return fail("the answer was not the announcement");
        return routine.get() == 0 ? 0 : fail("serv_udp did not give 0");
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(child);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "anything at all\n");
}

// The one port of serv, TCP and UDP alike.
constexpr int kServPort = 8080;

TEST(Demonstration, ServStopsAtAPortItCannotBind) {
    const auto child = in_private_network([] {
        peer::UniqueFd holder = peer::bind_port(peer::kStream, kServPort);
        if (!holder || !peer::listen_socket(holder.get(), 1))
            return fail("the port could not be held");
        // Returns at once instead of waiting for a datagram.
        return serv() == 0 ? 0 : fail("serv did not give 0");
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(child);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "");
    EXPECT_NE(child.err.find("Erreur dans le fichier server_tcp ligne 31, "), std::string::npos)
        << child.err;
}

TEST(Demonstration, ServReceivesAMessageThenADatagram) {
    const auto child = in_private_network([] {
        auto routine = std::async(std::launch::async, serv);
        {
            peer::UniqueFd connection = connect_when_listening(kServPort, routine);
            if (!connection)
                return fail("serv never listened on its port");
            if (!peer::send_all(connection.get(), "over tcp", 8))
                return fail("the message could not be sent");
            peer::read_until_closed(connection.get(), 30000);
        }
        // The datagram routine answers nothing: send until it has taken one.
        peer::UniqueFd fd = peer::udp_peer();
        if (!fd)
            return fail("no UDP socket");
        const auto deadline = Clock::now() + kPatience;
        while (routine.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
               Clock::now() < deadline) {
            peer::udp_send(fd.get(), kServPort, "over udp");
        }
        if (routine.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return fail("serv never took a datagram on its port");
        return routine.get() == 0 ? 0 : fail("serv did not give 0");
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(child);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "over tcp\nover udp\n");
}

class DemonstrationServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_server();
        add_handler("POST", "test", handler);
        port = server.start_tcp();
        ASSERT_GT(port, 0);
    }
    testing::RunningServer server;
    int port = -1;
};

TEST_F(DemonstrationServer, HandlerWritesTheKeyAndReplies) {
    OutputCapture output;
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    ASSERT_TRUE(client.send("POST test\n{\"key\": \"value\"}"));
    EXPECT_EQ(client.read_line(GameClient::kRequest), "{\"code\": 200, \"etat\": \"ok\"}\n");
    EXPECT_TRUE(output.wait_count("Handler : 0 - value\n", 1));
}

TEST_F(DemonstrationServer, HandlerWithoutParametersWritesAnEmptyValueAndStillReplies) {
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    OutputCapture output;
    EXPECT_EQ(handler(0, nullptr), 1);
    EXPECT_EQ(client.read_line(GameClient::kRequest), "{\"code\": 200, \"etat\": \"ok\"}\n");
    EXPECT_EQ(handler(7, nullptr), 1);  // no such client: nothing sent, still 1
    EXPECT_TRUE(output.wait_count("Handler : 0 - \n", 1));
    EXPECT_TRUE(output.wait_count("Handler : 7 - \n", 1));
}

// The value written is the one get_value gives for "key" (the first key
// that begins with it, any type, its span as it stands), escaped; long ones
// too. No client 9 is registered: only standard output is looked at.
TEST_F(DemonstrationServer, HandlerWritesTheValueGetValueGivesEscaped) {
    const std::string long_value(200, 'v');
    const struct {
        std::string params;
        std::string shown;
    } cases[] = {
        {"{\"key\": \"value\"}", "value"},
        {"{\"other\": \"x\", \"keyboard\": \"first\", \"key\": \"second\"}", "first"},
        {"{\"key\": 42, \"b\": 1}", "42"},
        {"{\"key\": [1, 2]}", "[1, 2]"},
        {"{\"other\": \"x\"}", ""},
        {"{\"key\": \"a\x1b[2Jb\"}", "a\\x1b[2Jb"},
        {"{\"key\": \"" + long_value + "\x07\"}", long_value + "\\x07"},
    };
    std::string expected;
    testing::FdCapture output(1);
    for (const auto &c : cases) {
        JsonParser params;
        ASSERT_EQ(json_parse(&params, c.params.c_str()), 0) << c.params;
        EXPECT_EQ(handler(9, &params), 1);
        clean_json_parser(&params);
        expected += "Handler : 9 - " + c.shown + "\n";
    }
    ASSERT_TRUE(output.wait_count("Handler : 9 - ", std::size(cases)));
    EXPECT_EQ(output.finish(), expected);
}

TEST_F(DemonstrationServer, NotifySendsClientZeroItsNotification) {
    notify();  // nobody registered: nothing happens
    GameClient first;
    ASSERT_EQ(first.connect(port), 0);
    GameClient second;
    ASSERT_EQ(second.connect(port), 1);
    notify();
    EXPECT_EQ(first.read_line(GameClient::kNotify), "POST test\n");
    EXPECT_EQ(first.read_line(GameClient::kNotify), "{\"etat\": \"ok\", \"value\": 42}\n");
    // Nothing went elsewhere: what the others get next is what comes after.
    JsonEncoder marker;
    ini_encoder(&marker);
    add_integer(&marker, "after", 1);
    ASSERT_EQ(notify_client(get_client(1), "GET", "marker", &marker), 1);
    ASSERT_EQ(send_client(0, &marker), 1);
    clean_json_encoder(&marker);
    EXPECT_EQ(second.read_line(GameClient::kNotify), "GET marker\n");
    EXPECT_EQ(first.read_line(GameClient::kRequest), "{\"after\": 1}\n");
}

}  // namespace
}  // namespace crateclashers
