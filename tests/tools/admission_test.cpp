// crateclashers-host under pressure from one machine: past its client cap,
// and out of descriptors. Pairs it cannot serve are closed at once, the log
// grows by a line a second at most however many there are, and clients from
// other addresses still join.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

using Clock = std::chrono::steady_clock;
using testing::GameClient;
using testing::milliseconds;
using testing::RunningHost;
using testing::TempDir;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";

// The host is built with the same sanitizer as the tests, whose shadow
// memory makes its resident size no measure of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The lines of err that report line of crateclashers_server, and the sum of
// the counts in parentheses that end them.
struct Reported {
    int lines = 0;
    long long count = 0;
};
Reported reported(const std::string &err, int line) {
    const std::regex pattern("Erreur dans le fichier crateclashers_server ligne " +
                             std::to_string(line) + ", [^\n]*\\(([0-9]+)\\)\n");
    Reported r;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        ++r.lines;
        r.count += std::stoll((*it)[1]);
    }
    return r;
}

// Waits until the counts of line's reports add up to count.
Reported wait_reported(const RunningHost &host, int line, long long count) {
    const auto deadline = Clock::now() + milliseconds(20000);
    Reported r = reported(host.err(), line);
    while (r.count < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        r = reported(host.err(), line);
    }
    return r;
}

// A client from source that is registered and served.
::testing::AssertionResult joins_and_is_served(GameClient &client, int port, const char *source) {
    if (client.connect(port, false, false, source) < 0)
        return ::testing::AssertionFailure() << "no connection from " << source;
    if (!client.send("GET ping\n"))
        return ::testing::AssertionFailure() << "no request from " << source;
    const std::string reply = client.read_line(GameClient::kRequest);
    if (reply != kOk)
        return ::testing::AssertionFailure() << "reply to " << source << ": '" << reply << "'";
    return ::testing::AssertionSuccess();
}

#ifndef _WIN32
// The lowest descriptor number that pid has free.
int lowest_free_descriptor(int pid) {
    std::vector<int> open;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.push_back(std::stoi(entry.path().filename().string()));
    std::sort(open.begin(), open.end());
    int lowest = 0;
    for (const int fd : open) {
        if (fd != lowest)
            break;
        ++lowest;
    }
    return lowest;
}
#endif

class Admission : public ::testing::Test {
  protected:
    void SetUp() override { dir_.write("map/arena", "x"); }
    std::string maps() const { return dir_.path() + "/map"; }
    TempDir dir_;
};

// Three clients of 127.0.0.1 are registered; the 200 pairs it opens after
// them are each closed, with one line a second at most that counts them.
TEST_F(Admission, AddressPastItsCapIsClosedAndOthersStillJoin) {
    constexpr int kCap = 3;
    constexpr int kRefused = 200;
    RunningHost host(testing::host_program(), maps(),
                     {"--max-clients-per-address", std::to_string(kCap)});
    ASSERT_TRUE(host.started()) << host.err();
    std::vector<std::unique_ptr<GameClient>> held;
    for (int i = 0; i < kCap; ++i) {
        held.push_back(std::make_unique<GameClient>());
        ASSERT_TRUE(joins_and_is_served(*held.back(), host.port(), "127.0.0.1"));
    }
    const auto start = Clock::now();
    for (int i = 0; i < kRefused; ++i) {
        GameClient refused;
        ASSERT_GE(refused.connect(host.port(), false, false, "127.0.0.1"), 0);
        ASSERT_TRUE(refused.wait_closed(GameClient::kRequest)) << "pair " << i << " kept";
        ASSERT_TRUE(refused.wait_closed(GameClient::kNotify)) << "pair " << i << " kept";
        refused.close(true);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    GameClient second, third;
    EXPECT_TRUE(joins_and_is_served(second, host.port(), "127.0.0.2"));
    EXPECT_TRUE(joins_and_is_served(third, host.port(), "127.0.0.3"));
    // The clients within the cap are still served.
    ASSERT_TRUE(held.front()->send("GET ping\n"));
    EXPECT_EQ(held.front()->read_line(GameClient::kRequest), kOk);

    const Reported r = wait_reported(host, 135, kRefused);
    EXPECT_EQ(r.count, kRefused) << host.err();
    EXPECT_GE(r.lines, 1);
    EXPECT_LE(r.lines, 2 + static_cast<int>(seconds)) << host.err();
    EXPECT_NE(host.err().find("Client refusé, l'adresse 127.0.0.1 a déjà 3 clients ("),
              std::string::npos)
        << host.err();
}

// Every descriptor of the host taken: what arrives is accepted with the spare
// descriptor and closed at once, one line a second at most counts it, and
// once descriptors come back other addresses join again.
TEST_F(Admission, NoDescriptorLeftShedsConnectionsAndServingResumes) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: the host's descriptors are taken away with prlimit";
#else
    constexpr int kShed = 200;
    RunningHost host(testing::host_program(), maps());
    ASSERT_TRUE(host.started()) << host.err();
    GameClient first;
    ASSERT_TRUE(joins_and_is_served(first, host.port(), "127.0.0.2"));

    const int pid = host.process().pid();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid));
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);

    const auto start = Clock::now();
    for (int i = 0; i < kShed; ++i) {
        GameClient shed;
        ASSERT_TRUE(shed.open(GameClient::kRequest, host.port(), "127.0.0.1"));
        ASSERT_TRUE(shed.wait_closed(GameClient::kRequest)) << "connection " << i << " kept";
        shed.close(true);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Reported r = wait_reported(host, 134, kShed);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(r.count, kShed) << host.err();
    EXPECT_GE(r.lines, 1);
    EXPECT_LE(r.lines, 2 + static_cast<int>(seconds)) << host.err();

    GameClient second, third;
    EXPECT_TRUE(joins_and_is_served(second, host.port(), "127.0.0.2"));
    EXPECT_TRUE(joins_and_is_served(third, host.port(), "127.0.0.3"));
    ASSERT_TRUE(first.send("GET ping\n"));
    EXPECT_EQ(first.read_line(GameClient::kRequest), kOk);
#endif
}

