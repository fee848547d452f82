// What the server says of itself to a server browser, and the bound on its
// players: a name, the maximum number of players (0: no maximum of the
// game's own, the client caps of limits.hpp still hold) and extras that the
// host adds (map, game mode). Safe from any thread, also while the server runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace crateclashers {

struct ServerInfo {
    std::string name;  // empty: the discovery answer names the server "crateclashers"
    int max_players = 0;
    // Further members of the discovery answer, in order: each a key and a
    // text value (for example {"map", "arena"}). Keys the answer has already
    // (port, name, players, max_players, version) are left out.
    std::vector<std::pair<std::string, std::string>> extras;
};

// Replaces what the server says of itself.
void set_server_info(const ServerInfo &info);

// A copy of what the server says of itself now.
ServerInfo server_info();

}  // namespace crateclashers
