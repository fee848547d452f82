// Registry of the connected game clients. A client's id is its position in a
// singly linked list; removed clients keep their node, so ids are never
// reused until the whole registry is emptied. Every operation may be called
// from any thread; no lock is ever held across a send or a reception.
#pragma once

#include <vector>

#include "crateclashers/net/server_udp.hpp"

namespace crateclashers {

// One registered client and its own clones of the two endpoints on which it
// was accepted.
struct Client {
    int id;                        // equal to its node's position in the list
    ServerSocket *request_server;  // socket_client: the request connection
    ServerSocket *notify_server;   // socket_client: the notification connection
};

struct ClientListNode {
    int removed;           // 1 once the client was removed
    Client *client;        // the node's client
    ClientListNode *next;  // null at the end of the list
};

struct ClientList {
    int count;             // nodes in the list, removed clients included
    ClientListNode *head;  // null when empty
};

// The registry and the next id to hand out. Both are changed under the
// registry's lock only: while other threads may use the registry, read them
// through get_number_client.
extern ClientList clist;
extern int id;

// Registers a client with clones of both endpoints (each holding a connection
// just accepted) and returns its id; -1 when memory runs out, the connections
// then still belong to the caller.
int add_client(ServerSocket *request, ServerSocket *notify);

// The registered client with that id, or null (unknown or removed). The record
// stays owned by the registry and stays readable, also once the client was
// removed; sends to a removed client fail. Takes no lock. Once a removed
// client's thread has ended, its endpoint clones are released and the record's
// endpoint pointers name one shared endpoint without a connection: read a
// client's endpoints (its peer address) while it is registered, for example
// in its on_join, not from a pointer kept across its departure.
Client *get_client(int id);

// Closes both connections of a registered client and marks it removed; nothing
// for an unknown or already removed id. Sends to it fail from then on.
void remove_client(int id);

// Closes every connection still open, releases every clone, empties the list,
// ends the writer thread and starts ids again from 0. Only while no other
// thread uses the registry.
void clean_clientlist();

// Number of ids handed out since the registry was last empty, removed
// clients included.
int get_number_client();

// The ids of the clients registered now (not removed), in id order: a walk
// of the registered clients alone, however many ids were handed out.
std::vector<int> live_client_ids();

// The number of clients registered now (not removed).
int live_client_count();

}  // namespace crateclashers
