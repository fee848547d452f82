// A small game client: finds a server (or takes the one named), connects,
// posts a move and prints every notification until Ctrl-C.
//
//   example_client [--host H] [--port P] [--probe ADDRESS] [--discovery-port D]
//                  [--wait S]
//
// Without --host it sends the discovery probes to ADDRESS (default the LAN
// broadcast 255.255.255.255) on UDP port D (default 18624) and takes the first
// server that answers within S seconds (default 1), on the request port its
// details name. P is the game's own port (default 18642, as
// crateclashers-host), for --host and for a server that tells no details.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crateclashers/client/client.hpp"

namespace cc = crateclashers::client;

namespace {

struct Options {
    std::string host;
    int port = crateclashers::kDefaultPort;
    std::string probe = "255.255.255.255";
    int discovery_port = crateclashers::kDefaultDiscoveryPort;
    int wait_seconds = 1;
};

bool parse_options(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (name == "--host")
            options.host = value;
        else if (name == "--port")
            options.port = std::atoi(value);
        else if (name == "--probe")
            options.probe = value;
        else if (name == "--discovery-port")
            options.discovery_port = std::atoi(value);
        else if (name == "--wait")
            options.wait_seconds = std::atoi(value);
        else
            return false;
    }
    return true;
}

// Each line goes out in one write, so lines of two threads never mix.
void print_line(const std::string &line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

#ifdef _WIN32
// Set by Ctrl-C, Ctrl-Break or the console's close, which the system tells
// in a thread of its own.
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
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--host H] [--port P] [--probe ADDRESS] [--discovery-port D] "
                     "[--wait S]\n",
                     argv[0]);
        return 2;
    }

#ifdef _WIN32
    // Started in a process group of its own, a program begins with Ctrl-C
    // ignored: taken back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    // Ctrl-C is taken by sigwait below, on the main thread only: blocked
    // before the connection starts its thread, which inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#endif

    if (options.host.empty()) {
        cc::DiscoverOptions discover;
        discover.targets = {{options.probe, options.discovery_port}};
        discover.count = 1;
        discover.timeout = std::chrono::seconds(options.wait_seconds);
        std::vector<cc::FoundServer> servers;
        if (const cc::Error error = cc::discover(discover, servers)) {
            std::fprintf(stderr, "discovery failed: %s\n", error.message.c_str());
            return 1;
        }
        if (servers.empty()) {
            std::fprintf(stderr, "no server answered on %s:%d\n", options.probe.c_str(),
                         options.discovery_port);
            return 1;
        }
        const cc::FoundServer &found = servers[0];
        options.host = found.address;
        if (found.detailed) {
            options.port = found.port;
            print_line("found " + found.name + " at " + options.host + ":" +
                       std::to_string(found.port) + ", " + std::to_string(found.players) + "/" +
                       std::to_string(found.max_players) + " players");
        } else {
            print_line("found a server at " + options.host);
        }
    }

    cc::Connection game;
    if (const cc::Error error = game.open(options.host, options.port)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    const cc::Error started = game.on_notification(
        [](const cc::Notification &note) {
            print_line("notification " + note.method + " " + note.resource + ": " + note.text);
        },
        [](const cc::Error &end) { print_line("notifications ended: " + end.message); });
    if (started) {
        std::fprintf(stderr, "%s\n", started.message.c_str());
        return 1;
    }

    // The move: the sample host's say resource tells it to every client.
    cc::Object move;
    move.add_string("text", "moves east");
    move.add_integer("dx", 1);
    move.add_integer("dy", 0);
    cc::Reply reply;
    if (const cc::Error error = game.post("say", move, reply)) {
        std::fprintf(stderr, "the move failed: %s\n", error.message.c_str());
        return 1;
    }
    print_line("reply: " + reply.text);

#ifdef _WIN32
    WaitForSingleObject(stop_requested, INFINITE);
#else
    int signal_number = 0;
    sigwait(&stop, &signal_number);
#endif
    game.close();
    return 0;
}
