// End-to-end tests of crateclashers-host: the real program on free ports of
// 127.0.0.1 with a temporary map directory, driven by crateclashers-client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

using testing::milliseconds;
using testing::read_file;
using testing::run_client;
using testing::RunningHost;
using testing::TempDir;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";
const std::string kErrorReply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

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
        ASSERT_EQ(symlink("../secret", (maps() + "/link").c_str()), 0);
    }

    std::string maps() const { return dir_.path() + "/map"; }

    std::vector<std::string> at(const RunningHost &host, std::vector<std::string> args) const {
        args.push_back("--port");
        args.push_back(std::to_string(host.port()));
        return args;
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

TEST_F(HostTest, MapContentIsAnEscapedJsonString) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    auto reply = run_client(at(host, {"post", "map", "{\"name\": \"arena\"}"}));
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out,
              "{\"name\": \"arena\", \"content\": "
              "\"say \\\"hi\\\"\\nline\\\\two\\tend\\u0001\\r\\n\"}\n");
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

// Counts only the clients registered now: earlier clients that left keep
// their ids taken but are not counted.
TEST_F(HostTest, ClientsCountsOnlyTheClientsRegisteredNow) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    const auto count_becomes = [&](const std::string &expected) {
        std::string last;
        for (int attempt = 0; attempt < 100 && last != expected; ++attempt) {
            last = run_client(at(host, {"get", "clients"})).out;
            if (last != expected)
                std::this_thread::sleep_for(milliseconds(20));
        }
        return last;
    };
    EXPECT_EQ(count_becomes("{\"count\": 1}\n"), "{\"count\": 1}\n");
    TempDir files;
    testing::Process listener(CRATECLASHERS_CLIENT, at(host, {"listen"}), files.path(),
                              files.path() + "/out", files.path() + "/err");
    EXPECT_EQ(count_becomes("{\"count\": 2}\n"), "{\"count\": 2}\n");
    listener.signal(SIGTERM);
    listener.wait(milliseconds(5000));
    EXPECT_EQ(count_becomes("{\"count\": 1}\n"), "{\"count\": 1}\n");
}

// The host's standard output is a pipe that nobody reads: its progress
// lines fill the pipe, then the queue, then are dropped, and every request is
// still served; once the pipe is read, one line tells how many were dropped.
TEST_F(HostTest, UnreadStandardOutputHoldsNobodyUp) {
    TempDir files;
    const std::string fifo = files.path() + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open, so that the host can open its end, and read only at the end.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int port = testing::free_tcp_port_pair();
    const int discovery = testing::free_udp_port();
    testing::Process host(testing::host_program(),
                          {"--port", std::to_string(port), "--discovery-port",
                           std::to_string(discovery), "--maps", maps()},
                          files.path(), fifo, files.path() + "/err");
    std::string out;
    const auto read_until = [&](const std::string &needle, milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.find(needle) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd entry{reader, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
        }
        return out.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(read_until("crateclashers-host: requests on TCP port", milliseconds(15000)))
        << read_file(files.path() + "/err");
    testing::GameClient client;
    ASSERT_EQ(client.connect(port, false, false), 0);
    // Each request writes a progress line: far more than the pipe and the queue hold.
    int served = 0;
    for (int i = 0; i < 8000; ++i) {
        if (!client.send("GET ping\n") ||
            client.read_line(testing::GameClient::kRequest, 20000) != kOk)
            break;
        ++served;
    }
    EXPECT_EQ(served, 8000);
    EXPECT_TRUE(read_until(" lignes de progression perdues\n", milliseconds(30000)))
        << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    client.close();
    host.signal(SIGTERM);
    host.wait(milliseconds(10000));
    close(reader);
}

TEST_F(HostTest, SampleTestHandlerReplies) {
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    auto reply = run_client(at(host, {"post", "test", "{\"key\": \"walrus\"}"}));
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, kOk);
    EXPECT_TRUE(std::regex_search(host.out(), std::regex("Handler : [0-9]+ - walrus\n")))
        << host.out();
}

// SIGTERM and SIGINT end the host with status 0; with a log, its end banner
// is written first (into the caller's path, or err-<time>.log of the working
// directory).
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
        EXPECT_EQ(run_client(at(host, {"get", "ping"})).out, kOk) << label;
        host.process().signal(c.sig);
        EXPECT_EQ(host.process().wait(milliseconds(10000)), 0) << label;

        std::string log;
        if (c.log_options.size() == 2) {
            log = read_file(log_path);
        } else if (c.log_options.size() == 1) {
            for (const auto &entry : std::filesystem::directory_iterator(host.cwd())) {
                if (entry.path().filename().string().starts_with("err-"))
                    log = read_file(entry.path());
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
}

// A socket that holds a port on 127.0.0.1; the host binds all interfaces, so
// it cannot take the port.
class PortHolder {
  public:
    PortHolder(int type, int port) : fd_(socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 (type != SOCK_STREAM || listen(fd_, 1) == 0);
    }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    ~PortHolder() { close(fd_); }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

TEST_F(HostTest, TakenPortsEndTheHostWithStatusOne) {
    struct Case {
        int type;
        bool discovery;
        const char *diagnostic;
    };
    const Case cases[] = {
        {SOCK_STREAM, false, "Impossible de bind les serveurs TCP"},
        {SOCK_DGRAM, true, "Impossible de bind le serveur UDP"},
    };
    for (const auto &c : cases) {
        const int port = testing::free_tcp_port_pair();
        const int discovery = testing::free_udp_port();
        PortHolder holder(c.type, c.discovery ? discovery : port + 1);
        ASSERT_TRUE(holder.bound());
        auto result = testing::run_program(testing::host_program(),
                                           {"--port", std::to_string(port), "--discovery-port",
                                            std::to_string(discovery), "--maps", maps()});
        EXPECT_EQ(result.status, 1) << c.diagnostic;
        EXPECT_NE(result.err.find(c.diagnostic), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("crateclashers-host: requests"), std::string::npos);
    }
}

}  // namespace
}  // namespace crateclashers
