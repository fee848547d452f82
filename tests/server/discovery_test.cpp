// The discovery responder, probed from UDP sockets on 127.0.0.1.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crateclashers/server/crateclashers_server.hpp"
#include "support/capture.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::Prober;

const std::string kProbe = "looking for crateclashers servers";
const std::string kAnnouncement = "i'm a crateclashers server";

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
        {"probe", kProbe, true},
        {"probe_nul_trailing", kProbe + std::string("\0trailing", 9), true},
        {"probe_newline", kProbe + "\n", false},
        {"probe_extra_char", kProbe + "s", false},
        {"other_case", "Looking for crateclashers servers", false},
        {"longer_text", kProbe + " and more than that", false},
        {"oversized", kProbe + std::string(3000 - kProbe.size(), 'x'), false},
        {"oversized_with_nul", kProbe + '\0' + std::string(3000, 'x'), true},
        {"empty", "", false},
        {"leading_part", "looking for", false},
        {"leading_part_with_nul", std::string("looking\0for crateclashers servers", 33), false},
        {"announcement", kAnnouncement, false},
    };
    Prober prober;
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(prober.send(port, c.datagram));
        ASSERT_TRUE(prober.send(port, kProbe));
        std::string answer;
        const int expected = c.answered ? 2 : 1;
        for (int i = 0; i < expected; ++i) {
            ASSERT_TRUE(prober.receive(answer, 5000));
            EXPECT_EQ(answer, kAnnouncement);
        }
        EXPECT_FALSE(prober.receive(answer, 30)) << answer;
    }
}

TEST_F(DiscoveryTest, EachSenderGetsItsOwnAnswer) {
    Prober first, second;
    std::string answer;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(first.send(port, kProbe));
        ASSERT_TRUE(first.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncement);
        ASSERT_TRUE(second.send(port, kProbe));
        ASSERT_TRUE(second.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncement);
        EXPECT_FALSE(first.receive(answer, 30));
    }
}

TEST_F(DiscoveryTest, TwoRespondersRunSideBySide) {
    const int other = testing::start_udp_server();  // stopped with the first
    ASSERT_GT(other, 0);
    Prober prober;
    std::string answer;
    for (int target : {port, other}) {
        ASSERT_TRUE(prober.send(target, kProbe));
        ASSERT_TRUE(prober.receive(answer, 5000));
        EXPECT_EQ(answer, kAnnouncement);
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

}  // namespace
}  // namespace crateclashers
