// The discovery responder, probed from UDP sockets on 127.0.0.1.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/server_info.hpp"
#include "crateclashers/util/owned.hpp"
#include "support/capture.hpp"
#include "support/deadline.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::Prober;

// The discovery texts as strings, to build the datagrams around them.
const std::string kProbeText(kProbe, kProbeLength);
const std::string kAnnouncementText(kAnnouncement, kAnnouncementLength);
const std::string kDetailsText(kDetailsProbe, kDetailsProbeLength);

// The details probe as a browser sends it: its text and NULs up to its size.
std::string details_probe() {
    std::string probe = kDetailsText;
    probe.resize(kDetailsProbeSize, '\0');
    return probe;
}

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
        // No TCP server runs here: a browser could not join, so only the
        // plain probe is answered.
        {"details_without_tcp_server", details_probe(), false},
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

// A server with its TCP side: the details probe is answered with what the
// server says of itself.
class DetailsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tcp_port = server.start_tcp();
        ASSERT_GT(tcp_port, 0);
        port = server.start_udp();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { set_server_info(ServerInfo{}); }
    // The answer to the details probe, or "" when none came.
    std::string details() {
        std::string answer;
        if (!prober.send(port, details_probe()) || !prober.receive(answer, 5000))
            return "";
        return answer;
    }
    std::string answer_for(const std::string &name, int players, int maximum,
                           const std::string &extras = "") const {
        return "{\"port\": " + std::to_string(tcp_port) + ", \"name\": \"" + name +
               "\", \"players\": " + std::to_string(players) +
               ", \"max_players\": " + std::to_string(maximum) +
               ", \"version\": " + std::to_string(kProtocolVersion) + extras + "}";
    }
    testing::RunningServer server;
    Prober prober;
    int tcp_port = -1;
    int port = -1;
};

// Each datagram is followed by a plain probe, as above: an answer to the
// first would come before the announcement.
TEST_F(DetailsTest, AnswersExactlyTheDetailsProbe) {
    const std::string padded = details_probe();
    const ProbeCase cases[] = {
        {"details_probe", padded, true},
        {"larger_than_needed", kDetailsText + '\0' + std::string(1500, 'x'), true},
        {"cut_by_the_reception", kDetailsText + '\0' + std::string(3000, 'x'), true},
        {"one_byte_short", padded.substr(0, kDetailsProbeSize - 1), false},
        {"text_alone", kDetailsText, false},
        {"padded_with_spaces", kDetailsText + std::string(kDetailsProbeSize, ' '), false},
        {"other_case", "Crateclashers" + padded.substr(13), false},
        {"newline_before_padding", kDetailsText + "\n" + padded.substr(kDetailsText.size() + 1),
         false},
        {"leading_part", padded.substr(0, 21) + std::string(kDetailsProbeSize, '\0'), false},
        {"plain_probe_padded", kProbeText + std::string(kDetailsProbeSize, '\0'), true},
    };
    const std::string details = answer_for("crateclashers", 0, server_limits().clients_total);
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(prober.send(port, c.datagram));
        ASSERT_TRUE(prober.send(port, kProbeText));
        std::string answer;
        if (c.answered) {
            ASSERT_TRUE(prober.receive(answer, 5000));
            // A padded plain probe is still the plain probe.
            EXPECT_EQ(answer, c.datagram.starts_with(kProbeText) ? kAnnouncementText : details);
        }
        ASSERT_TRUE(prober.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncementText);
        EXPECT_FALSE(prober.receive(answer, 30)) << answer;
    }
}

// The answer says what the host set and who is registered now, escaped for
// any reader; the maximum is the host's within the cap of clients in all.
TEST_F(DetailsTest, AnswerTellsTheServerAsItIsNow) {
    set_server_info({"Friday \"night\"\n", 8, {{"map", "arena"}, {"mode", "ctf"}}});
    EXPECT_EQ(details(), answer_for("Friday \\\"night\\\"\\n", 0, 8,
                                    ", \"map\": \"arena\", \"mode\": \"ctf\""));
    testing::GameClient client;
    ASSERT_EQ(client.connect(tcp_port), 0);
    set_server_info({"", 1 << 30, {}});
    EXPECT_EQ(details(), answer_for("crateclashers", 1, server_limits().clients_total));
    client.close();
    server.stop();
    // Stopped: no TCP server runs, so the details are no longer answered.
    ASSERT_GT(server.start_udp(), 0);
    std::string answer;
    ASSERT_TRUE(prober.send(server.discovery_port(), details_probe()));
    ASSERT_TRUE(prober.send(server.discovery_port(), kProbeText));
    ASSERT_TRUE(prober.receive(answer, 5000));
    EXPECT_EQ(answer, kAnnouncementText);
}

