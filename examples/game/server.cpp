// Tic-tac-toe for two players and any number of spectators, on
// crateclashers::GameServer. It serves one game and ends when the game is
// over (or on Ctrl-C).
//
//   game_server [--port P] [--discovery-port D] [--quiet]
//
// Requests:
//   POST sit {}            {"mark": "X"} or {"mark": "O"}; 409 when both seats are taken
//   POST move {"cell": n}  {"board": ...}; 403 not seated, 409 not your turn or cell
//                          taken, 422 no cell from 0 to 8
//   GET state              {"board": "X.O......", "turn": "O", "seated": 2, "over": false}
// Notifications to everyone:
//   POST start {"board", "turn"} once both seats are taken
//   POST board {"board", "turn", "last", "mark"} after every move ("turn" is
//              "-" after the last one)
//   POST over  {"board", "winner" ("X", "O" or "draw"), "reason"} at the end
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "board.hpp"
#include "crateclashers/server/game_server.hpp"

using namespace crateclashers;

namespace {

// What a player is at the table.
struct Seat {
    char mark = 0;  // 'X', 'O', or 0 for a spectator
};

// The game, shared by every player's thread: always under its lock.
struct Table {
    std::mutex lock;
    std::string board = game::kEmptyBoard;
    char turn = 'X';
    std::array<PlayerHandle, 2> seats;  // X, O
    bool started = false;
    bool over = false;
    std::string result;  // the final line main prints
};

Value state_of(const Table &table) {
    return {{"board", table.board}, {"turn", std::string(1, table.turn)}};
}

// Tells everyone the end, once; the server stops after the handler returns.
void finish(GameServer &server, Table &table, const std::string &winner, const char *reason) {
    table.over = true;
    table.result = "game over: " + winner + " (" + reason + "), board " + table.board;
    server.broadcast("over", {{"board", table.board}, {"winner", winner}, {"reason", reason}});
    server.stop();
}

void serve(GameServer &server, Table &table) {
    server.post("sit", [&](Request &request) {
        std::lock_guard guard(table.lock);
        Seat &seat = request.player().data<Seat>();
        if (seat.mark != 0)
            return request.reply({{"mark", std::string(1, seat.mark)}});
        const int free_seat = !table.seats[0] ? 0 : !table.seats[1] ? 1 : -1;
        if (free_seat < 0 || table.over)
            return request.reject(409, "both seats are taken");
        seat.mark = free_seat == 0 ? 'X' : 'O';
        table.seats[free_seat] = request.player().handle();
        request.reply({{"mark", std::string(1, seat.mark)}});
        if (table.seats[0] && table.seats[1]) {
            table.started = true;
            server.broadcast("start", state_of(table));
        }
    });

    server.post("move", [&](Request &request) {
        std::lock_guard guard(table.lock);
        const char mark = request.player().data<Seat>().mark;
        if (mark == 0)
            return request.reject(403, "spectators do not play");
        if (!table.started || table.over || table.turn != mark)
            return request.reject(409, "not your turn");
        const auto cell = request.integer("cell");
        if (!cell || *cell < 0 || *cell > 8)
            return request.reject(422, "cell is a number from 0 to 8");
        if (table.board[*cell] != game::kFree)
            return request.reject(409, "that cell is taken");
        table.board[*cell] = mark;
        const bool won = game::winner(table.board) != 0;
        const bool ends = won || game::full(table.board);
        table.turn = ends ? '-' : game::other(mark);
        request.reply(state_of(table));
        Value move = state_of(table);
        move.set("last", *cell).set("mark", std::string(1, mark));
        server.broadcast("board", move);
        if (ends)
            finish(server, table, won ? std::string(1, mark) : "draw", won ? "line" : "full board");
    });

    server.get("state", [&](Request &request) {
        std::lock_guard guard(table.lock);
        Value state = state_of(table);
        state.set("seated", int(bool(table.seats[0])) + int(bool(table.seats[1])))
            .set("over", table.over);
        request.reply(state);
    });

    server.on_join([](Player &player) { player.data<Seat>(); });

    // A player who leaves a game under way loses it; before the start the
    // seat is free again.
    server.on_leave([&](Player &player, LeaveReason reason) {
        std::lock_guard guard(table.lock);
        const char mark = player.data<Seat>().mark;
        if (mark == 0 || table.over || reason == LeaveReason::kStopped)
            return;
        if (!table.started) {
            table.seats[mark == 'X' ? 0 : 1] = {};
            return;
        }
        finish(server, table, std::string(1, game::other(mark)), "forfeit");
    });
}

#ifdef _WIN32
// Set once the server is to stop: by Ctrl-C, Ctrl-Break or the console's
// close, which the system tells in a thread of its own, or by the game's end.
const HANDLE stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI on_console_event(DWORD event) {
    SetEvent(stop_requested);
    // The console's close ends the process once this returns: main ends it.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        Sleep(INFINITE);
    return TRUE;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    StartOptions options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quiet") {
            quiet = true;
        } else if ((arg == "--port" || arg == "--discovery-port") && i + 1 < argc) {
            (arg == "--port" ? options.port : options.discovery_port) = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: game_server [--port P] [--discovery-port D] [--quiet]\n");
            return 2;
        }
    }

#ifdef _WIN32
    // Started in a process group of its own, a program begins with Ctrl-C
    // ignored: taken back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    // Blocked before any thread starts: only the sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

    GameServer server;
    Table table;
    serve(server, table);
    server.progress(!quiet);
    if (const StartError error = server.start(options)) {
        std::fprintf(stderr, "game_server: %s\n", error.message.c_str());
        return 1;
    }
    std::printf("game_server: port %d\n", options.port);
    std::fflush(stdout);

    // The game's end stops the server from a handler; this wakes main then.
#ifdef _WIN32
    std::thread watcher([&] {
        server.wait();
        SetEvent(stop_requested);
    });
    WaitForSingleObject(stop_requested, INFINITE);
#else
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

    std::lock_guard guard(table.lock);
    std::printf("%s\n", table.over ? table.result.c_str() : "game_server: stopped");
    return 0;
}