// A figure of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
long status_kib(int pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == field + ":") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// The kernel's memory for TCP in all, in pages (the "mem" of the TCP line
// of /proc/net/sockstat), or -1.
long tcp_pages() {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        if (line.rfind("TCP:", 0) != 0)
            continue;
        const auto at = line.find(" mem ");
        return at == std::string::npos ? -1 : std::stol(line.substr(at + 5));
    }
    return -1;
}

// 300 clients that stop reading beside one that floods says of 1.9 KB: the
// host's queues stay within the outbound budget, its peak resident memory
// under 100 MiB, and the non-readers are cut off.
TEST_F(Admission, ClientsThatNeverReadKeepTheHostUnderItsMemoryBound) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: the memory figures are read from /proc";
#endif
    constexpr int kSilent = 300;
    constexpr int kSays = 1500;
    constexpr long kHostPeakMaxKib = 100 * 1024;
    RunningHost host(testing::host_program(), maps(), {"--max-clients-per-address", "1000"});
    ASSERT_TRUE(host.started()) << host.err();
    const long tcp_before = tcp_pages();
    // Each is served one ping, so it is registered, and never reads again.
    std::vector<std::unique_ptr<GameClient>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<GameClient>());
        ASSERT_TRUE(joins_and_is_served(*silent.back(), host.port(), "127.0.0.1")) << i;
    }
    GameClient flooder;
    ASSERT_TRUE(joins_and_is_served(flooder, host.port(), "127.0.0.2"));

    const std::string say = "POST say\n{\"text\": \"" + std::string(1900, 's') + "\"}";
    long tcp_peak = tcp_before;
    for (int i = 0; i < kSays; ++i) {
        ASSERT_TRUE(flooder.send(say));
        ASSERT_EQ(flooder.read_line(GameClient::kRequest), kOk) << "say " << i;
        flooder.drain(GameClient::kNotify, 0);
        if (i % 50 == 0)
            tcp_peak = std::max(tcp_peak, tcp_pages());
    }
    for (auto &client : silent)
        EXPECT_TRUE(client->wait_closed(GameClient::kNotify, 30000));
    const long peak = status_kib(host.process().pid(), "VmHWM");
    printf("host peak resident memory %ld KiB; kernel TCP memory %ld KiB before, %ld KiB at "
           "its peak\n",
           peak, tcp_before * 4, tcp_peak * 4);
    EXPECT_GT(peak, 0);
    if (kSanitized)
        printf("host memory not checked: it runs under a sanitizer\n");
    else
        EXPECT_LT(peak, kHostPeakMaxKib);
    // The one who reads is still served.
    ASSERT_TRUE(flooder.send("GET ping\n"));
    EXPECT_EQ(flooder.read_line(GameClient::kRequest), kOk);
}

}  // namespace
}  // namespace crateclashers
