// The client library against the real crateclashers-host on free ports of
// the loopback: discovery, requests and replies, the error reply, timeouts,
// closed connections, notifications and many threads on one connection.
#include "crateclashers/client/connection.hpp"

#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/client/discovery.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/protocol.hpp"
#include "support/capture.hpp"
#include "support/listening_ports.hpp"
#include "support/net_peer.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

using client::Connection;
using client::ConnectOptions;
using client::Error;
using client::ErrorKind;
using client::Notification;
using client::Object;
using client::Reply;
using std::chrono::milliseconds;

constexpr char kPingReply[] = "{\"code\": 200, \"etat\": \"ok\"}";
constexpr milliseconds kLong{20000};

class ClientConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("map/arena", "#1..2#\n");
        dir_.write("map/canyon", "#..#\n");
        host_ = std::make_unique<testing::RunningHost>(testing::host_program(), dir_.path() + "/map");
        ASSERT_TRUE(host_->started()) << host_->err();
    }
    void TearDown() override {
#ifndef _WIN32
        // A host stopped by a test is let go on before it is ended.
        if (host_)
            host_->process().signal(SIGCONT);
#endif
    }

    // A connection from local, registered once the server answered a ping.
    void open_registered(Connection &connection, const std::string &local) {
        ConnectOptions options;
        options.local_address = local;
        Error error = connection.open("127.0.0.1", host_->port(), options);
        ASSERT_FALSE(error) << error.message;
        Reply reply;
        error = connection.get("ping", reply, kLong);
        ASSERT_FALSE(error) << error.message;
        ASSERT_EQ(reply.text, kPingReply);
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::RunningHost> host_;
};

TEST_F(ClientConnection, GetPostAndTheErrorReply) {
    Connection connection;
    ASSERT_FALSE(connection.open("localhost", host_->port()));
    Reply reply;
    Error error = connection.get("ping", reply);
    ASSERT_FALSE(error) << error.message;
    EXPECT_EQ(reply.text, kPingReply);
    ASSERT_TRUE(reply.parsed);
    EXPECT_EQ(reply.value.find("code")->number, 200);
    EXPECT_EQ(reply.value.find("etat")->text, "ok");

    error = connection.get("maps", reply);
    ASSERT_FALSE(error) << error.message;
    ASSERT_NE(reply.value.find("maps"), nullptr);
    ASSERT_EQ(reply.value.find("maps")->items.size(), 2u);
    EXPECT_EQ(reply.value.find("maps")->items[0].text, "canyon");

    Object map;
    ASSERT_TRUE(map.add_string("name", "arena"));
    error = connection.post("map", map, reply);
    ASSERT_FALSE(error) << error.message;
    EXPECT_EQ(reply.value.find("content")->text, "#1..2#\n");

    struct Case {
        const char *label;
        std::function<Error(Reply &)> request;
    };
    const std::vector<Case> failing = {
        {"unknown resource", [&](Reply &r) { return connection.get("nothing", r); }},
        {"handler refuses", [&](Reply &r) { return connection.post_text("map", "{}", r); }},
        {"no such map", [&](Reply &r) { return connection.post("map", Object(), r); }},
    };
    for (const auto &c : failing) {
        Reply got;
        error = c.request(got);
        EXPECT_EQ(error.kind, ErrorKind::kErrorReply) << c.label;
        EXPECT_EQ(error.message, "error reply 400 Bad Request") << c.label;
        EXPECT_EQ(got.text + "\n", kErrorReply) << c.label;
        // A success between failures keeps the client registered.
        ASSERT_FALSE(connection.get("ping", got)) << c.label;
    }
}

