// End-to-end tests of crateclashers-host: the real program on free ports of
// 127.0.0.1 with a temporary map directory, driven by crateclashers-client.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

using testing::milliseconds;
using testing::occurrences;
using testing::read_file;
using testing::run_client;
using testing::RunningHost;
using testing::TempDir;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";
const std::string kErrorReply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

using Clock = std::chrono::steady_clock;
using testing::GameClient;

// Waits for text to appear in what output() gives, for a generous while.
template <typename Output>
bool output_shows(Output output, const std::string &text) {
    const auto deadline = Clock::now() + milliseconds(20000);
    while (output().find(text) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The id in the join line "client N joined from <address>:<port>" that out
// shows, once it does; port -1 takes any port. -1 when no such line comes.
template <typename Output>
int joined_id(Output output, const std::string &address, int port = -1) {
    const std::string dotted = std::regex_replace(address, std::regex("\\."), "\\.");
    const std::regex line("(^|\n)client ([0-9]+) joined from " + dotted + ":" +
                          (port < 0 ? std::string("[0-9]+") : std::to_string(port)) + "\n");
    const auto deadline = Clock::now() + milliseconds(20000);
    for (;;) {
        const std::string out = output();
        std::smatch match;
        if (std::regex_search(out, match, line))
            return std::stoi(match[2]);
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Connects client from source, a loopback address of its own (the server
// pairs a client's two connections by their address), and gives the id of
// the join line that out shows for it; -1 when it cannot connect or the line
// never comes.
template <typename Output>
int join(Output output, GameClient &client, int port, const char *source) {
    if (client.connect(port, false, false, source) < 0)
        return -1;
    return joined_id(output, source, testing::net::local_port(client.fd(GameClient::kRequest)));
}

// A map directory with names that a client can read back and names that it
// cannot (quote, backslash, control character, invalid UTF-8), a hidden file,
// a subdirectory, a link to a file outside, and a secret beside the directory.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("secret", "outside the map directory\n");
        dir_.write("map/arena", kArena);
        dir_.write("map/with space", "x");
        dir_.write("map/for\xc3\xaat", "utf-8 name");
        dir_.write("map/bad\"quote", "q");
        dir_.write("map/back\\slash", "b");
        dir_.write("map/tab\tname", "t");
        dir_.write("map/latin\xe9", "not utf-8");
        dir_.write("map/.hidden", "h");
        dir_.mkdir("map/sub");
#ifndef _WIN32
        // Windows (Wine at least) makes no symbolic link: "link" is then
        // only an unknown name.
        std::filesystem::create_symlink("../secret", maps() + "/link");
#endif
    }

    std::string maps() const { return dir_.path() + "/map"; }

    std::vector<std::string> at(const RunningHost &host, std::vector<std::string> args) const {
        args.push_back("--port");
        args.push_back(std::to_string(host.port()));
        return args;
    }

    // What the host has printed so far, read afresh at each call.
    static auto output(const RunningHost &host) {
        return [&host] { return host.out(); };
    }

    static constexpr const char *kArena = "say \"hi\"\nline\\two\tend\x01\r\n";
    TempDir dir_;
};

TEST_F(HostTest, PingAndTheMapListing) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    EXPECT_EQ(host.out().substr(0, host.out().find('\n')),
              "crateclashers-host: requests on TCP port " + std::to_string(host.port()) +
                  ", notifications on TCP port " + std::to_string(host.port() + 1) +
                  ", discovery on UDP port " + std::to_string(host.discovery_port()) +
                  ", maps from " + maps());

    auto ping = run_client(at(host, {"get", "ping"}));
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, kOk);

    // Descending byte order as file_list gives it; only names that are valid
    // JSON strings unchanged, and only regular, non-hidden files.
    auto maps_reply = run_client(at(host, {"get", "maps"}));
    EXPECT_EQ(maps_reply.status, 0) << maps_reply.err;
    EXPECT_EQ(maps_reply.out,
              "{\"count\": 3, \"maps\": [\"with space\", \"for\xc3\xaat\", \"arena\"]}\n");
}

// --quiet: requests, a failed one included, and departures write no
// progress line; the host's own lines and the diagnostics stay.
TEST_F(HostTest, QuietHostWritesNoProgressLines) {
    RunningHost host(testing::host_program(), maps(), {"--quiet"});
    ASSERT_TRUE(host.started()) << host.err();
    GameClient player;
    const int id = join(output(host), player, host.port(), "127.0.0.2");
    ASSERT_GE(id, 0) << host.out();
    ASSERT_TRUE(player.send("GET ping"));
    EXPECT_EQ(player.read_line(GameClient::kRequest), kOk);
    ASSERT_TRUE(player.send("GET nothing"));
    EXPECT_EQ(player.read_line(GameClient::kRequest), kErrorReply);
    player.close();
    // Queued behind whatever progress line the departure would have written.
    ASSERT_TRUE(output_shows(output(host), "client " + std::to_string(id) + " left")) << host.out();
    EXPECT_EQ(host.out().find("Attente client"), std::string::npos) << host.out();
    EXPECT_EQ(host.out().find("Erreur client"), std::string::npos) << host.out();
    EXPECT_NE(host.err().find("ligne 265"), std::string::npos) << host.err();
}

TEST_F(HostTest, MapContentIsAnEscapedJsonString) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    auto reply = run_client(at(host, {"post", "map", "{\"name\": \"arena\"}"}));
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out,
              "{\"name\": \"arena\", \"content\": "
              "\"say \\\"hi\\\"\\nline\\\\two\\tend\\u0001\\r\\n\"}\n");
}

