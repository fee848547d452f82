#ifndef _WIN32
#include <fcntl.h>
#endif
#include <gtest/gtest.h>

#include <cerrno>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/net/server_udp.hpp"
#include "support/capture.hpp"

namespace crateclashers {
namespace {

// Makes every later reception of the UDP endpoint fail at once; the system's
// text of that failure. POSIX: the bound socket made non-blocking, nothing
// sent to it. Windows, where the endpoint's reception waits whatever the
// socket's mode: the record names no socket (-1); the caller puts the socket
// back before the close.
std::string fail_every_receive(ServerSocket *endpoint) {
#ifdef _WIN32
    endpoint->socket = -1;
    return testing::system_text(ENOTSOCK);
#else
    if (endpoint->bind_op(endpoint, 65536) != 1 ||
        fcntl(endpoint->socket, F_SETFL, O_NONBLOCK) != 0)
        return "";
    return "Resource temporarily unavailable";
#endif
}

// Failures in many threads at once: every diagnostic stays one whole line and
// the shared error number is only ever one of the stored codes.
TEST(EndpointFailuresInThreads, LinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<ServerSocket *> endpoints;
    std::vector<int> sockets;
    std::string system_text;
    for (int i = 0; i < kThreads; ++i) {
        ServerSocket *endpoint = server_create_udp();
        ASSERT_NE(endpoint, nullptr);
        sockets.push_back(endpoint->socket);
        system_text = fail_every_receive(endpoint);
        ASSERT_NE(system_text, "");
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
    for (int i = 0; i < kThreads; ++i) {
        endpoints[i]->socket = sockets[i];
        server_close(endpoints[i]);
    }

    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(bad_codes[i], 0) << "thread " << i;
    const std::string expected =
        "Erreur dans le fichier server_udp ligne 47, Impossible de récupèrer les données : " +
        system_text;
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_EQ(line, expected) << "line " << count;
    EXPECT_EQ(count, kThreads * kRounds);
}

}  // namespace
}  // namespace crateclashers
