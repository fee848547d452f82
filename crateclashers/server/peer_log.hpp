// Private to the library (not installed): the log budget of each peer
// address, so that one machine cannot flood the log. Diagnostics written in
// a peer's scope (DiagPeer of log/progress.hpp) pass this budget; past it
// they are counted and summarised in one line a second per address.
#pragma once

#include <cstdint>

namespace crateclashers {

// Takes one line from the budget of address (IPv4, network order) under the
// server's limits: true when the line may be written; false when it is
// counted for the address's summary instead.
bool peer_line_allowed(uint32_t address);

// Writes the summaries that are still pending, due or not (at a stop).
void peer_log_flush();

}  // namespace crateclashers
