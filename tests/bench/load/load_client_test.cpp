// The request loads' checks of the notification connection: in ping and
// post nothing is asked for there, yet a host that goes on running tells its
// clients when the clients of a run before leave. Such left notifications
// leave a run clean; anything else that comes there is a fault of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "crateclashers/platform/poller.hpp"
#include "load_client.hpp"
#include "wire.hpp"

namespace crateclashers::bench {
namespace {

// Answers every request of its clients with the ok reply; before the first
// one, writes extra on the client's notification connection, so it is
// there before the client reads its first reply.
class ExtraServer {
  public:
    ExtraServer(int clients, std::string extra) : extra_(std::move(extra)) {
        port_ = stop_.open() ? listen_local_pair(request_, notify_) : 0;
        if (port_ != 0)
            acceptor_ = std::thread([this, clients] { accept_clients(clients); });
    }
    ExtraServer(const ExtraServer &) = delete;
    ExtraServer &operator=(const ExtraServer &) = delete;
    ~ExtraServer() {
        stop_.raise();
        if (acceptor_.joinable())
            acceptor_.join();
        for (auto &pair : pairs_)
            platform::socket_shutdown(pair.first.get());
        for (auto &thread : servers_)
            thread.join();
    }
    int port() const { return port_; }

  private:
    void accept_clients(int clients) {
        pairs_.reserve(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i) {
            OwnedSocket request, notify;
            if (!accept_pair(request_.get(), notify_.get(), request, notify, stop_.socket()))
                return;
            pairs_.emplace_back(std::move(request), std::move(notify));
            auto &pair = pairs_.back();
            servers_.emplace_back([this, &pair] { serve(pair.first.get(), pair.second.get()); });
        }
    }

    void serve(Socket request, Socket notify) {
        char buffer[kRequestMax];
        for (bool first = true;; first = false) {
            if (platform::socket_receive(request, buffer, sizeof buffer, true) <= 0)
                return;
            if (first && !send_all(notify, extra_))
                return;
            if (!send_all(request, kOkReply, strlen(kOkReply)))
                return;
        }
    }

    const std::string extra_;
    OwnedSocket request_;
    OwnedSocket notify_;
    platform::Waker stop_;  // raised to end the accepts
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::pair<OwnedSocket, OwnedSocket>> pairs_;
    std::vector<std::thread> servers_;
};

TEST(RequestLoadChecks, OnlyLeftNotificationsMayComeUnasked) {
    constexpr int kClients = 3;
    const struct {
        const char *name;
        Mode mode;
        std::string extra;
        bool clean;
    } cases[] = {
        {"nothing", Mode::kPing, "", true},
        {"left notifications", Mode::kPing, "POST left\n{\"id\": 7}\nPOST left\n{\"id\": 12}\n",
         true},
        {"left in post", Mode::kPost, "POST left\n{\"id\": 0}\n", true},
        {"a say", Mode::kPing, "POST say\n{\"id\": 1, \"text\": \"crates incoming\"}\n", false},
        {"a left with a bad body", Mode::kPing, "POST left\n{\"id\": x}\n", false},
        {"half a left", Mode::kPost, "POST left\n", false},
        {"other bytes", Mode::kPing, "hello\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExtraServer server(kClients, c.extra);
        ASSERT_NE(server.port(), 0);
        LoadConfig config;
        config.port = server.port();
        config.mode = c.mode;
        config.clients = kClients;
        config.max_requests = 20;
        config.seconds = 60;
        const LoadResult result = run_load(config);
        EXPECT_EQ(result.connected, kClients);
        EXPECT_EQ(result.replies, 20u * kClients);
        EXPECT_EQ(result.missing + result.cut + result.wrong, 0u);
        EXPECT_EQ(result.clean(kClients), c.clean);
        if (!c.clean) {
            EXPECT_GT(result.notifications + result.notifications_wrong, 0u);
        }
    }
}

}  // namespace
}  // namespace crateclashers::bench
