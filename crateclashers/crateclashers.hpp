// Everything a host program uses: the server, its registry, the JSON reader
// and builder, the error log and the utilities.
#pragma once

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/lists/arraylist.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/log/output.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/server/admission.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/limits.hpp"
#include "crateclashers/server/server_info.hpp"
#include "crateclashers/util/file.hpp"
#include "crateclashers/util/str.hpp"
