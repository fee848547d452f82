// The resources that crateclashers-host serves.
#pragma once

#include <cstddef>
#include <string>

namespace crateclashers {

// Registers the GET and POST handlers of the host after ini_server, and the
// join and leave handlers that print a line per event and tell the other
// clients POST left {"id": N} when one leaves. maps_dir
// is the map directory, read at each request; POST map refuses files larger
// than max_map_bytes. Neither may change while the server runs.
void register_resources(const std::string &maps_dir, size_t max_map_bytes);

}  // namespace crateclashers