// A server browser's probe: the host's name and maximum, the players now and
// the map chosen last; the plain probe keeps its announcement.
TEST_F(HostTest, DiscoveryDetailsNameTheServerAndItsMap) {
    RunningHost host(testing::host_program(), maps(),
                     {"--name", "Friday \"night\"", "--max-players", "8"});
    ASSERT_TRUE(host.started()) << host.err();
    testing::Prober prober;
    std::string probe(kDetailsProbe, kDetailsProbeLength);
    probe.resize(kDetailsProbeSize, '\0');
    // The command-line client that chose a map counts as a player until the
    // host has seen it leave: the answer is asked again until it settles.
    const auto details = [&](const std::string &expected) {
        std::string answer;
        const auto deadline = Clock::now() + milliseconds(20000);
        do {
            answer.clear();
            EXPECT_TRUE(prober.send(host.discovery_port(), probe));
            EXPECT_TRUE(prober.receive(answer, 20000));
            if (answer != expected)
                std::this_thread::sleep_for(milliseconds(20));
        } while (answer != expected && Clock::now() < deadline);
        return answer;
    };
    const std::string head = "{\"port\": " + std::to_string(host.port()) +
                             ", \"name\": \"Friday \\\"night\\\"\", \"players\": ";
    const std::string nobody = head + "0, \"max_players\": 8, \"version\": 2}";
    EXPECT_EQ(details(nobody), nobody);

    GameClient player;
    ASSERT_GE(join(output(host), player, host.port(), "127.0.0.2"), 0) << host.out();
    auto chosen = run_client(at(host, {"post", "map", "{\"name\": \"with space\"}"}));
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    const std::string first = head + "1, \"max_players\": 8, \"version\": 2, \"map\": \"with space\"}";
    EXPECT_EQ(details(first), first);
    // A refused map chooses nothing; a later one replaces the first.
    EXPECT_EQ(run_client(at(host, {"post", "map", "{\"name\": \"secret\"}"})).status, 1);
    EXPECT_EQ(run_client(at(host, {"post", "map", "{\"name\": \"arena\"}"})).status, 0);
    const std::string replaced = head + "1, \"max_players\": 8, \"version\": 2, \"map\": \"arena\"}";
    EXPECT_EQ(details(replaced), replaced);

    std::string answer;
    ASSERT_TRUE(prober.send(host.discovery_port(), std::string(kProbe, kProbeLength)));
    ASSERT_TRUE(prober.receive(answer, 20000));
    EXPECT_EQ(answer, std::string(kAnnouncement, kAnnouncementLength));
}

TEST_F(HostTest, MapNamesOutsideTheListingGetTheErrorReply) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    const std::vector<std::string> requests = {
        "{\"name\": \"../secret\"}",
        "{\"name\": \"/etc/passwd\"}",
        "{\"name\": \"unknown\"}",
        "{\"name\": \"\"}",
        "{\"name\": \"link\"}",
        "{\"name\": \"sub\"}",
        "{\"name\": \".hidden\"}",
        "{\"name\": \"map/arena\"}",
        "{\"name\": \"./arena\"}",
        "{\"name\": \"back\\slash\"}",
        "{\"name\": \"tab\tname\"}",
        "{\"names\": \"arena\"}",
        "{\"name\": 5}",
        "{}",
        "not json {\"name\": null}",
    };
    for (const auto &request : requests) {
        auto reply = run_client(at(host, {"post", "map", request}));
        EXPECT_EQ(reply.status, 1) << request << "\n" << reply.err;
        EXPECT_EQ(reply.out, kErrorReply) << request;
    }
    // The server still serves after the failed requests.
    auto reply = run_client(at(host, {"post", "map", "{\"name\": \"with space\"}"}));
    EXPECT_EQ(reply.out, "{\"name\": \"with space\", \"content\": \"x\"}\n");
}

