// A player whose machine vanishes without closing its connections (power
// cut, cable pulled): in a private network namespace, nftables drops every
// packet of the peer once it joined, and keepalive finds it gone.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "crateclashers/server/crateclashers_server.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {
#ifndef _WIN32

// The peer needs a source address of its own, since the drop rule picks out its packets by that
// address alone.
constexpr const char *kPeer = "127.0.0.2";
constexpr int kRemovedWithinSeconds = 25;

// Drops, in this namespace only, every packet that the peer sends.
bool silence_peer() {
    // The rules go to the standard input of nft; the e in the mode keeps the pipe's descriptor
    // from being inherited by other programs started meanwhile.
    FILE *nft = popen("nft -f -", "we");
    if (nft == nullptr)
        return false;
    // The match is on the source, so the peer's acknowledgements and resets are lost along with
    // its data, while the accept policy lets other traffic through.
    fprintf(nft,
            "table inet vanish {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    ip saddr %s drop\n"
            "  }\n"
            "}\n",
            kPeer);
    // Closing the pipe flushes the rules and waits for nft to end, so on true the drop is already
    // in force.
    return pclose(nft) == 0;
}

bool have_nft() {
    return access("/usr/sbin/nft", X_OK) == 0 || access("/sbin/nft", X_OK) == 0 ||
           access("/usr/bin/nft", X_OK) == 0;
}
#endif

TEST(VanishedPeer, KeepaliveRemovesAPeerThatWentSilent) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a Linux network namespace and nftables";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root: not run";
    if (!have_nft())
        GTEST_SKIP() << "nft (Debian's nftables) is not installed: not run";
    // The body runs in a forked child, so the network namespace it enters ends with it. What it
    // returns becomes the exit status: 10 to 14 name a set-up step that failed, 20 to 22 a wrong
    // outcome.
    const auto result = testing::run_child([] {
        if (!testing::net::enter_private_network())
            return 10;
        testing::register_test_handlers();
        // Declared before the server, hence destroyed after it on every return.
        testing::ClientEvents events;
        testing::RunningServer server;
        const int port = server.start_tcp();
        if (port <= 0)
            return 12;
        testing::GameClient peer;
        const int id = peer.connect(port, false, true, kPeer);
        // A full exchange before the silence shows that the connection was being served.
        if (id < 0 || !peer.send("GET status") ||
            peer.read_line(testing::GameClient::kRequest) != testing::status_reply(id, false))
            return 13;
        if (!silence_peer())
            return 14;
        const auto silenced = std::chrono::steady_clock::now();
        const auto deadline = silenced + std::chrono::seconds(kRemovedWithinSeconds);
        while (get_client(id) != nullptr && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - silenced).count();
        printf("removed after %.1f s of silence\n", took);
        // Looked up again because the loop also ends at the deadline, with the client still there.
        if (get_client(id) != nullptr)
            return 20;
        // It left once, for that reason, and the server stops cleanly.
        int reason = 0;
        if (!events.wait_leave(id, &reason) || reason != LEAVE_VANISHED)
            return 21;
        // The stop comes first in the condition, so a second leave that it caused would be counted
        // too.
        if (server.stop() != 1 || events.leaves(id) != 1 || !events.faults().empty())
            return 22;
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // A child that ended early printed no such line: substr from size() then gives an empty
    // string, where npos would throw.
    printf("%s", result.out.substr(result.out.rfind("removed after") == std::string::npos
                                       ? result.out.size()
                                       : result.out.rfind("removed after"))
                     .c_str());
#endif
}

}  // namespace
}  // namespace crateclashers