// The host's sample handler for POST test reads the member "key" with the
// server's reader and prints it: an object of every kind is accepted whole,
// and the string comes back byte for byte.
TEST_F(ClientConnection, TheHostReadsAPostOfEveryKind) {
    Connection connection;
    open_registered(connection, "127.0.0.2");
    const std::string tricky = "tab\there, back\\slash: 'quote' \xc3\xa9t\xc3\xa9";
    client::Array items;
    ASSERT_TRUE(items.add_integer(-3));
    ASSERT_TRUE(items.add_string("a, b"));
    ASSERT_TRUE(items.add_number(0.5));
    ASSERT_TRUE(items.add_boolean(true));
    Object inner;
    ASSERT_TRUE(inner.add_string("name", "walrus"));
    ASSERT_TRUE(inner.add_array("tab", items));
    Object object;
    ASSERT_TRUE(object.add_integer("n", -2147483647 - 1));
    ASSERT_TRUE(object.add_number("x", 0.1));
    ASSERT_TRUE(object.add_boolean("alive", false));
    ASSERT_TRUE(object.add_array("items", items));
    ASSERT_TRUE(object.add_object("inner", inner));
    ASSERT_TRUE(object.add_string("key", tricky));
    Reply reply;
    const Error error = connection.post("test", object, reply);
    ASSERT_FALSE(error) << error.message;
    EXPECT_EQ(reply.text, kPingReply);
    // The handler's line shows the tab escaped; the accented letters stay.
    const std::string line =
        "Handler : 0 - tab\\x09here, back\\slash: 'quote' \xc3\xa9t\xc3\xa9\n";
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (host_->out().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_NE(host_->out().find(line), std::string::npos) << host_->out();
}

TEST_F(ClientConnection, RequestsTheWireCannotCarryAreRefusedBeforeSending) {
    Connection connection;
    open_registered(connection, "127.0.0.2");
    Object broken;
    EXPECT_FALSE(broken.add_string("text", "a\"b"));
    struct Case {
        const char *label;
        std::function<Error(Reply &)> request;
    };
    const std::vector<Case> cases = {
        {"refused object", [&](Reply &r) { return connection.post("say", broken, r); }},
        {"empty resource", [&](Reply &r) { return connection.get("", r); }},
        {"carriage return", [&](Reply &r) { return connection.get("ping\r", r); }},
        {"newline", [&](Reply &r) { return connection.get("ping\nmaps", r); }},
        {"NUL", [&](Reply &r) { return connection.post_text("say", std::string("{\0}", 3), r); }},
        {"too long", [&](Reply &r) {
             return connection.post_text("say", "{\"text\": \"" + std::string(2100, 'x') + "\"}", r);
         }},
    };
    for (const auto &c : cases) {
        Reply reply;
        EXPECT_EQ(c.request(reply).kind, ErrorKind::kRefused) << c.label;
    }
    // Had any of them gone out, three would have failed in a row and the
    // server would have dropped the client by now.
    Reply reply;
    const Error error = connection.get("ping", reply);
    EXPECT_FALSE(error) << error.message;
    // The largest request that fits still goes.
    const std::string head = "POST say\n{\"text\": \"";
    const std::string fill(kRequestMax - head.size() - 3, 'x');
    EXPECT_FALSE(connection.post_text("say", "{\"text\": \"" + fill + "\"}", reply));
}

TEST_F(ClientConnection, ReplyTimeoutClosesTheConnection) {
#ifdef _WIN32
    // A Windows process cannot be stopped whole as SIGSTOP does: the test's
    // sockets play a server that takes both connections and never answers.
    testing::ListeningPorts silent;
    ASSERT_TRUE(silent.bound());
    Connection connection;
    ConnectOptions plain;
    plain.plain_join = true;
    const Error opened = connection.open("127.0.0.1", silent.port(), plain);
    ASSERT_FALSE(opened) << opened.message;
    const testing::net::UniqueFd requests = silent.accept(0);
    const testing::net::UniqueFd notifications = silent.accept(1);
    ASSERT_TRUE(requests && notifications);
#else
    Connection connection;
    open_registered(connection, "127.0.0.2");
    // A stopped host cannot answer, whatever the timeout; waitpid reports
    // the stop once every thread of the host has stopped.
    host_->process().signal(SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(host_->process().pid(), &status, WUNTRACED), host_->process().pid());
    ASSERT_TRUE(WIFSTOPPED(status));
#endif
    Reply reply;
    Error error = connection.get("ping", reply, milliseconds(200));
    EXPECT_EQ(error.kind, ErrorKind::kTimeout);
    EXPECT_EQ(error.message,
              "no reply within 200 ms; the connection is closed, since a late reply could not be "
              "told from the next one");
    EXPECT_FALSE(connection.is_open());
    EXPECT_EQ(connection.get("ping", reply).kind, ErrorKind::kClosed);
    Notification notification;
    EXPECT_EQ(connection.next_notification(notification, kLong).kind, ErrorKind::kClosed);

#ifndef _WIN32
    host_->process().signal(SIGCONT);
#endif
    Connection again;
    open_registered(again, "127.0.0.3");
}

TEST_F(ClientConnection, TheServerClosingTheConnectionIsTold) {
    Connection dropped;
    open_registered(dropped, "127.0.0.2");
    Connection watcher;
    open_registered(watcher, "127.0.0.3");
    Error ended;
    std::mutex mutex;
    std::condition_variable changed;
    bool end_called = false;
    ASSERT_FALSE(dropped.on_notification([](const Notification &) {},
                                         [&](const Error &error) {
                                             std::lock_guard<std::mutex> lock(mutex);
                                             ended = error;
                                             end_called = true;
                                             changed.notify_all();
                                         }));
    // Three failed requests in a row: the server drops the client.
    Reply reply;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dropped.get("nothing", reply).kind, ErrorKind::kErrorReply) << i;
    const Error error = dropped.get("ping", reply);
    EXPECT_EQ(error.kind, ErrorKind::kClosed);
    EXPECT_EQ(error.message, "the server closed the connection");
    EXPECT_FALSE(dropped.is_open());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kLong, [&] { return end_called; }));
        EXPECT_EQ(ended.kind, ErrorKind::kClosed);
        EXPECT_EQ(ended.message, "the server closed the connection");
    }

    // The host tells the other client that the dropped one (id 0) left.
    Notification notification;
    ASSERT_FALSE(watcher.next_notification(notification, kLong));
    EXPECT_EQ(notification.method + " " + notification.resource + " " + notification.text,
              "POST left {\"id\": 0}");

    // The host going away ends the other client the same way.
    host_->process().signal(SIGTERM);
    ASSERT_EQ(host_->process().wait(kLong), 0);
    EXPECT_EQ(watcher.next_notification(notification, kLong).kind, ErrorKind::kClosed);
    EXPECT_EQ(watcher.get("ping", reply).kind, ErrorKind::kClosed);
}