TEST_F(HostTest, UnknownResourcesAndMethodsGetTheErrorReply) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    const std::vector<std::vector<std::string>> requests = {{"get", "nothing"},
                                                            {"get", "say"},
                                                            {"post", "ping", "{}"},
                                                            {"post", "say", "{}"},
                                                            {"post", "say", "{\"text\": 3}"}};
    for (const auto &request : requests) {
        auto reply = run_client(at(host, request));
        EXPECT_EQ(reply.status, 1) << request[1];
        EXPECT_EQ(reply.out, kErrorReply) << request[1];
    }
}

// GET clients answers the ids registered now, in order, the asker's
// included: the ids of clients that left stay taken but are not listed.
TEST_F(HostTest, ClientsAnswersTheIdsConnectedNow) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    GameClient watcher, first, second, third;
    ASSERT_EQ(join(output(host), watcher, host.port(), "127.0.0.2"), 0) << host.out();
    ASSERT_EQ(join(output(host), first, host.port(), "127.0.0.3"), 1) << host.out();
    ASSERT_EQ(join(output(host), second, host.port(), "127.0.0.4"), 2) << host.out();
    const auto clients = [&] {
        return watcher.send("GET clients\n") ? watcher.read_line(GameClient::kRequest) : "";
    };
    EXPECT_EQ(clients(), "{\"count\": 3, \"ids\": [0, 1, 2]}\n");

    first.close();
    ASSERT_TRUE(output_shows(output(host), "client 1 left")) << host.out();
    EXPECT_EQ(clients(), "{\"count\": 2, \"ids\": [0, 2]}\n");
    ASSERT_EQ(join(output(host), third, host.port(), "127.0.0.3"), 3) << host.out();
    EXPECT_EQ(clients(), "{\"count\": 3, \"ids\": [0, 2, 3]}\n");
}

// After waves of joins and departures, GET clients lists exactly the clients
// still there: the ids handed out far outnumber them, and the gaps that the
// departures leave fall everywhere in the list, its first and last id too.
TEST_F(HostTest, ClientsListsTheLiveOnesAfterManyJoinsAndDepartures) {
    RunningHost host(testing::host_program(), maps(), {"--max-clients-per-address", "1000"});
    ASSERT_TRUE(host.started()) << host.err();
    std::vector<std::unique_ptr<GameClient>> clients;
    std::vector<int> live;
    // A client that joins alone takes the next id; its first reply says it
    // is registered.
    const auto join_one = [&] {
        auto client = std::make_unique<GameClient>();
        if (client->connect(host.port(), false, false, "127.0.0.2") < 0 ||
            !client->send("GET ping\n") || client->read_line(GameClient::kRequest) != kOk)
            return false;
        live.push_back(static_cast<int>(clients.size()));
        clients.push_back(std::move(client));
        return true;
    };
    // Closes the live clients whose id leave picks, then waits for each
    // one's leave line.
    const auto depart = [&](auto leave) {
        std::vector<int> gone;
        for (const int id : live) {
            if (leave(id)) {
                clients[static_cast<size_t>(id)]->close();
                gone.push_back(id);
            }
        }
        std::erase_if(live, leave);
        for (const int id : gone) {
            if (!output_shows(output(host), "client " + std::to_string(id) + " left ("))
                return false;
        }
        return true;
    };
    // The answer to GET clients from the first live client, and the one the
    // list of live clients expects.
    const auto asked = [&] {
        GameClient &asker = *clients[static_cast<size_t>(live.front())];
        return asker.send("GET clients\n") ? asker.read_line(GameClient::kRequest) : "";
    };
    const auto expected = [&] {
        std::string ids;
        for (const int id : live)
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        return "{\"count\": " + std::to_string(live.size()) + ", \"ids\": [" + ids + "]}\n";
    };

    const struct {
        int joins;
        bool (*leave)(int id);
    } waves[] = {
        {150, [](int id) { return id % 3 != 1; }},               // the first id leaves
        {150, [](int id) { return id % 7 == 2 || id >= 290; }},  // the last ids leave
        {100, [](int id) { return id % 2 == 0 && id < 350; }},
        {50, [](int id) { return id < 400; }},  // only the last wave stays
    };
    for (const auto &wave : waves) {
        for (int i = 0; i < wave.joins; ++i)
            ASSERT_TRUE(join_one()) << "join " << clients.size() << "\n" << host.out();
        EXPECT_EQ(asked(), expected()) << "after " << clients.size() << " joins";
        ASSERT_TRUE(depart(wave.leave)) << host.out();
        ASSERT_FALSE(live.empty());
        EXPECT_EQ(asked(), expected()) << "after the departures at " << clients.size();
    }
}

