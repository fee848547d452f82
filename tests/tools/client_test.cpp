// End-to-end tests of crateclashers-client and of the example game clients,
// against the real host on free ports of 127.0.0.1 or against sockets of the
// test that never answer.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/client/connection.hpp"
#include "support/capture.hpp"
#include "support/listening_ports.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

using testing::milliseconds;
using testing::Process;
using testing::read_file;
using testing::run_client;
using testing::RunningHost;
using testing::TempDir;

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_.write("map/arena", "#1..2#\n"); }
    std::string maps() const { return dir_.path() + "/map"; }
    TempDir dir_;
};

TEST_F(ClientTest, DiscoverPrintsTheAnsweringServer) {
    RunningHost host(testing::host_program(), maps(), {"--name", "Friday", "--max-players", "8"});
    ASSERT_TRUE(host.started()) << host.err();
    const std::string port = std::to_string(host.discovery_port());
    auto chosen =
        run_client({"post", "map", "{\"name\": \"arena\"}", "--port", std::to_string(host.port())});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    // The first answer ends the wait, however long the timeout.
    auto found = run_client({"discover", "--port", port, "--timeout", "20", "--count", "1"});
    EXPECT_EQ(found.status, 0) << found.err;
    // The request port, the details and the port it answered on.
    EXPECT_EQ(found.out, "127.0.0.1:" + std::to_string(host.port()) +
                             " \"Friday\" 0/8 map=\"arena\" (discovery port " + port + ")\n");
    EXPECT_EQ(found.err, "");
}

// A server that tells no details (here the responder alone, without a TCP
// server) is printed by its address and discovery port, with the reminder
// that its announcement names no request port.
TEST_F(ClientTest, DiscoverPrintsAPlainServerByItsDiscoveryPort) {
    testing::RunningServer plain;
    const std::string port = std::to_string(plain.start_udp());
    auto found = run_client({"discover", "--port", port, "--timeout", "20", "--count", "1"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "127.0.0.1 (discovery port " + port + ")\n");
    EXPECT_EQ(found.err,
              "crateclashers-client: the announcement carries no TCP port: give get, post and "
              "listen the game's own request port with --port (crateclashers-host serves 18642 "
              "unless told otherwise)\n");
}

// Two servers on one machine answer on two discovery ports: each port given
// is probed, and each answer names its server's own request port.
TEST_F(ClientTest, DiscoverProbesEveryPortGiven) {
    RunningHost first(testing::host_program(), maps(), {"--name", "one", "--max-players", "4"});
    ASSERT_TRUE(first.started()) << first.err();
    RunningHost second(testing::host_program(), maps(), {"--name", "two", "--max-players", "6"});
    ASSERT_TRUE(second.started()) << second.err();
    const std::string one = std::to_string(first.discovery_port());
    const std::string two = std::to_string(second.discovery_port());
    const std::string silent = std::to_string(testing::free_udp_port());
    auto found = run_client({"discover", "--port", one, "--port", silent, "--port=" + two,
                             "--timeout", "20", "--count", "2"});
    EXPECT_EQ(found.status, 0) << found.err;
    // In the order of the answers.
    const std::string a =
        "127.0.0.1:" + std::to_string(first.port()) + " \"one\" 0/4 (discovery port " + one + ")\n";
    const std::string b = "127.0.0.1:" + std::to_string(second.port()) +
                          " \"two\" 0/6 (discovery port " + two + ")\n";
    EXPECT_TRUE(found.out == a + b || found.out == b + a) << found.out;
}

TEST(ClientDiscover, NoAnswerIsSaid) {
    const std::string one = std::to_string(testing::free_udp_port());
    const std::string two = std::to_string(testing::free_udp_port());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"discover", "--port", one, "--timeout", "0.3"},
         "crateclashers-client: no server answered on 127.0.0.1, UDP port " + one +
             ", within 0.3 s\n"},
        {{"discover", "--host", "127.0.0.1", "--port", one, "--port", two, "--port", one,
          "--timeout", "0.2"},
         "crateclashers-client: no server answered on 127.0.0.1, UDP ports " + one + " and " +
             two + ", within 0.2 s\n"},
    };
    for (const auto &c : cases) {
        auto nobody = run_client(c.args);
        EXPECT_EQ(nobody.status, 1);
        EXPECT_EQ(nobody.out, "");
        EXPECT_EQ(nobody.err, c.err);
    }
}

