// A complete game server: answers discovery, serves GET ping, says who joins
// and who leaves, and stops cleanly on Ctrl-C or SIGTERM.
//   example_host [PORT [DISCOVERY_PORT]]
// Requests on TCP port PORT (default 18642), notifications on PORT + 1,
// discovery on UDP port DISCOVERY_PORT (default 18624). On Windows Ctrl-C,
// Ctrl-Break and the console's close stand for the signals.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "crateclashers/crateclashers.hpp"
#include "crateclashers/server/protocol.hpp"

// Names stay qualified: the library has process-wide records named id, error,
// get and post, which a using-directive would make clash with a game's own.
int ping(int client, crateclashers::JsonParser *) {
    crateclashers::JsonEncoder reply;
    crateclashers::ini_encoder(&reply);
    crateclashers::add_string(&reply, "etat", "ok");
    const int sent = crateclashers::send_client(client, &reply);
    crateclashers::clean_json_encoder(&reply);
    return sent == 1 ? 1 : -1;
}

// Run in the client's own thread, before its first request is read.
void joined(int client) {
    std::printf("player %d joined\n", client);
    std::fflush(stdout);
}

// Run once per player that joined, after both of its connections closed;
// reason is one of the LEAVE_ constants.
void left(int client, int reason) {
    std::printf("player %d left (reason %d)\n", client, reason);
    std::fflush(stdout);
}

// Argument index of argv as a port up to highest, fallback when it is absent,
// or -1 when it is no such port.
int port_argument(int argc, char **argv, int index, int fallback, long highest) {
    if (index >= argc)
        return fallback;
    char *end = nullptr;
    const long port = std::strtol(argv[index], &end, 10);
    return *argv[index] != '\0' && *end == '\0' && port >= 1 && port <= highest
               ? static_cast<int>(port)
               : -1;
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

int main(int argc, char **argv) {
    // The notification port PORT + 1 must be a port too.
    const int port = port_argument(argc, argv, 1, crateclashers::kDefaultPort, 65534);
    const int discovery = port_argument(argc, argv, 2, crateclashers::kDefaultDiscoveryPort, 65535);
    if (port < 0 || discovery < 0 || argc > 3) {
        std::fprintf(stderr, "usage: %s [PORT [DISCOVERY_PORT]]\n", argv[0]);
        return 2;
    }
#ifdef _WIN32
    // Started in a process group of its own, a program begins with Ctrl-C
    // ignored: taken back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    // Blocked before the launch, so the server's threads inherit the mask and
    // the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

    crateclashers::ini_server();
    crateclashers::add_handler("GET", "ping", ping);
    crateclashers::set_client_handlers(joined, left);
    if (crateclashers::launch_udp_server(discovery) == 0 ||
        crateclashers::launch_tcp_server(port) == 0) {
        crateclashers::stop_server();
        return 1;
    }
    std::printf("serving on port %d, discovery on port %d\n", port, discovery);
    std::fflush(stdout);

#ifdef _WIN32
    WaitForSingleObject(stop_requested, INFINITE);
#else
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
#endif
    // Ends every thread and closes every connection and port; each connected
    // player leaves with LEAVE_STOPPED. The server could be launched again.
    crateclashers::stop_server();
    std::printf("stopped\n");
    return 0;
}