// The host's standard output is a pipe that nobody reads: its progress
// lines fill the pipe, then the queue, then are dropped, and every request is
// still served; once the pipe is read, one line tells how many were dropped.
TEST_F(HostTest, UnreadStandardOutputHoldsNobodyUp) {
    TempDir files;
    // Held open, and read only at the start and at the end.
    testing::Pipe pipe;
    const int port = testing::free_tcp_port_pair();
    const int discovery = testing::free_udp_port();
    testing::Process host(testing::host_program(),
                          {"--port", std::to_string(port), "--discovery-port",
                           std::to_string(discovery), "--maps", maps()},
                          files.path(), pipe, files.path() + "/err");
    std::string out;
    const auto read_until = [&](const std::string &needle, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (out.find(needle) == std::string::npos && Clock::now() < deadline)
            pipe.read(out, milliseconds(100));
        return out.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(read_until("crateclashers-host: requests on TCP port", milliseconds(15000)))
        << read_file(files.path() + "/err");
    testing::GameClient client;
    ASSERT_EQ(client.connect(port, false, false), 0);
    // Each request writes a progress line, and the sample handler of every
    // other one a line of its own: far more than the pipe and the queue hold.
    int served = 0;
    for (int i = 0; i < 8000; ++i) {
        if (!client.send(i % 2 == 0 ? "GET ping\n" : "POST test\n{\"key\": \"value\"}") ||
            client.read_line(testing::GameClient::kRequest, 20000) != kOk)
            break;
        ++served;
    }
    EXPECT_EQ(served, 8000);
    EXPECT_TRUE(read_until(" lignes de progression perdues\n", milliseconds(30000)))
        << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    client.close();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(milliseconds(20000)), 0);
}

TEST_F(HostTest, SampleTestHandlerReplies) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    auto reply = run_client(at(host, {"post", "test", "{\"key\": \"walrus\"}"}));
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, kOk);
    // The handler's line is queued like the progress lines: it may follow the reply.
    EXPECT_TRUE(output_shows(output(host), " - walrus\n")) << host.out();
    EXPECT_TRUE(std::regex_search(host.out(), std::regex("Handler : [0-9]+ - walrus\n")))
        << host.out();
}

// SIGTERM and SIGINT stop the server, whose clients leave with the stop, and
// end the host with status 0; with a log, its end banner is written first
// (into the caller's path, or err-<time>.log of the working directory).
TEST_F(HostTest, StopSignalsEndTheHostAndItsLog) {
    struct Case {
        int sig;
        std::vector<std::string> log_options;
    };
    const std::string log_path = dir_.path() + "/host.log";
    const std::vector<Case> cases = {
        {SIGTERM, {"--log", log_path}}, {SIGINT, {"--log"}}, {SIGTERM, {}}, {SIGINT, {}}};
    for (const auto &c : cases) {
        const std::string label = "signal " + std::to_string(c.sig) + " with " +
                                  std::to_string(c.log_options.size()) + " log words";
        std::filesystem::remove(log_path);
        RunningHost host(testing::host_program(), maps(), c.log_options);
        ASSERT_TRUE(host.started()) << label << host.err();
        // The only client: no other leaves and tells it so.
        GameClient player;
        const int player_id = join(output(host), player, host.port(), "127.0.0.2");
        ASSERT_GE(player_id, 0) << label << "\n" << host.out();
        ASSERT_TRUE(player.send("GET ping\n")) << label;
        EXPECT_EQ(player.read_line(GameClient::kRequest), kOk) << label;
        host.process().signal(c.sig);
        EXPECT_EQ(host.process().wait(milliseconds(20000)), 0) << label;
        // The stop closed both of its connections, told it nothing, and it
        // left with the stop.
        EXPECT_EQ(player.read_line(GameClient::kNotify), "") << label;
        EXPECT_TRUE(player.wait_closed(GameClient::kNotify)) << label;
        EXPECT_TRUE(player.wait_closed(GameClient::kRequest)) << label;
        EXPECT_EQ(occurrences(host.out(),
                              "client " + std::to_string(player_id) + " left (server stopped)\n"),
                  1u)
            << label << "\n"
            << host.out();

        std::string log;
        if (c.log_options.size() == 2) {
            log = read_file(log_path);
        } else if (c.log_options.size() == 1) {
            for (const auto &entry : std::filesystem::directory_iterator(host.cwd())) {
                if (entry.path().filename().string().starts_with("err-"))
                    log = read_file(entry.path().string());
            }
        }
        if (c.log_options.empty()) {
            EXPECT_EQ(host.err().find("-----"), std::string::npos) << label;
            continue;
        }
        const std::string pid = std::to_string(host.process().pid());
        EXPECT_TRUE(std::regex_search(
            log, std::regex("^----- Log processus " + pid + " \\(timestamp : [0-9]+\\) -----\n")))
            << label << "\n"
            << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("----- Fin log processus " + pid +
                                                      " \\(temps en seconde : [0-9]+\\) -----\n$")))
            << label << "\n"
            << log;
    }
}

