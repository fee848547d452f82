// A complete game server: answers discovery, serves GET ping and lives until
// the process is ended.
//   example_host [PORT [DISCOVERY_PORT]]
// Requests on TCP port PORT (default 18642), notifications on PORT + 1,
// discovery on UDP port DISCOVERY_PORT (default 18624).
#include <unistd.h>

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

int main(int argc, char **argv) {
    // The notification port PORT + 1 must be a port too.
    const int port = port_argument(argc, argv, 1, crateclashers::kDefaultPort, 65534);
    const int discovery = port_argument(argc, argv, 2, crateclashers::kDefaultDiscoveryPort, 65535);
    if (port < 0 || discovery < 0 || argc > 3) {
        std::fprintf(stderr, "usage: %s [PORT [DISCOVERY_PORT]]\n", argv[0]);
        return 2;
    }
    crateclashers::ini_server();
    crateclashers::add_handler("GET", "ping", ping);
    if (crateclashers::launch_udp_server(discovery) == 0 ||
        crateclashers::launch_tcp_server(port) == 0)
        return 1;
    std::printf("serving on port %d, discovery on port %d\n", port, discovery);
    std::fflush(stdout);
    for (;;)
        pause();
}
