// A stop lets what was queued for the clients go out before it closes their
// connections: a game's last broadcast before its stop reaches everyone.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::RunningServer;
namespace net = testing::net;

TEST(StopDrain, QueuedNotificationGoesOutWholeBeforeTheConnectionsClose) {
    testing::OutputCapture quiet(true);
    RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    net::UniqueFd request = net::connect_loopback(port);
    ASSERT_TRUE(request);
    // A receive window far smaller than the message keeps most of it in the
    // server's queue until this peer reads it, which it only starts once the
    // stop has begun; wide enough that the drain takes few reads, so that it
    // ends well within the stop's bound on a slow machine (two cores under
    // Wine) too.
    net::UniqueFd notify = net::open_socket(net::kStream);
    ASSERT_TRUE(net::set_receive_buffer(notify.get(), 64 * 1024));
    ASSERT_TRUE(net::connect_to(notify.get(), port + 1));
    ASSERT_TRUE(testing::wait_for_clients(1));

    // Well past what the connection's socket buffers hold (the server asks
    // for a send buffer of kDefaultSendBuffer): about three quarters of it
    // stay queued.
    const std::string data(1 << 20, 'x');
    JsonEncoder message;
    ini_encoder(&message);
    add_string(&message, "data", data.c_str());
    ASSERT_EQ(notify_client(get_client(0), "POST", "final", &message), 1);
    clean_json_encoder(&message);
    // The socket buffers are full and nobody reads: what is queued now stays
    // queued until the stop drains it.
    ASSERT_GT(outbound_queued(), 0u) << "the whole message went out before the stop";

    std::thread stopper([&] { EXPECT_EQ(server.stop(), 1); });
    const std::string received = net::read_until_closed(notify.get(), 20000);
    stopper.join();
    EXPECT_EQ(received.size(), std::string("POST final\n{\"data\": \"\"}\n").size() + data.size());
    EXPECT_EQ(received.substr(0, 22), "POST final\n{\"data\": \"x");
}

}  // namespace
}  // namespace crateclashers
