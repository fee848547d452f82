// What crateclashers-host writes when its streams and its peers misbehave:
// standard error and output on pipes nobody reads, one address that floods
// the log, peers that send control bytes to the operator's terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/net_peer.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using testing::GameClient;
using testing::milliseconds;
using testing::occurrences;
using testing::read_file;
using testing::TempDir;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";
const std::string kErrorReply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

// Connects a client from source to the host on port, trying again until the
// host listens (its streams may not be read, so its start-up line is not
// waited for); false when it never does.
bool connect_when_listening(GameClient &client, int port, const char *source) {
    const auto deadline = Clock::now() + milliseconds(20000);
    while (Clock::now() < deadline) {
        if (client.connect(port, false, false, source) >= 0)
            return true;
        client.close();
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// A bad request, then a ping (so the client is never removed for three
// failures in a row), each reply read: false when one is not the expected one.
bool bad_request_then_ping(GameClient &client, const std::string &bad) {
    return client.send(bad) && client.read_line(GameClient::kRequest) == kErrorReply &&
           client.send("GET ping\n") && client.read_line(GameClient::kRequest) == kOk;
}

class HostOutputTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_.write("map/arena", "a\n"); }
    std::string maps() const { return dir_.path() + "/map"; }
    TempDir dir_;
};

// Both streams on pipes that are held open and never read: 1500 bad requests
// write far more diagnostics and progress lines than the pipes and queues
// hold, and still every request is answered, another client is served, the
// diagnostics tell how many were dropped once their pipe is read, and the
// stop (SIGTERM; a console's Ctrl-C on Windows) ends the host.
TEST_F(HostOutputTest, UnreadStreamsHoldNobodyUpAndTheStopEndsTheHost) {
    TempDir files;
    testing::Pipe out;
    testing::Pipe err_pipe;
    const int port = testing::free_tcp_port_pair();
    const int discovery = testing::free_udp_port();
    // Every line of the flooding address is written: the queue is what is tested.
    testing::Process host(testing::host_program(),
                          {"--port", std::to_string(port), "--discovery-port",
                           std::to_string(discovery), "--maps", maps(), "--peer-log-rate",
                           "1000000", "--peer-log-burst", "1000000"},
                          files.path(), out, err_pipe);
    GameClient client;
    ASSERT_TRUE(connect_when_listening(client, port, "127.0.0.2"));
    int served = 0;
    for (int i = 0; i < 1500; ++i) {
        if (!bad_request_then_ping(client, "X\n"))
            break;
        ++served;
    }
    EXPECT_EQ(served, 1500);
    GameClient other;
    ASSERT_GE(other.connect(port, false, false, "127.0.0.3"), 0);
    ASSERT_TRUE(other.send("POST test\n{\"key\": \"value\"}"));
    EXPECT_EQ(other.read_line(GameClient::kRequest), kOk);

    // Once standard error is read, its queue drains and one line tells how
    // many diagnostics were dropped.
    std::string err;
    const std::string dropped = " lignes de diagnostic perdues\n";
    const auto deadline = Clock::now() + milliseconds(30000);
    while (err.find(dropped) == std::string::npos && Clock::now() < deadline)
        err_pipe.read(err, milliseconds(100));
    EXPECT_NE(err.find(dropped), std::string::npos) << err.substr(err.size() > 300 ? err.size() - 300 : 0);
    // Every line that came is whole.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_GT(occurrences(err, "Erreur dans le fichier crateclashers_server ligne 229, Methode "
                               "incorrect\n"),
              0u);

    client.close();
    other.close();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(milliseconds(20000)), 0);
}

// One address sends bad requests between pings and reconnects now and then:
// its lines in the log stay within its budget, and the log says how many it
// did not write. Another address's line is written all the same.
TEST_F(HostOutputTest, FloodingAddressIsSummarisedInItsLog) {
    constexpr int kRate = 20;
    constexpr int kBurst = 100;
    constexpr int kBadRequests = 1500;
    const std::string log = dir_.path() + "/host.log";
    const auto start = Clock::now();
    testing::RunningHost host(testing::host_program(), maps(),
                              {"--log", log, "--peer-log-rate", std::to_string(kRate),
                               "--peer-log-burst", std::to_string(kBurst)});
    ASSERT_TRUE(host.started()) << host.err();
    {
        GameClient flood;
        for (int i = 0; i < kBadRequests; ++i) {
            if (i % 100 == 0) {
                flood.close();
                ASSERT_GE(flood.connect(host.port(), false, false, "127.0.0.2"), 0) << i;
            }
            ASSERT_TRUE(bad_request_then_ping(flood, "X\n")) << i;
        }
    }
    GameClient other;
    ASSERT_GE(other.connect(host.port(), false, false, "127.0.0.3"), 0);
    ASSERT_TRUE(other.send("POST \n"));
    EXPECT_EQ(other.read_line(GameClient::kRequest), kErrorReply);
    other.close();
    host.process().signal(SIGTERM);
    ASSERT_EQ(host.process().wait(milliseconds(20000)), 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const std::string text = read_file(log);
    size_t summarised = 0;
    size_t summaries = 0;
    const std::regex summary("([0-9]+) lignes de diagnostic de l'adresse 127\\.0\\.0\\.2 non "
                             "\xc3\xa9" "crites\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
         it != std::sregex_iterator(); ++it) {
        summarised += std::stoul((*it)[1]);
        ++summaries;
    }
    const size_t lines = occurrences(text, "\n");
    // Each bad request causes two lines (its own and the thread's count of
    // failures), departures some more.
    const size_t bad_lines = occurrences(text, "ligne 229, Methode incorrect\n") +
                             occurrences(text, "ligne 65, Erreur lors de la reception");
    EXPECT_GT(summarised, 0u) << text;
    EXPECT_GE(bad_lines + summarised, 2u * kBadRequests) << text;
    // The budget over the whole run, one summary a second, the other
    // address's lines, the banners.
    const double bound = kBurst + kRate * (seconds + 1) + (seconds + 2) + 10;
    EXPECT_LE(static_cast<double>(lines), bound) << text;
    EXPECT_LE(static_cast<double>(summaries), seconds + 2);
    EXPECT_EQ(occurrences(text, "ligne 239, Aucune ressource demand\xc3\xa9" "e\n"), 1u) << text;
}

// True when text holds a byte that a terminal acts on: a C0 control other
// than the newline, DEL, or a C1 control in UTF-8 (C2 80 to C2 9F).
bool has_raw_control(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return true;
    }
    return false;
}

