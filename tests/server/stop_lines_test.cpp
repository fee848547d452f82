// A stop that meets a wave of departures: the leave handlers notify every
// player they knew while the stop is under way, and those sends, which give
// 0 because of the stop, write no line. The log grows by each client's own
// lines, never by one line per send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;

constexpr int kClients = 48;
// What one client that closes its connections writes at most as it leaves:
// three failed receptions, each with its line, the failed error reply's
// three lines and the count of failures.
constexpr size_t kOwnLines = 15;

// The players that the game knows, by id, and the leave handlers held until
// the stop has begun.
struct Wave {
    std::atomic<Client *> players[kClients] = {};
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    bool go = false;
};
Wave *g_wave = nullptr;

void on_join(int id) {
    if (id >= 0 && id < kClients)
        g_wave->players[id].store(get_client(id));
}

// Tells every player it knew that this one left, once the test lets it.
void on_leave(int id, int) {
    Wave &w = *g_wave;
    {
        std::unique_lock guard(w.lock);
        ++w.waiting;
        w.changed.notify_all();
        w.changed.wait_for(guard, std::chrono::seconds(30), [&] { return w.go; });
    }
    JsonEncoder message;
    ini_encoder(&message);
    add_integer(&message, "id", id);
    for (auto &player : w.players) {
        if (Client *client = player.load())
            notify_client(client, "POST", "left", &message);
    }
    clean_json_encoder(&message);
}

TEST(StopLines, StopDuringAWaveOfDeparturesWritesABoundedNumberOfLines) {
    Wave wave;
    g_wave = &wave;
    testing::OutputCapture out;
    testing::RunningServer server;
    set_client_handlers(on_join, on_leave);
    ASSERT_GT(server.start_tcp(), 0);
    std::vector<std::unique_ptr<GameClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(clients.back()->connect(server.port()), i);
    }
    // Every client leaves; their handlers wait.
    for (auto &client : clients)
        client->close();
    {
        std::unique_lock guard(wave.lock);
        ASSERT_TRUE(wave.changed.wait_for(guard, std::chrono::seconds(60),
                                          [&] { return wave.waiting == kClients; }));
    }
    const size_t before_stop = out.count("Erreur dans le fichier");
    std::thread stop([&] { EXPECT_EQ(server.stop(), 1); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_stopping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    {
        std::lock_guard guard(wave.lock);
        wave.go = true;
        wave.changed.notify_all();
    }
    stop.join();
    set_client_handlers(nullptr, nullptr);
    g_wave = nullptr;
    const std::string text = out.finish();
    const size_t lines = testing::occurrences(text, "Erreur dans le fichier");
    // Each of the kClients * kClients notifications failed because of the
    // stop: none of them wrote a line.
    EXPECT_EQ(lines, before_stop) << text;
    EXPECT_EQ(testing::occurrences(text, "Impossible de notifier le client"), 0u) << text;
    EXPECT_LE(lines, kOwnLines * kClients) << text;
}

}  // namespace
}  // namespace crateclashers