TEST_F(ClientTest, RequestStatusTellsReplyErrorReplyAndConnectionFailure) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    const std::string port = std::to_string(host.port());
    auto reply = run_client({"get", "ping", "--host", "localhost", "--port=" + port});
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, "{\"code\": 200, \"etat\": \"ok\"}\n");

    auto error = run_client({"post", "nothing", "{}", "--port", port});
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.out, "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n");

    // A reply that merely mentions the error members is a reply.
    auto map = run_client({"post", "map", "{\"name\": \"arena\"}", "--port", port});
    EXPECT_EQ(map.status, 0) << map.err;

    auto refused =
        run_client({"get", "ping", "--port", std::to_string(testing::free_tcp_port_pair())});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(std::regex_match(refused.err,
                                 std::regex("crateclashers-client: cannot open the request "
                                            "connection to 127\\.0\\.0\\.1:[0-9]+: Connection "
                                            "refused\n")))
        << refused.err;
}

// Port P takes the request connection and P + 1 refuses, as when the user
// gave a server's notification port: the message names P + 1 and why.
TEST(ClientConnect, AFailedNotificationConnectionIsNamed) {
    testing::ListeningPorts request_only(false);
    ASSERT_TRUE(request_only.bound());
    const int port = request_only.port();
    for (const std::string command : {"get", "listen"}) {
        std::vector<std::string> args{command, "--port", std::to_string(port)};
        if (command == "get")
            args.insert(args.begin() + 1, "ping");
        auto result = run_client(args);
        EXPECT_EQ(result.status, 2) << command;
        EXPECT_EQ(result.out, "") << command;
        EXPECT_EQ(result.err, "crateclashers-client: cannot open the notification connection to "
                              "127.0.0.1:" + std::to_string(port + 1) +
                                  " (port + 1): Connection refused (port " + std::to_string(port) +
                                  " took the request connection: is it the server's request "
                                  "port, not its notification port?)\n")
            << command;
    }
}

