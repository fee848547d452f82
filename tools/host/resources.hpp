// The resources that crateclashers-host serves.
#pragma once

#include <string>

namespace crateclashers {

// Registers the GET and POST handlers of the host after ini_server. maps_dir
// is the map directory, read at each request; it must stay unchanged while
// the server runs.
void register_resources(const std::string &maps_dir);

}  // namespace crateclashers
