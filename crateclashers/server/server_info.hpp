// What the server says of itself to a server browser, and the bound on its
// players: a name, the maximum number of players (0: no maximum of the
// game's own, the client caps of limits.hpp still hold) and extras that the
// host adds (map, game mode). Safe from any thread, also while the server runs.
#pragma once

#include <cstddef>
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

// Longest name in the details answer, in bytes: a longer one is cut at a
// character boundary, so that the required members always fit the answer.
inline constexpr size_t kServerNameMax = 64;

// The details answer of discovery, at most limit bytes (limit at least
// kDetailsProbeSize): {"port": port, "name": ..., "players": players,
// "max_players": max_players, "version": kProtocolVersion}, then the extras
// of info in order as strings, as many as fit whole; an extra with an empty
// key or a key the object has already is left out. Names and extras are
// escaped, so any JSON reader takes the text.
std::string details_answer(const ServerInfo &info, int port, int players, int max_players,
                           size_t limit);

}  // namespace crateclashers