TEST_F(ClientConnection, CloseWakesBlockedCallsOnOtherThreads) {
    Connection taker;
    open_registered(taker, "127.0.0.2");
    Error taken;
    std::thread waiting([&] {
        Notification notification;
        taken = taker.next_notification(notification, milliseconds(-1));
    });
    Connection handled;
    open_registered(handled, "127.0.0.3");
    std::promise<Error> end;
    ASSERT_FALSE(handled.on_notification([](const Notification &) {},
                                         [&](const Error &error) { end.set_value(error); }));
    // The notification reader is blocked, or about to block: either way
    // close() must end it.
    taker.close();
    waiting.join();
    // Closed while it waited, or before it began to.
    EXPECT_EQ(taken.kind, ErrorKind::kClosed) << taken.message;
    handled.close();
    auto ended = end.get_future();
    ASSERT_EQ(ended.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(ended.get().kind, ErrorKind::kClosed);
    Reply reply;
    EXPECT_EQ(handled.get("ping", reply).kind, ErrorKind::kClosed);
    // Closed connections open again.
    open_registered(taker, "127.0.0.4");
}

// A Python client that registers, says "ready" and prints the first three
// notifications it takes, one line each.
constexpr char kPythonListener[] = R"(
import sys
sys.path.insert(0, sys.argv[1])
import crateclashers_client as cc
with cc.Connection("127.0.0.1", int(sys.argv[2]), local_address="127.0.0.4") as game:
    game.get("ping", 20)
    print("ready", flush=True)
    for count, note in enumerate(game.notifications(), 1):
        print(note.method, note.resource, note.value["id"], repr(note.value["text"]), flush=True)
        if count == 3:
            break
)";