// Control bytes in a key of the sample handler, in a say text and in a
// resource: none reaches the host's output raw, and the handler's line shows
// them escaped.
TEST_F(HostOutputTest, ControlBytesFromPeersNeverReachTheOutputRaw) {
    const std::string forged = "\x1b]0;owned\x07\x1b[2J\rclient 7 left (server stopped)";
    struct Case {
        const char *label;
        std::string request;
        std::string reply;
        std::string shown;  // in the host's output, or "" for nothing to look for
    };
    const std::vector<Case> cases = {
        {"key", "POST test\n{\"key\": \"" + forged + "\"}", kOk,
         " - \\x1b]0;owned\\x07\\x1b[2J\\x0dclient 7 left (server stopped)\n"},
        {"key with C1 and ill-formed bytes", "POST test\n{\"key\": \"a\xc2\x9b" "2J\xff\xfe\"}",
         kOk, " - a\\xc2\\x9b2J\\xff\\xfe\n"},
        {"say text", "POST say\n{\"text\": \"" + forged + "\xc2\x9b\"}",
         kOk, ""},
        {"resource", "GET pi\x1b[2Jng\n", kErrorReply, ""},
        {"resource of a post", "POST te\x07st\r\n{}", kErrorReply, ""},
    };
    testing::RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    GameClient client;
    ASSERT_GE(client.connect(host.port(), false, false, "127.0.0.2"), 0);
    for (const auto &c : cases) {
        ASSERT_TRUE(client.send(c.request)) << c.label;
        EXPECT_EQ(client.read_line(GameClient::kRequest), c.reply) << c.label;
        ASSERT_TRUE(client.send("GET ping\n")) << c.label;
        EXPECT_EQ(client.read_line(GameClient::kRequest), kOk) << c.label;
    }
    client.close();
    host.process().signal(SIGTERM);
    ASSERT_EQ(host.process().wait(milliseconds(20000)), 0);
    const std::string out = host.out();
    const std::string err = host.err();
    for (const auto &c : cases) {
        if (!c.shown.empty()) {
            EXPECT_NE(out.find(c.shown), std::string::npos) << c.label << "\n" << out;
        }
    }
    EXPECT_FALSE(has_raw_control(out)) << out;
    EXPECT_FALSE(has_raw_control(err)) << err;
}

// crateclashers-client listen shows what a server sends with its control
// characters escaped: here a server played by the test sends a notification
// whose method, resource and text carry them.
TEST(ClientListenOutput, ControlBytesOfANotificationAreEscaped) {
    const int port = testing::free_tcp_port_pair();
    ASSERT_GT(port, 0);
    const auto request_listener = testing::net::bind_port(testing::net::kStream, port);
    const auto notify_listener = testing::net::bind_port(testing::net::kStream, port + 1);
    ASSERT_TRUE(request_listener && notify_listener);
    ASSERT_TRUE(testing::net::listen_socket(request_listener.get(), 4));
    ASSERT_TRUE(testing::net::listen_socket(notify_listener.get(), 4));
    TempDir files;
    testing::Process listener(CRATECLASHERS_CLIENT,
                              {"listen", "--count", "1", "--port", std::to_string(port)},
                              files.path(), files.path() + "/out", files.path() + "/err");
    ASSERT_TRUE(testing::net::readable(notify_listener.get(), 20000));
    const auto notify = testing::net::accept_connection(notify_listener.get());
    ASSERT_TRUE(notify);
    // The client's join line is answered with its id, as the server does.
    const auto request = testing::net::accept_connection(request_listener.get());
    ASSERT_TRUE(request);
    ASSERT_TRUE(testing::net::send_all(request.get(), "{\"id\": 0}\n"));
    const std::string message = "PO\x1bST te\x07st\n{\"a\": \"\x1b[2J\xc2\x9b\xff\"}\n";
    ASSERT_TRUE(testing::net::send_all(notify.get(), message));
    EXPECT_EQ(listener.wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    EXPECT_EQ(read_file(files.path() + "/out"),
              "PO\\x1bST te\\x07st\n{\"a\": \"\\x1b[2J\\xc2\\x9b\\xff\"}\n");
}

}  // namespace
}  // namespace crateclashers
