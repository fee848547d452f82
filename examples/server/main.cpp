// A complete game server on crateclashers::GameServer: answers discovery,
// serves GET ping and POST add {"n": N} (a running total kept per player and
// for the whole game), tells everyone who joins and leaves, stops on POST
// quit from a player, on Ctrl-C or on SIGTERM.
//   example_server [PORT [DISCOVERY_PORT]]
// On Windows Ctrl-C, Ctrl-Break and the console's close stand for the signals.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "crateclashers/server/game_server.hpp"

using namespace crateclashers;

// What the game keeps per player, from its join to its leave.
struct Score {
    std::int64_t total = 0;
};

#ifdef _WIN32
// Set by Ctrl-C, Ctrl-Break or the console's close, which the system tells
// in a thread of its own, and by a stop from a handler.
const HANDLE stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI on_console_event(DWORD event) {
    SetEvent(stop_requested);
    // The console's close ends the process once this returns: main ends it.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        Sleep(INFINITE);
    return TRUE;
}
#endif

int main(int argc, char **argv) {
    StartOptions options;
    if (argc > 1)
        options.port = std::atoi(argv[1]);
    if (argc > 2)
        options.discovery_port = std::atoi(argv[2]);
#ifdef _WIN32
    // Started in a process group of its own, a program begins with Ctrl-C
    // ignored: taken back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    // Blocked before the start: only the sigwait below takes these.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

    GameServer server;
    // Each player's requests run in that player's thread, several players at
    // once: what they share is locked.
    std::mutex lock;
    std::int64_t game_total = 0;

    server.get("ping", [](Request &request) { request.reply({{"etat", "ok"}}); });
    server.post("add", [&](Request &request) {
        const auto n = request.integer("n");  // exact key, 64 bits, no fraction
        if (!n)
            return request.reject(422, "n is missing or no integer");  // no strike
        Score &score = request.player().data<Score>();
        score.total += *n;
        std::lock_guard guard(lock);
        game_total += *n;
        request.reply({{"yours", score.total}, {"game", game_total}});
    });
    server.post("quit", [&](Request &request) {
        server.broadcast("bye", {{"by", request.client_id()}});
        request.reply({});
        server.stop();  // carried out once this handler returns
    });
    server.on_join([&](Player &player) {
        server.broadcast_except(player.handle(), "joined", {{"id", player.id()}});
    });
    server.on_leave([&](Player &player, LeaveReason reason) {
        if (reason != LeaveReason::kStopped)
            server.broadcast("left", {{"id", player.id()}, {"total", player.data<Score>().total}});
    });

    if (const StartError error = server.start(options)) {
        std::fprintf(stderr, "example_server: %s\n", error.message.c_str());
        return 1;
    }
    std::printf("serving on port %d, discovery on port %d\n", options.port, options.discovery_port);
    std::fflush(stdout);

#ifdef _WIN32
    // A stop from a handler wakes main as the console's events do.
    std::thread watcher([&] {
        server.wait();
        SetEvent(stop_requested);
    });
    WaitForSingleObject(stop_requested, INFINITE);
#else
    // A stop from a handler wakes main through SIGUSR1.
    const pthread_t main_thread = pthread_self();
    std::thread watcher([&] {
        server.wait();
        pthread_kill(main_thread, SIGUSR1);
    });
    int signal_number = 0;
    sigwait(&signals, &signal_number);
#endif
    server.stop();
    watcher.join();
    std::printf("stopped\n");
    return 0;
}