TEST_F(HostTest, BadOptionsGiveOneLineAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port"},
        {"--port", "abc"},
        {"--port", "0"},
        {"--port", "65535"},
        {"--port", "-1"},
        {"--port", "12x"},
        {"--port=99999"},
        {"--discovery-port", "65536"},
        {"--discovery-port"},
        {"--maps"},
        {"--maps", dir_.path() + "/missing"},
        {"--maps", dir_.path() + "/secret"},
        {"--log="},
        {"--max-map-bytes"},
        {"--max-map-bytes", "-1"},
        {"--max-map-bytes", "1k"},
        {"--max-map-bytes", "+5"},
        {"--max-map-bytes", "99999999999999999999999"},
        {"--max-map-bytes="},
        {"--name"},
        {"--name="},
        {"--max-players", "0"},
        {"--max-players", "8x"},
        {"--max-players"},
        {"--bogus"},
        {"extra"},
    };
    for (const auto &args : cases) {
        auto result = testing::run_program(testing::host_program(), args);
        const std::string label = args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(result.status, 2) << label;
        EXPECT_EQ(result.out, "") << label;
        EXPECT_TRUE(result.err.starts_with("crateclashers-host: ")) << label << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << label;
    }
    auto help = testing::run_program(testing::host_program(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: crateclashers-host [--port P]")) << help.out;
    EXPECT_NE(help.out.find("--max-map-bytes N"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("(default 1048576)"), std::string::npos) << help.out;
}

// A socket that holds a port on 127.0.0.1 (listening, for TCP); the host
// binds all interfaces, so it cannot take the port. Empty when the port
// could not be held.
testing::net::UniqueSocket hold_port(int type, int port) {
    auto socket = testing::net::bind_loopback(type, port);
    if (socket && type == testing::net::kStream && !testing::net::listen_socket(socket.get(), 1))
        socket.reset();
    return socket;
}

// The library's diagnostic goes to the standard error stream, which is the
// log file with --log; the host's own line naming the port reaches the
// terminal either way.
TEST_F(HostTest, TakenPortsEndTheHostWithStatusOne) {
    struct Case {
        int type;
        bool discovery;
        bool log;
        const char *diagnostic;
    };
    const Case cases[] = {
        {testing::net::kStream, false, false, "Impossible de bind les serveurs TCP"},
        {testing::net::kDatagram, true, false, "Impossible de bind le serveur UDP"},
        {testing::net::kStream, false, true, "Impossible de bind les serveurs TCP"},
        {testing::net::kDatagram, true, true, "Impossible de bind le serveur UDP"},
    };
    const std::string log_path = dir_.path() + "/taken.log";
    for (const auto &c : cases) {
        const std::string label = std::string(c.diagnostic) + (c.log ? " with --log" : "");
        std::filesystem::remove(log_path);
        // Ports found free may be taken by a parallel test before they are
        // held here: picked again then.
        int port = 0;
        int discovery = 0;
        testing::net::UniqueSocket holder;
        for (int attempt = 0; attempt < 20 && !holder; ++attempt) {
            port = testing::free_tcp_port_pair();
            discovery = testing::free_udp_port();
            holder = hold_port(c.type, c.discovery ? discovery : port + 1);
        }
        ASSERT_TRUE(holder);
        std::vector<std::string> args = {"--port",           std::to_string(port),
                                         "--discovery-port", std::to_string(discovery),
                                         "--maps",           maps()};
        if (c.log) {
            args.push_back("--log");
            args.push_back(log_path);
        }
        auto result = testing::run_program(testing::host_program(), args);
        EXPECT_EQ(result.status, 1) << label;
        EXPECT_EQ(result.out.find("crateclashers-host: requests"), std::string::npos) << label;

        const std::string named = c.discovery
                                      ? "UDP port " + std::to_string(discovery) + " (discovery)"
                                      : "TCP ports " + std::to_string(port) + " (requests) and " +
                                            std::to_string(port + 1) + " (notifications)";
        const std::string line = "crateclashers-host: cannot listen on " + named +
                                 (c.log ? " (details in " + log_path + ")" : "") + "\n";
        EXPECT_NE(result.err.find(line), std::string::npos) << label << "\n" << result.err;
        const std::string log = c.log ? read_file(log_path) : result.err;
        EXPECT_NE(log.find(c.diagnostic), std::string::npos) << label << "\n" << log;
        if (c.log) {
            EXPECT_EQ(result.err, line) << label;
            EXPECT_EQ(log.find("cannot listen"), std::string::npos) << label;
            EXPECT_TRUE(std::regex_search(
                log, std::regex("----- Fin log processus [0-9]+ \\(temps en seconde : [0-9]+\\) "
                                "-----\n$")))
                << label << "\n"
                << log;
        }
    }
}

// The high-water mark of the resident memory of process pid, in kB (Linux:
// VmHWM; Windows: the peak working set), or -1.
long peak_resident_kb(int pid) {
#ifdef _WIN32
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return -1;
    PROCESS_MEMORY_COUNTERS counters{};
    const BOOL known = K32GetProcessMemoryInfo(process, &counters, sizeof counters);
    CloseHandle(process);
    return known ? static_cast<long>(counters.PeakWorkingSetSize / 1024) : -1;
#else
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
#endif
}

// A map is sent up to the bound, at the bound included; one byte more gets
// the error reply, with a line for the host's operator.
TEST_F(HostTest, MapsAboveTheBoundGetTheErrorReply) {
    struct Case {
        std::vector<std::string> options;
        size_t size;
        bool sent;
    };
    const size_t mib = 1024 * 1024;
    const std::vector<Case> cases = {
        {{"--max-map-bytes", "16"}, 15, true},
        {{"--max-map-bytes", "16"}, 16, true},
        {{"--max-map-bytes", "16"}, 17, false},
        {{"--max-map-bytes=0"}, 0, true},
        {{"--max-map-bytes=0"}, 1, false},
        {{}, mib, true},
        {{}, mib + 1, false},
    };
    for (const auto &c : cases) {
        const std::string label =
            (c.options.empty() ? "default" : c.options[0]) + " size " + std::to_string(c.size);
        const std::string content(c.size, 'm');
        dir_.write("map/sized", content);
        RunningHost host(testing::host_program(), maps(), c.options);
        ASSERT_TRUE(host.started()) << label << host.err();
        auto reply = run_client(at(host, {"post", "map", "{\"name\": \"sized\"}"}));
        if (c.sent) {
            EXPECT_EQ(reply.status, 0) << label << reply.err;
            EXPECT_EQ(reply.out, "{\"name\": \"sized\", \"content\": \"" + content + "\"}\n")
                << label;
        } else {
            EXPECT_EQ(reply.status, 1) << label;
            EXPECT_EQ(reply.out, kErrorReply) << label;
            EXPECT_NE(host.err().find("crateclashers-host: map 'sized' has " +
                                      std::to_string(c.size) + " bytes, more than the"),
                      std::string::npos)
                << label << "\n"
                << host.err();
        }
        // The server goes on serving after a refused map.
        EXPECT_EQ(run_client(at(host, {"get", "ping"})).out, kOk) << label;
    }
}

// A refused map is never read: its size alone decides, so a huge file costs
// the host no memory (read whole, this one would cost 256 MiB and more).
TEST_F(HostTest, RefusedMapIsNeverRead) {
    const std::string path = maps() + "/huge";
    // Sparse where the file system allows it (Linux, and Wine on it): no disk
    // space, but every byte reads as a zero.
    std::ofstream(path, std::ios::binary).flush();
    std::error_code ec;
    std::filesystem::resize_file(path, 256L * 1024 * 1024, ec);
    ASSERT_FALSE(ec) << ec.message();
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    EXPECT_EQ(run_client(at(host, {"post", "map", "{\"name\": \"arena\"}"})).status, 0);
    const long before = peak_resident_kb(host.process().pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 4; ++i) {
        auto reply = run_client(at(host, {"post", "map", "{\"name\": \"huge\"}"}));
        EXPECT_EQ(reply.out, kErrorReply);
    }
    const long after = peak_resident_kb(host.process().pid());
    EXPECT_LT(after - before, 16 * 1024)
        << "peak resident memory " << before << " kB, then " << after << " kB";
}

// Invalid UTF-8 in a map is sent as U+FFFD, one per maximal ill-formed part
// (a cut sequence is one part; a byte that begins nothing is one part);
// valid UTF-8, U+FFFD itself included, is sent unchanged.
TEST_F(HostTest, MapContentIsSentAsValidUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char *name;
        std::string content;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"valid", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},
        {"latin1", "caf\xE9!", "caf" + r + "!"},
        {"continuation",
         "a\x80\xBF"
         "b",
         "a" + r + r + "b"},
        {"cut", "a\xE2\x82 b\xF0\x9F\x8E", "a" + r + " b" + r},
        {"cut_at_end", "end\xC3", "end" + r},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above_max", "\xF4\x90\x80\x80\xF5\x80", r + r + r + r + r + r},
        {"never_valid", "\xFE\xFF", r + r},
        {"mixed", "\xF1\x80\x80\xE1\x80\xC2\x41\x80", r + r + r + "A" + r},
        {"escapes_kept", "\"\xFF\n", "\\\"" + r + "\\n"},
    };
    for (const auto &c : cases)
        dir_.write(std::string("map/") + c.name, c.content);
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    for (const auto &c : cases) {
        auto reply =
            run_client(at(host, {"post", "map", std::string("{\"name\": \"") + c.name + "\"}"}));
        EXPECT_EQ(reply.status, 0) << c.name << reply.err;
        EXPECT_EQ(reply.out,
                  std::string("{\"name\": \"") + c.name + "\", \"content\": \"" + c.sent + "\"}\n")
            << c.name;
    }
}

