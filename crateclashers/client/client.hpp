// Everything a game client uses: discovery, the connection with its
// requests and notifications, the objects to post and the values read.
#pragma once

#include "crateclashers/client/address.hpp"
#include "crateclashers/client/connection.hpp"
#include "crateclashers/client/discovery.hpp"
#include "crateclashers/client/object.hpp"
#include "crateclashers/client/status.hpp"
#include "crateclashers/client/value.hpp"
