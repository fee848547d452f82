// A stop lets what was queued for the clients go out before it closes their
// connections: a game's last broadcast before its stop reaches everyone.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crateclashers/json/json_encoder.hpp"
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
    // A small receive window keeps most of the message in the server's queue
    // until this peer reads it, which it only starts once the stop has begun.
    net::UniqueFd notify = net::open_socket(net::kStream);
    ASSERT_TRUE(net::set_receive_buffer(notify.get(), 4096));
    ASSERT_TRUE(net::connect_to(notify.get(), port + 1));
    ASSERT_TRUE(testing::wait_for_clients(1));

    const std::string data(6 << 20, 'x');
    JsonEncoder message;
    ini_encoder(&message);
    add_string(&message, "data", data.c_str());
    ASSERT_EQ(notify_client(get_client(0), "POST", "final", &message), 1);
    clean_json_encoder(&message);

    std::thread stopper([&] { EXPECT_EQ(server.stop(), 1); });
    const std::string received = net::read_until_closed(notify.get(), 20000);
    stopper.join();
    EXPECT_EQ(received.size(), std::string("POST final\n{\"data\": \"\"}\n").size() + data.size());
    EXPECT_EQ(received.substr(0, 22), "POST final\n{\"data\": \"x");
}

}  // namespace
}  // namespace crateclashers