TEST_F(ClientConnection, NotificationsReachTwoClientsAndAPythonClientInOrder) {
    if (std::string(CRATECLASHERS_PYTHON).empty())
        GTEST_SKIP() << "no Python interpreter was found by the build";
    testing::TempDir files;
    testing::Process python(CRATECLASHERS_PYTHON,
                            {"-c", kPythonListener, CRATECLASHERS_PYTHON_CLIENT,
                             std::to_string(host_->port())},
                            files.path(), files.path() + "/out", files.path() + "/err");
    const auto python_out = [&] { return testing::read_file(files.path() + "/out"); };
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (python_out() != "ready\n" && python.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(python_out(), "ready\n") << testing::read_file(files.path() + "/err");

    // Declared before the connections, so that they outlive the handler.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Notification> handled;
    Connection sender;
    open_registered(sender, "127.0.0.2");
    Connection taker;
    open_registered(taker, "127.0.0.3");
    ASSERT_FALSE(sender.on_notification([&](const Notification &notification) {
        // Only the says: the host also tells who left.
        if (notification.resource != "say")
            return;
        std::lock_guard<std::mutex> lock(mutex);
        handled.push_back(notification);
        changed.notify_all();
    }));
    const std::vector<std::string> texts = {"one", "two, with: punctuation", "three \\ tab\t"};
    for (const auto &text : texts) {
        Object say;
        ASSERT_TRUE(say.add_string("text", text));
        Reply reply;
        const Error error = sender.post("say", say, reply);
        ASSERT_FALSE(error) << error.message;
        EXPECT_EQ(reply.text, kPingReply);
    }
    std::vector<Notification> taken;
    for (size_t i = 0; i < texts.size(); ++i) {
        Notification notification;
        const Error error = taker.next_notification(notification, kLong);
        ASSERT_FALSE(error) << error.message;
        taken.push_back(notification);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kLong, [&] { return handled.size() == texts.size(); }));
    }
    const std::string id = handled[0].value.find("id")->text;
    for (const auto *received : {&handled, &taken}) {
        for (size_t i = 0; i < texts.size(); ++i) {
            const Notification &n = (*received)[i];
            EXPECT_EQ(n.method, "POST");
            EXPECT_EQ(n.resource, "say");
            ASSERT_TRUE(n.parsed) << n.text;
            EXPECT_EQ(n.value.find("text")->text, texts[i]);
            EXPECT_EQ(n.value.find("id")->text, id);
        }
    }
    // The Python client (id 0) leaves after its three: the taker is told,
    // and nothing more is queued for it.
    ASSERT_EQ(python.wait(kLong), 0) << testing::read_file(files.path() + "/err");
    Notification left;
    ASSERT_FALSE(taker.next_notification(left, kLong));
    EXPECT_EQ(left.method + " " + left.resource + " " + left.text, "POST left {\"id\": 0}");
    Notification extra;
    EXPECT_EQ(taker.next_notification(extra, milliseconds(0)).kind, ErrorKind::kTimeout);

    EXPECT_EQ(python_out(), "ready\nPOST say " + id + " 'one'\nPOST say " + id +
                                " 'two, with: punctuation'\nPOST say " + id +
                                " 'three \\\\ tab\\t'\n");
}