// A say whose text is no valid UTF-8 gets the error reply and reaches nobody;
// valid texts go out unchanged.
TEST_F(HostTest, SayTextMustBeValidUtf8) {
    struct Case {
        const char *label;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"ascii", "hello", true},
        {"latin1", "caf\xE9", false},
        {"two_byte", "caf\xC3\xA9", true},
        {"lone_continuation", "\x80", false},
        {"four_byte", "\xF0\x9F\x8E\xAE", true},
        {"cut_at_end", "ok\xE2\x82", false},
        {"overlong", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above_max", "\xF4\x90\x80\x80", false},
        {"replacement_itself", "\xEF\xBF\xBD", true},
        {"never_valid", "\xFF", false},
        {"empty", "", true},
    };
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    // Every say goes through one connection, and the listener is waited for
    // by its join line: no two clients ever connect at once, and no client
    // leaves (which would notify the listener) while it listens.
    GameClient sayer;
    const int sayer_id = join(output(host), sayer, host.port(), "127.0.0.2");
    ASSERT_GE(sayer_id, 0) << host.out();
    const int valid = static_cast<int>(
        std::count_if(cases.begin(), cases.end(), [](const Case &c) { return c.valid; }));
    TempDir files;
    testing::Process listener(
        CRATECLASHERS_CLIENT,
        at(host, {"listen", "--count", std::to_string(valid), "--bind", "127.0.0.3"}), files.path(),
        files.path() + "/out", files.path() + "/err");
    ASSERT_GE(joined_id(output(host), "127.0.0.3"), 0)
        << host.out() << read_file(files.path() + "/err");

    std::string expected;
    for (const auto &c : cases) {
        ASSERT_TRUE(sayer.send("POST say\n{\"text\": \"" + c.text + "\"}")) << c.label;
        EXPECT_EQ(sayer.read_line(GameClient::kRequest), c.valid ? kOk : kErrorReply) << c.label;
        if (c.valid)
            expected += "\"text\": \"" + c.text + "\"}\n";
        // A request that succeeds between refusals: three failures in a row
        // would remove the sayer.
        ASSERT_TRUE(sayer.send("GET ping\n")) << c.label;
        ASSERT_EQ(sayer.read_line(GameClient::kRequest), kOk) << c.label;
    }
    EXPECT_EQ(listener.wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    // Each notification is "POST say" and {"id": <sender>, "text": ...}.
    const std::string out = read_file(files.path() + "/out");
    const std::string texts = std::regex_replace(
        out, std::regex("POST say\n\\{\"id\": " + std::to_string(sayer_id) + ", "), "");
    EXPECT_EQ(texts, expected) << out;
}

// One line per join with the peer's address, one per leave with its reason,
// and POST left {"id": N} to the clients still there; each client joins and
// leaves exactly once.
TEST_F(HostTest, JoinsAndLeavesArePrintedAndTold) {
    struct Case {
        const char *source;
        int malformed;  // requests the server cannot parse, each reply read
        bool reset;     // the client resets its connections instead of closing them
        const char *reason;
    };
    const Case cases[] = {
        {"127.0.0.3", 0, false, "closed its connections"},
        {"127.0.0.4", 0, true, "closed its connections"},
        {"127.0.0.5", 3, false, "three failed requests in a row"},
    };
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    GameClient watcher;
    const int watcher_id = join(output(host), watcher, host.port(), "127.0.0.2");
    ASSERT_GE(watcher_id, 0) << host.out();

    std::vector<int> ids = {watcher_id};
    for (const auto &c : cases) {
        GameClient player;
        const int id = join(output(host), player, host.port(), c.source);
        ASSERT_GE(id, 0) << c.source << "\n" << host.out();
        ids.push_back(id);
        for (int i = 0; i < c.malformed; ++i) {
            ASSERT_TRUE(player.send("X\n")) << c.source;
            EXPECT_EQ(player.read_line(GameClient::kRequest), kErrorReply) << c.source;
        }
        if (c.malformed == 3) {
            // The server removed it: both of its connections are closed.
            EXPECT_TRUE(player.wait_closed(GameClient::kRequest)) << c.source;
            EXPECT_TRUE(player.wait_closed(GameClient::kNotify)) << c.source;
        } else {
            player.close(c.reset);
        }
        const std::string left = "client " + std::to_string(id) + " left (" + c.reason + ")\n";
        EXPECT_TRUE(output_shows(output(host), left)) << c.source << "\n" << host.out();
        EXPECT_EQ(watcher.read_line(GameClient::kNotify), "POST left\n") << c.source;
        EXPECT_EQ(watcher.read_line(GameClient::kNotify), "{\"id\": " + std::to_string(id) + "}\n")
            << c.source;
    }
    host.process().signal(SIGTERM);
    EXPECT_EQ(host.process().wait(milliseconds(20000)), 0);
    const std::string out = host.out();
    for (const int id : ids) {
        EXPECT_EQ(occurrences(out, "client " + std::to_string(id) + " joined from "), 1u) << out;
        EXPECT_EQ(occurrences(out, "client " + std::to_string(id) + " left ("), 1u) << out;
    }
    EXPECT_EQ(occurrences(out, " joined from "), ids.size()) << out;
    EXPECT_EQ(occurrences(out, " left ("), ids.size()) << out;
}

// The example as the build makes it in the tree.
std::string example_program() {
    return testing::example_program("host", "example_host");
}

// The README shows the example program itself, so what a reader copies is
// what the build compiles.
TEST(ExampleHostTest, ReadmeShowsTheExampleVerbatim) {
    const std::string example =
        read_file((testing::source_root() / "examples/host/main.cpp").string());
    ASSERT_FALSE(example.empty());
    EXPECT_EQ(testing::readme_code_after("### The C-style interface"), example);
}

// The example serves on the ports of its command line, says who joins and
// leaves, stops on Ctrl-C, and refuses ports it cannot use.
TEST(ExampleHostTest, ServesPingOnThePortsItIsGiven) {
    ASSERT_TRUE(std::filesystem::exists(example_program()))
        << example_program() << " is built with CRATECLASHERS_EXAMPLES=ON";
    TempDir files;
    int port = 0;
    int discovery = 0;
    const auto example = testing::start_example(example_program(), files, port, discovery);
    ASSERT_TRUE(example) << read_file(files.path() + "/err");
    const auto out = [&] { return testing::example_lines(read_file(files.path() + "/out")); };
    EXPECT_EQ(out(), "serving on port " + std::to_string(port) + ", discovery on port " +
                         std::to_string(discovery) + "\n");
    auto ping = run_client({"get", "ping", "--port", std::to_string(port)});
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "{\"etat\": \"ok\"}\n");
    auto found = run_client({"discover", "--port", std::to_string(discovery)});
    // discover prints the address, the request port, the details and the
    // discovery port it answered on (the ping's client may not have left yet).
    const std::regex line("127\\.0\\.0\\.1:" + std::to_string(port) +
                          " \"crateclashers\" [01]/4096 \\(discovery port " +
                          std::to_string(discovery) + "\\)\n");
    EXPECT_TRUE(std::regex_match(found.out, line))
        << found.out << found.err;

    // Ctrl-C stops it: the connected player (id 1, after the ping's client
    // left) leaves with the stop, its connections are closed and main
    // returns 0.
    ASSERT_TRUE(output_shows(out, "player 0 left (reason 1)\n")) << out();
    GameClient player;
    ASSERT_TRUE(player.connect(port, false, false, "127.0.0.2") >= 0);
    ASSERT_TRUE(output_shows(out, "player 1 joined\n")) << out();
    example->signal(SIGINT);
    EXPECT_EQ(example->wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    EXPECT_TRUE(player.wait_closed(GameClient::kRequest));
    EXPECT_TRUE(player.wait_closed(GameClient::kNotify));
    // The player left before the stop returned; a progress line of the
    // library that was still queued may be written between the two.
    const std::string stopped = out();
    const size_t left = stopped.find("player 1 left (reason 6)\n");
    EXPECT_NE(left, std::string::npos) << stopped;
    EXPECT_NE(stopped.find("\nstopped\n", left), std::string::npos) << stopped;

    const std::vector<std::vector<std::string>> refused = {
        {"0"}, {"65535"}, {"x"}, {""}, {"18642x"}, {"18642", "65536"}, {"1", "2", "3"}};
    for (const auto &args : refused) {
        auto result = testing::run_program(example_program(), args);
        EXPECT_EQ(result.status, 2) << args[0];
        EXPECT_TRUE(result.err.starts_with("usage: ")) << args[0] << ": " << result.err;
    }
}

}  // namespace
}  // namespace crateclashers
