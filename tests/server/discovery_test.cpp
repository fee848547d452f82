// The discovery responder, probed from UDP sockets on 127.0.0.1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"
#include "support/capture.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::Prober;

// The discovery texts as strings, to build the datagrams around them.
const std::string kProbeText(kProbe, kProbeLength);
const std::string kAnnouncementText(kAnnouncement, kAnnouncementLength);

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = server.start_udp();
        ASSERT_GT(port, 0);
    }
    testing::RunningServer server;
    int port = -1;
};

struct ProbeCase {
    const char *name;
    std::string datagram;
    bool answered;
};

// Each datagram is followed by a plain probe. The responder handles datagrams
// in order, so an answer to the first one would arrive before the probe's.
TEST_F(DiscoveryTest, AnswersExactlyTheProbe) {
    const ProbeCase cases[] = {
        {"probe", kProbeText, true},
        {"probe_nul_trailing", kProbeText + std::string("\0trailing", 9), true},
        {"probe_newline", kProbeText + "\n", false},
        {"probe_extra_char", kProbeText + "s", false},
        {"other_case", "Looking for crateclashers servers", false},
        {"longer_text", kProbeText + " and more than that", false},
        {"oversized", kProbeText + std::string(3000 - kProbeText.size(), 'x'), false},
        {"oversized_with_nul", kProbeText + '\0' + std::string(3000, 'x'), true},
        {"empty", "", false},
        {"leading_part", "looking for", false},
        {"leading_part_with_nul", std::string("looking\0for crateclashers servers", 33), false},
        {"announcement", kAnnouncementText, false},
    };
    Prober prober;
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(prober.send(port, c.datagram));
        ASSERT_TRUE(prober.send(port, kProbeText));
        std::string answer;
        const int expected = c.answered ? 2 : 1;
        for (int i = 0; i < expected; ++i) {
            ASSERT_TRUE(prober.receive(answer, 5000));
            EXPECT_EQ(answer, kAnnouncementText);
        }
        EXPECT_FALSE(prober.receive(answer, 30)) << answer;
    }
}

TEST_F(DiscoveryTest, EachSenderGetsItsOwnAnswer) {
    Prober first, second;
    std::string answer;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(first.send(port, kProbeText));
        ASSERT_TRUE(first.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncementText);
        ASSERT_TRUE(second.send(port, kProbeText));
        ASSERT_TRUE(second.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncementText);
        EXPECT_FALSE(first.receive(answer, 30));
    }
}

TEST_F(DiscoveryTest, TwoRespondersRunSideBySide) {
    const int other = testing::start_udp_server();  // stopped with the first
    ASSERT_GT(other, 0);
    Prober prober;
    std::string answer;
    for (int target : {port, other}) {
        ASSERT_TRUE(prober.send(target, kProbeText));
        ASSERT_TRUE(prober.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncementText);
    }
}

TEST_F(DiscoveryTest, TakenPortIsReported) {
    Prober holder;
    testing::FdCapture err(2);
    const int result = launch_udp_server(holder.port());
    const std::string lines = err.finish();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines,
              std::string("Erreur dans le fichier server_udp ligne 31, Impossible de bind la "
                          "socket : ") +
                  strerror(EADDRINUSE) +
                  "\nErreur dans le fichier crateclashers_server ligne 169, Impossible de "
                  "bind le serveur UDP : Erreur lors du bind de la socket\n");
}

// The ids of this process's threads.
std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(atoi(entry->d_name)));
        }
        closedir(tasks);
    }
    return ids;
}

// The number of descriptors that the thread whose system call file is open
// at calls waits on in poll, or -1 when it is elsewhere. The file is read
// again from its start each time: no descriptor is opened.
long polled_descriptors(int calls) {
    char line[256] = {};
    if (pread(calls, line, sizeof line - 1, 0) <= 0)
        return -1;
    char *rest = nullptr;
    const long number = strtol(line, &rest, 10);
    if (number != SYS_poll && number != SYS_ppoll)
        return -1;
    strtoul(rest, &rest, 16);  // the descriptors' address
    return static_cast<long>(strtoul(rest, nullptr, 16));
}

// Waits up to 20 s until ready() holds.
template <typename Ready>
bool within_deadline(const Ready &ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Exit statuses of the child below.
enum : int {
    kPaused = 0,
    kNoSetup = 2,
    kNotWaiting = 3,
    kNeverPaused = 4,
    kNotAnswered = 5,
    kNotStopped = 6
};

// A descriptor limit of 1 makes every wait of the responder on its socket and
// the stop fail at once (poll refuses more descriptors than the limit). The
// responder must pause between its tries, not spin, go on answering once the
// limit is back, and end at a stop.
TEST(Discovery, FailingWaitIsRetriedAfterAPause) {
    const auto child = testing::run_child([] {
        Prober prober;
        const std::set<pid_t> before = thread_ids();
        const int port = testing::start_udp_server();
        if (port <= 0)
            return int{kNoSetup};
        // The responder is the thread that came with it and waits on its
        // socket and the stop.
        UniqueFd calls;
        const bool waiting = within_deadline([&] {
            for (const pid_t id : thread_ids()) {
                const std::string path = "/proc/self/task/" + std::to_string(id) + "/syscall";
                UniqueFd file(before.count(id) == 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                                                    : -1);
                if (file && polled_descriptors(file.get()) == 2) {
                    calls = std::move(file);
                    return true;
                }
            }
            return false;
        });
        if (!waiting)
            return int{kNotWaiting};

        rlimit saved{};
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return int{kNoSetup};
        rlimit one = saved;
        one.rlim_cur = 1;
        if (setrlimit(RLIMIT_NOFILE, &one) != 0)
            return int{kNoSetup};
        // Wakes the responder: its next wait fails.
        prober.send(port, "x");
        // The pause waits on the stop alone, which the limit allows.
        const bool paused = within_deadline([&] { return polled_descriptors(calls.get()) == 1; });
        setrlimit(RLIMIT_NOFILE, &saved);
        if (!paused)
            return int{kNeverPaused};

        std::string answer;
        if (!prober.send(port, kProbeText) || !prober.receive(answer, 20000) ||
            answer != kAnnouncementText)
            return int{kNotAnswered};
        return stop_server() == 1 ? int{kPaused} : int{kNotStopped};
    });
    EXPECT_EQ(child.status, kPaused) << child.err;
}

}  // namespace
}  // namespace crateclashers
