// Requests over a link like a LAN's, where a request of more than one
// segment's worth arrives in pieces: two private network namespaces made by
// the test, joined by a veth pair with MTU 1500 and shaped to 8 Mbit/s with
// a burst of about one packet (a larger burst would deliver 2 KB at once).
// The server runs in one; the C++ and the Python client libraries send
// requests of 1000 to 2048 bytes from the other, and each must be served
// exactly. Needs root, ip and tc; skipped, saying so, without them.
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/client/connection.hpp"
#include "crateclashers/client/object.hpp"
#include "crateclashers/server/request_stream.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"

namespace crateclashers {
namespace {
#ifndef _WIN32

constexpr const char *kServerAddress = "10.201.0.1";
constexpr const char *kClientAddress = "10.201.0.2";
// Request sizes around one segment (1448 bytes of payload at MTU 1500 with
// timestamps): 1449 splits right before the final newline.
constexpr size_t kSizes[] = {1000, 1200, 1447, 1448, 1449, 1450, 1500, 1800, 2000, 2047, 2048};
// Rounds of every size at most, until some requests came in pieces.
constexpr int kMaxRounds = 5;

// The path of a system program, or "".
std::string program_path(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    }
    return "";
}

// "ip ..." or "tc ..." run to its end; "" when it succeeded, else what it said.
std::string run(const char *program, const std::vector<std::string> &arguments) {
    const testing::ChildResult result = testing::run_program(program_path(program), arguments);
    if (result.status == 0)
        return "";
    std::string command = program;
    for (const std::string &argument : arguments)
        command += " " + argument;
    return command + ": status " + std::to_string(result.status) + ": " + result.err;
}

// The two namespaces and the link between them; both namespaces (and the
// veth pair with them) are deleted on every path out.
class ShapedLink {
  public:
    ShapedLink()
        : server_("ccr" + std::to_string(getpid()) + "s"),
          client_("ccr" + std::to_string(getpid()) + "c") {}
    ~ShapedLink() {
        for (const std::string &name : made_)
            run("ip", {"netns", "del", name});
    }
    ShapedLink(const ShapedLink &) = delete;
    ShapedLink &operator=(const ShapedLink &) = delete;

    // "" once the link is up, else why not.
    std::string make() {
        for (const std::string &name : {server_, client_}) {
            if (std::string error = run("ip", {"netns", "add", name}); !error.empty())
                return error;
            made_.push_back(name);
        }
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", server_, "netns", server_, "type", "veth", "peer", "name", client_,
             "netns", client_},
            {"-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", server_},
            {"-n", client_, "addr", "add", std::string(kClientAddress) + "/24", "dev", client_},
            {"-n", server_, "link", "set", server_, "mtu", "1500", "up"},
            {"-n", client_, "link", "set", client_, "mtu", "1500", "up"},
            {"-n", server_, "link", "set", "lo", "up"},
            {"-n", client_, "link", "set", "lo", "up"},
        };
        for (const auto &step : steps) {
            if (std::string error = run("ip", step); !error.empty())
                return error;
        }
        // Both ways, so that replies travel the same kind of link.
        for (const std::string &side : {server_, client_}) {
            if (std::string error =
                    run("tc", {"-n", side, "qdisc", "add", "dev", side, "root", "tbf", "rate",
                               "8mbit", "burst", "1600", "latency", "200ms"});
                !error.empty())
                return error;
        }
        return "";
    }
    const std::string &server() const { return server_; }
    const std::string &client() const { return client_; }

  private:
    std::string server_;
    std::string client_;
    std::vector<std::string> made_;
};