// The answer never passes its bound, whatever the host sets: the required
// members always fit (the name cut at a character), the extras as many as
// fit whole, in order; keys the answer has already are left out.
TEST(DetailsAnswer, StaysWithinItsBound) {
    const std::string controls(100, '\x01');
    std::vector<std::pair<std::string, std::string>> many_extras;
    for (int i = 0; i < 50; ++i)
        many_extras.emplace_back("key" + std::to_string(i), "value");
    const std::string accents =
        std::string(kServerNameMax - 1, 'a') + "\xc3\xa9";  // é across the cut
    struct Case {
        const char *name;
        ServerInfo info;
        std::string expected;  // "" when only the size is checked
    } cases[] = {
        {"name_of_control_characters", {controls, INT_MAX, {}}, ""},
        {"name_cut_at_a_character",
         {accents, 4, {}},
         "{\"port\": 65535, \"name\": \"" + std::string(kServerNameMax - 1, 'a') +
             "\", \"players\": 2147483647, \"max_players\": 4, \"version\": 2}"},
        {"taken_and_empty_keys",
         {"s", 4, {{"name", "x"}, {"", "y"}, {"players", "9"}, {"map", "a"}, {"map", "b"}}},
         "{\"port\": 65535, \"name\": \"s\", \"players\": 2147483647, \"max_players\": 4, "
         "\"version\": 2, \"map\": \"a\"}"},
        {"extras_past_the_bound",
         {"s", 4, {{"map", "a"}, {"big", std::string(600, 'x')}, {"mode", "ctf"}}},
         "{\"port\": 65535, \"name\": \"s\", \"players\": 2147483647, \"max_players\": 4, "
         "\"version\": 2, \"map\": \"a\"}"},
        {"many_extras", {controls, INT_MAX, many_extras}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer =
            details_answer(c.info, 65535, INT_MAX, c.info.max_players, kDetailsProbeSize);
        EXPECT_LE(answer.size(), kDetailsProbeSize);
        EXPECT_TRUE(answer.starts_with("{\"port\": 65535, \"name\": \"")) << answer;
        EXPECT_TRUE(answer.ends_with("}")) << answer;
        if (!c.expected.empty()) {
            EXPECT_EQ(answer, c.expected);
        }
    }
    // A name of control characters is cut to its bound, then escaped.
    std::string escaped;
    for (size_t i = 0; i < kServerNameMax; ++i)
        escaped += "\\u0001";
    EXPECT_EQ(details_answer({controls, 1, {}}, 1, 1, 1, kDetailsProbeSize),
              "{\"port\": 1, \"name\": \"" + escaped +
                  "\", \"players\": 1, \"max_players\": 1, \"version\": 2}");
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
                  testing::system_text(EADDRINUSE) +
                  "\nErreur dans le fichier crateclashers_server ligne 169, Impossible de "
                  "bind le serveur UDP : Erreur lors du bind de la socket\n");
}

#ifndef _WIN32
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

// Exit statuses of the child below.
enum : int {
    kPaused = 0,
    kNoSetup = 2,
    kNotWaiting = 3,
    kNeverPaused = 4,
    kNotAnswered = 5,
    kNotStopped = 6
};
#endif

// A descriptor limit of 1 makes every wait of the responder on its socket and
// the stop fail at once (poll refuses more descriptors than the limit). The
// responder must pause between its tries, not spin, go on answering once the
// limit is back, and end at a stop.
TEST(Discovery, FailingWaitIsRetriedAfterAPause) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux's descriptor limit (setrlimit) and /proc";
#else
    const auto child = testing::run_child([] {
        Prober prober;
        const std::set<pid_t> before = thread_ids();
        const int port = testing::start_udp_server();
        if (port <= 0)
            return int{kNoSetup};
        // The responder is the thread that came with it and waits on its
        // socket and the stop.
        UniqueFd calls;
        const bool waiting = testing::within_deadline([&] {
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
        const bool paused = testing::within_deadline([&] { return polled_descriptors(calls.get()) == 1; });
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
#endif
}

}  // namespace
}  // namespace crateclashers