TEST_F(ClientTest, NoReplyWithinTheTimeoutIsAConnectionFailure) {
    // Listening sockets that queue the client's connections but never answer.
    testing::ListeningPorts server;
    ASSERT_TRUE(server.bound());
    auto result =
        run_client({"get", "ping", "--port", std::to_string(server.port()), "--timeout", "0.3"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The join line is the first thing left unanswered.
    EXPECT_EQ(result.err, "crateclashers-client: no answer to the join line within 300 ms\n");
}

// A say from one client reaches every listening client, with the sender's id
// and the text escaped as a JSON string.
TEST_F(ClientTest, SayReachesTwoListeners) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    const std::string port = std::to_string(host.port());
    // One connection of the test's own asks the host how many clients it has
    // and says the text: no two clients ever open their connections at the
    // same time, so the server cannot pair one's with another's.
    client::Connection watcher;
    client::ConnectOptions from;
    from.local_address = "127.0.0.4";
    ASSERT_FALSE(watcher.open("127.0.0.1", host.port(), from));
    const auto wait_for_clients = [&](int count) {
        // {"count": N, "ids": [...]}
        const std::string expected = "{\"count\": " + std::to_string(count) + ", ";
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
        client::Reply reply;
        while (std::chrono::steady_clock::now() < deadline) {
            if (watcher.get("clients", reply) || reply.text.starts_with(expected))
                break;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return reply.text.starts_with(expected);
    };
    ASSERT_TRUE(wait_for_clients(1));

    TempDir files;
    // Each client from an address of its own, as from machines of their own.
    const auto listener = [&](const std::string &name, const std::string &address) {
        return std::make_unique<Process>(
            CRATECLASHERS_CLIENT,
            std::vector<std::string>{"listen", "--port", port, "--count", "1", "--bind", address},
            files.path(), files.path() + "/" + name, files.path() + "/" + name + ".err");
    };
    auto first = listener("first", "127.0.0.2");
    ASSERT_TRUE(wait_for_clients(2));
    auto second = listener("second", "127.0.0.3");
    ASSERT_TRUE(wait_for_clients(3));

    client::Reply said;
    ASSERT_FALSE(watcher.post_text("say", "{\"text\": \"hi\\there\tall\"}", said));
    EXPECT_EQ(said.text, "{\"code\": 200, \"etat\": \"ok\"}");
    const std::regex notification(
        "POST say\n\\{\"id\": 0, \"text\": \"hi\\\\\\\\there\\\\tall\"\\}\n");
    for (auto *process : {first.get(), second.get()}) {
        EXPECT_EQ(process->wait(milliseconds(20000)), 0);
    }
    EXPECT_TRUE(std::regex_match(read_file(files.path() + "/first"), notification))
        << read_file(files.path() + "/first");
    EXPECT_TRUE(std::regex_match(read_file(files.path() + "/second"), notification))
        << read_file(files.path() + "/second");
}

// The example game clients, as the build makes them in the tree.
std::string example_client(const std::string &name) {
    return testing::example_program("client", name);
}

// What a reader copies from the README's quick start is the program that
// the build compiles, and it does what the README says.
TEST_F(ClientTest, TheReadmesShortClientIsTheExampleAndRuns) {
    // The guide's path names the source tree.
    const auto root = std::filesystem::path(CRATECLASHERS_GUIDE).parent_path().parent_path();
    const std::string readme = read_file((root / "README.md").string());
    const std::string hello = read_file((root / "examples/client/hello.cpp").string());
    ASSERT_FALSE(hello.empty());
    const size_t section = readme.find("## Quick start");
    ASSERT_NE(section, std::string::npos);
    const size_t open = readme.find("```cpp\n", section);
    ASSERT_NE(open, std::string::npos);
    const size_t close = readme.find("```\n", open + 7);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(readme.substr(open + 7, close - open - 7), hello);

    if (!std::filesystem::exists(example_client("hello_client")))
        GTEST_SKIP() << "the examples were not built (CRATECLASHERS_EXAMPLES)";
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    auto said = testing::run_program(example_client("hello_client"), {std::to_string(host.port())});
    EXPECT_EQ(said.status, 0) << said.err;
    EXPECT_EQ(testing::example_lines(said.out),
              "{\"code\": 200, \"etat\": \"ok\"}\nPOST say {\"id\": 0, \"text\": \"hello\"}\n");
    EXPECT_EQ(said.err, "");
}

// The small game client finds the host, joins it on the request port of its
// details, posts its move, prints each notification and ends on Ctrl-C.
TEST_F(ClientTest, TheExampleGameClientFindsPostsAndListens) {
    if (!std::filesystem::exists(example_client("example_client")))
        GTEST_SKIP() << "the examples were not built (CRATECLASHERS_EXAMPLES)";
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    TempDir files;
    Process game(example_client("example_client"),
                 {"--probe", "127.0.0.1", "--discovery-port", std::to_string(host.discovery_port()),
                  "--wait", "20"},
                 files.path(), files.path() + "/out", files.path() + "/err");
    const std::string notified =
        "notification POST say: {\"id\": 0, \"text\": \"moves east\"}\n";
    const std::string replied = "reply: {\"code\": 200, \"etat\": \"ok\"}\n";
    const auto out = [&] { return testing::example_lines(read_file(files.path() + "/out")); };
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
    while ((out().find(notified) == std::string::npos || out().find(replied) == std::string::npos) &&
           game.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    game.signal(SIGINT);
    EXPECT_EQ(game.wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    // The reply and the notification come on two threads, in either order.
    const std::string found =
        "found crateclashers at 127.0.0.1:" + std::to_string(host.port()) + ", 0/4096 players\n";
    const std::string ended = "notifications ended: the connection was closed\n";
    EXPECT_TRUE(out() == found + replied + notified + ended ||
                out() == found + notified + replied + ended)
        << out();
}

TEST(ClientParse, ShowsTheEntriesAsTheServerReadsThem) {
    struct Case {
        std::string json;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"{\"name\" : \"Kiwi\", \"age\": 27, \"test\": true, \"tab\": [1, 2], \"obj\": {\"a\": 1}, "
         "\"nb\": -2.5}",
         0,
         "result 0 count 6\n0\tstring\tname\tKiwi\n1\tnumber\tage\t27\n2\tboolean\ttest\ttrue\n"
         "3\tarray\ttab\t[1, 2]\n4\tobject\tobj\t{\"a\": 1}\n5\tnumber\tnb\t-2.5\n"},
        {"{}", 0, "result 0 count 0\n"},
        {"{\"a\": null}", 1, "result -1 count 0\n"},
        {"{\"a\":1,\"b\":2}", 1, "result -1 count 0\n"},
        // Values keep their bytes; the listing shows tabs, newlines and backslashes escaped.
        {"{\"k\\ey\": \"x\ty\nz\"}", 0, "result 0 count 1\n0\tstring\tk\\\\ey\tx\\ty\\nz\n"},
        {"{\"a\": \"x\", \"a\": 2}", 0, "result 0 count 2\n0\tstring\ta\tx\n1\tnumber\ta\t2\n"},
    };
    for (const auto &c : cases) {
        auto result = run_client({"parse", c.json});
        EXPECT_EQ(result.status, c.status) << c.json;
        EXPECT_EQ(result.out, c.out) << c.json;
        EXPECT_EQ(result.err, "") << c.json;
    }
}

TEST(ClientUsage, BadUsageGivesOneLineAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fetch"},
        {"--bogus"},
        {"get"},
        {"get", "a", "b"},
        {"post", "map"},
        {"parse"},
        {"parse", "{}", "{}"},
        {"parse", "{}", "--port", "1"},
        {"get", "ping", "--port", "0"},
        {"get", "ping", "--port", "65535"},
        {"get", "ping", "--port"},
        {"get", "ping", "--port", "18642", "--port", "18650"},
        {"get", "ping", "--count", "1"},
        {"get", "ping", "--timeout", "0"},
        {"discover", "--timeout", "-1"},
        {"discover", "--timeout", "nan"},
        {"discover", "--host", "127.0.0.1", "--broadcast"},
        {"listen", "--count", "0"},
        {"discover", "--count", "0"},
        {"listen", "--timeout", "1"},
        {"get", "ping", "--bind"},
        {"parse", "{}", "--bind", "127.0.0.2"},
        {"get", "two\nlines"},
        {"post", "say", std::string(2100, ' ')},
    };
    for (const auto &args : cases) {
        std::string label;
        for (const auto &arg : args)
            label += arg.substr(0, 20) + " ";
        auto result = run_client(args);
        EXPECT_EQ(result.status, 2) << label;
        EXPECT_EQ(result.out, "") << label;
        EXPECT_TRUE(result.err.starts_with("crateclashers-client: ")) << label << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << label;
    }
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                                 {"get", "--help"},
                                                 {"discover", "--help"},
                                                 {"listen", "--help"},
                                                 {"post", "--help"},
                                                 {"parse", "--help"}}) {
        auto result = run_client(args);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_TRUE(result.out.starts_with("Usage: crateclashers-client")) << result.out;
    }
}

}  // namespace
}  // namespace crateclashers