// Moves the calling thread into the named namespace.
bool enter(const std::string &name) {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

// The text that makes a POST mirror request of size bytes in all:
// "POST mirror\n{\"key\": \"" + text + "\"}\n". Each size its own letters, so
// a reply that belongs to another request shows.
std::string text_of(size_t size) {
    std::string text;
    const std::string tag = std::to_string(size) + "abcdefghij";
    while (text.size() < size - 24)
        text += tag;
    text.resize(size - 24);
    return text;
}

// Python: the same requests, one line each: the size and "ok", or what came.
constexpr char kPythonRequests[] = R"(
import sys
sys.path.insert(0, sys.argv[1])
import crateclashers_client as cc
sizes = [int(size) for size in sys.argv[4].split(",")]
with cc.Connection(sys.argv[2], int(sys.argv[3]), timeout=20) as game:
    for size in sizes:
        tag = "%dabcdefghij" % size
        text = (tag * (size // len(tag) + 1))[: size - 24]
        if len(cc.post_request("mirror", cc.encode({"key": text}))) != size:
            print(size, "wrong size")
            continue
        reply = game.post("mirror", {"key": text}, 20)
        print(size, "ok" if reply.text == '{"key": "%s"}' % text else "bad " + reply.text[:40],
              flush=True)
)";

// In the server's namespace: serves the requests of both libraries, checks
// each reply, and tells how many requests came in pieces. 0 when all were
// served exactly and some came in more than one reception.
int serve_over_the_link(const ShapedLink &link) {
    if (!enter(link.server()))
        return 10;
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    if (port <= 0)
        return 11;
    std::string sizes;
    for (const size_t size : kSizes)
        sizes += (sizes.empty() ? "" : ",") + std::to_string(size);

    const uint64_t before = reassembly_counts().reassembled;
    int served = 0;
    int wrong = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
        std::thread cpp([&] {
            if (!enter(link.client())) {
                ++wrong;
                return;
            }
            client::Connection connection;
            client::ConnectOptions options;
            options.timeout = std::chrono::milliseconds(20000);
            if (client::Error error = connection.open(kServerAddress, port, options)) {
                printf("C++ client: %s\n", error.message.c_str());
                ++wrong;
                return;
            }
            for (const size_t size : kSizes) {
                const std::string text = text_of(size);
                client::Object params;
                params.add_string("key", text);
                client::Reply reply;
                const client::Error error =
                    connection.post("mirror", params, reply, std::chrono::milliseconds(20000));
                if (error || reply.text != "{\"key\": \"" + text + "\"}") {
                    printf("C++ client, %zu bytes: %s %.40s\n", size, error.message.c_str(),
                           reply.text.c_str());
                    ++wrong;
                } else {
                    ++served;
                }
            }
        });
        cpp.join();
        const testing::ChildResult python = testing::run_program(
            program_path("ip"),
            {"netns", "exec", link.client(), CRATECLASHERS_PYTHON, "-c", kPythonRequests,
             CRATECLASHERS_PYTHON_CLIENT, kServerAddress, std::to_string(port), sizes},
            std::chrono::milliseconds(120000));
        size_t lines = 0;
        for (size_t at = 0; (at = python.out.find(" ok\n", at)) != std::string::npos; ++at)
            ++lines;
        served += static_cast<int>(lines);
        if (python.status != 0 || lines != std::size(kSizes)) {
            printf("Python client: status %d\n%s%s\n", python.status, python.out.c_str(),
                   python.err.c_str());
            ++wrong;
        }
        if (wrong != 0 || reassembly_counts().reassembled > before)
            break;
    }
    const uint64_t pieces = reassembly_counts().reassembled - before;
    printf("summary: %d requests served exactly, %llu of them came in more than one reception\n",
           served, static_cast<unsigned long long>(pieces));
    if (wrong != 0)
        return 20;
    return pieces > 0 ? 0 : 21;
}
#endif

TEST(LanLink, RequestsUpTo2048BytesFromBothClientLibrariesAreServedExactly) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux network namespaces, veth links and tc";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "private network namespaces need root: not run";
    if (program_path("ip").empty() || program_path("tc").empty())
        GTEST_SKIP() << "ip and tc (iproute2) are needed for the shaped link: not run";
    if (std::string(CRATECLASHERS_PYTHON).empty())
        GTEST_SKIP() << "no Python interpreter was found by the build: not run";
    ShapedLink link;
    if (const std::string error = link.make(); !error.empty())
        GTEST_SKIP() << "the shaped link could not be made, not run: " << error;
    const testing::ChildResult result =
        testing::run_child([&] { return serve_over_the_link(link); });
    const size_t summary = result.out.find("summary: ");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    if (summary != std::string::npos)
        printf("%s",
               result.out.substr(summary, result.out.find('\n', summary) + 1 - summary).c_str());
#endif
}

}  // namespace
}  // namespace crateclashers
