// Private to the library (not installed): the hooks by which a server object
// takes the process-wide routing of the server core while it runs. The core
// stays one: the object's requests are read, counted and answered by the
// same receive_client, only the handler it calls differs.
#pragma once

#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"

namespace crateclashers {

struct JsonParser;

// Called by receive_client in place of the handler lists: the client, the
// method (true for POST), the resource and the parameters (null for a GET).
// Gives what a RequestHandler gives: -1 for a failed request.
using RouteFunction = int (*)(Client *client, bool post, const char *resource, JsonParser *params);

// Takes the routing: every request goes to route and the client events to
// on_join and on_leave until release_routing. From then until the release,
// ini_server, add_handler and set_client_handlers are refused with a
// diagnostic. False (nothing changed) when the routing is taken already.
bool take_routing(RouteFunction route, ClientJoinHandler on_join, ClientLeaveHandler on_leave);

// Gives the routing back to the handler lists and the client events as
// they were before take_routing.
void release_routing();

// True in the threads the servers run (the responders, the acceptors, the
// client threads, whose handlers cannot wait for a stop).
bool in_server_thread();

// True while a launch routine's servers run (launched and not stopped).
bool servers_running();

}  // namespace crateclashers
