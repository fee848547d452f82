#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/net/server_udp.hpp"
#include "support/capture.hpp"

namespace crateclashers {
namespace {

// Failures in many threads at once: every diagnostic stays one whole line and
// the shared error number is only ever one of the stored codes.
TEST(EndpointFailuresInThreads, LinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<ServerSocket *> endpoints;
    for (int i = 0; i < kThreads; ++i) {
        ServerSocket *endpoint = server_create_udp();
        ASSERT_NE(endpoint, nullptr);
        ASSERT_EQ(endpoint->bind_op(endpoint, 65536), 1);
        ASSERT_EQ(fcntl(endpoint->socket, F_SETFL, O_NONBLOCK), 0);  // every receive fails
        endpoints.push_back(endpoint);
    }
    testing::FdCapture err(2);
    std::vector<std::thread> threads;
    std::vector<int> bad_codes(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            char buffer[16];
            for (int round = 0; round < kRounds; ++round) {
                if (endpoints[i]->receive_op(endpoints[i], buffer, sizeof buffer) != -1 ||
                    serrno != 4)
                    ++bad_codes[i];
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    const std::string text = err.finish();
    for (ServerSocket *endpoint : endpoints)
        server_close(endpoint);

    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(bad_codes[i], 0) << "thread " << i;
    const std::string expected =
        "Erreur dans le fichier server_udp ligne 47, Impossible de récupèrer les données : "
        "Resource temporarily unavailable";
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_EQ(line, expected) << "line " << count;
    EXPECT_EQ(count, kThreads * kRounds);
}

}  // namespace
}  // namespace crateclashers