// Requests of several threads on one connection each get their own reply.
TEST_F(ClientConnection, ManyThreadsShareOneConnection) {
    Connection shared;
    open_registered(shared, "127.0.0.2");
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::vector<std::string> problems(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds && problems[t].empty(); ++round) {
                Reply reply;
                Error error;
                std::string expected;
                switch ((t + round) % 3) {
                    case 0:
                        error = shared.get("ping", reply, kLong);
                        expected = kPingReply;
                        break;
                    case 1:
                        error = shared.get("maps", reply, kLong);
                        expected = "{\"count\": 2, \"maps\": [\"canyon\", \"arena\"]}";
                        break;
                    default: {
                        Object map;
                        map.add_string("name", round % 2 ? "arena" : "canyon");
                        error = shared.post("map", map, reply, kLong);
                        expected = round % 2 ? "{\"name\": \"arena\", \"content\": \"#1..2#\\n\"}"
                                             : "{\"name\": \"canyon\", \"content\": \"#..#\\n\"}";
                    }
                }
                if (error)
                    problems[t] = error.message;
                else if (reply.text != expected)
                    problems[t] = "got " + reply.text + " for " + expected;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(problems[t], "") << "thread " << t;
}

// Two hosts on one machine and a server that tells no details (the
// responder alone, without a TCP server): each found once, the hosts told
// apart by their details, read back exactly however the name is written.
TEST_F(ClientConnection, DiscoveryFindsTwoHosts) {
    const std::string name = "caf\xc3\xa9 \"quoted\" \\ \x01";
    testing::RunningHost second(testing::host_program(), dir_.path() + "/map",
                                {"--name", name, "--max-players", "3"});
    ASSERT_TRUE(second.started()) << second.err();
    testing::RunningServer plain;
    const int plain_port = plain.start_udp();
    ASSERT_GT(plain_port, 0);
    client::DiscoverOptions options;
    options.targets = {{"127.0.0.1", host_->discovery_port()},
                       {"127.0.0.1", second.discovery_port()},
                       {"127.0.0.1", testing::free_udp_port()},
                       {"127.0.0.1", plain_port}};
    options.count = 3;
    options.timeout = kLong;
    const auto start = std::chrono::steady_clock::now();
    std::vector<client::FoundServer> servers;
    const Error error = client::discover(options, servers);
    ASSERT_FALSE(error) << error.message;
    // The count ends the gathering, not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);
    ASSERT_EQ(servers.size(), 3u);
    std::sort(servers.begin(), servers.end(),
              [](const auto &a, const auto &b) { return a.discovery_port < b.discovery_port; });
    for (const auto &server : servers) {
        SCOPED_TRACE(server.discovery_port);
        EXPECT_EQ(server.address, "127.0.0.1");
        if (server.discovery_port == plain_port) {
            EXPECT_FALSE(server.detailed);
            EXPECT_EQ(server.port, 0);
            EXPECT_EQ(server.name, "");
            continue;
        }
        const bool first = server.discovery_port == host_->discovery_port();
        ASSERT_TRUE(first || server.discovery_port == second.discovery_port());
        EXPECT_TRUE(server.detailed);
        EXPECT_EQ(server.port, first ? host_->port() : second.port());
        EXPECT_EQ(server.name, first ? "crateclashers" : name);
        EXPECT_EQ(server.max_players, first ? kDefaultClientsTotal : 3);
        EXPECT_EQ(server.version, kProtocolVersion);
        EXPECT_TRUE(server.extras.empty());
    }

    // Without the details probe every server is a plain one.
    options.details = false;
    options.targets.resize(2);
    options.count = 2;
    servers.clear();
    ASSERT_FALSE(client::discover(options, servers));
    ASSERT_EQ(servers.size(), 2u);
    for (const auto &server : servers)
        EXPECT_FALSE(server.detailed) << server.name;

    // Nobody on the port: success with no server once the timeout passed.
    options.targets = {{"127.0.0.1", testing::free_udp_port()}};
    options.count = 0;
    options.timeout = milliseconds(100);
    servers.clear();
    EXPECT_FALSE(client::discover(options, servers));
    EXPECT_TRUE(servers.empty());
}

// A notification whose body line is late is not torn: the call that times
// out leaves it whole for the next one.
TEST(ClientNotification, ALateBodyLineTimesOutAndTheNextCallTakesItWhole) {
    testing::ListeningPorts server;
    ASSERT_TRUE(server.bound());
    Connection connection;
    // The test's sockets play a server that knows no join line.
    ConnectOptions plain;
    plain.plain_join = true;
    const Error opened = connection.open("127.0.0.1", server.port(), plain);
    ASSERT_FALSE(opened) << opened.message;
    testing::net::UniqueFd notify = server.accept(1);
    ASSERT_TRUE(notify);

    const auto send_text = [&](const std::string &text) {
        return testing::net::send_all(notify.get(), text);
    };
    ASSERT_TRUE(send_text("POST say\n"));
    Notification notification;
    EXPECT_EQ(connection.next_notification(notification, milliseconds(100)).kind,
              ErrorKind::kTimeout);
    ASSERT_TRUE(send_text("{\"id\": 0, \"text\": \"late\"}\nPOST say\n{}\n"));
    for (const char *text : {"{\"id\": 0, \"text\": \"late\"}", "{}"}) {
        const Error error = connection.next_notification(notification, kLong);
        ASSERT_FALSE(error) << error.message;
        EXPECT_EQ(notification.method, "POST");
        EXPECT_EQ(notification.resource, "say");
        EXPECT_EQ(notification.text, text);
    }
}

TEST(ClientConnectionErrors, OpeningFailuresSayWhat) {
    const int port = testing::free_tcp_port_pair();
    struct Case {
        std::string host;
        int port;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"127.0.0.1", port, ErrorKind::kConnect,
         "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
        {"127.0.0.1", 65535, ErrorKind::kRefused,
         "port 65535 is not from 1 to 65534 (P + 1 is used too)"},
    };
    for (const auto &c : cases) {
        Connection connection;
        const Error error = connection.open(c.host, c.port);
        EXPECT_EQ(error.kind, c.kind) << c.host << ":" << c.port;
        EXPECT_EQ(error.message, c.message);
        EXPECT_FALSE(connection.is_open());
        Reply reply;
        EXPECT_EQ(connection.get("ping", reply).kind, ErrorKind::kClosed);
    }

    // The request connection opens, the notification connection does not:
    // the first is closed again, and the listener sees it end.
    const testing::ListeningPorts requests_only(false);
    ASSERT_TRUE(requests_only.bound());
    Connection half;
    ConnectOptions plain;
    plain.plain_join = true;
    const Error error = half.open("127.0.0.1", requests_only.port(), plain);
    EXPECT_EQ(error.kind, ErrorKind::kConnect);
    EXPECT_EQ(error.message, "cannot connect to 127.0.0.1:" +
                                 std::to_string(requests_only.port() + 1) + ": Connection refused");
    EXPECT_FALSE(half.is_open());
    testing::net::UniqueFd accepted = requests_only.accept(0);
    ASSERT_TRUE(accepted);
    // An empty reception is the end of the stream; none at all, a timeout.
    EXPECT_EQ(testing::net::recv_within(accepted.get(), 20000), std::optional<std::string>(""));
}

}  // namespace
}  // namespace crateclashers
