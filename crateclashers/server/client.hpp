// Registry of the connected game clients. A client's id is its position in a
// singly linked list; removed clients keep their node, so ids are never
// reused until the whole registry is emptied. Every operation takes the
// registry's lock and may be called from any thread; the lock is never held
// across a send or a reception.
#pragma once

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
// stays owned by the registry and stays readable until clean_clientlist, even
// once the client was removed.
Client *get_client(int id);

// Closes both connections of a registered client and marks it removed; nothing
// for an unknown or already removed id. Sends to it fail from then on.
void remove_client(int id);

// Closes every connection still open, releases every record and node, and
// starts ids again from 0. Only while no other thread uses the registry.
void clean_clientlist();

// Number of ids handed out since the registry was last empty, removed
// clients included.
int get_number_client();

// Connection access for the request dispatch. Each connection of a client has
// its own lock, so two messages never interleave on it, and a removal closes
// a connection only under that lock: nothing is read from or written to a
// closed descriptor, whose number the next accept may hand to another client.

// Sends text on the client's request connection: 1 sent; 0 failed, after
// which the connection is shut down (a cut message would corrupt the stream);
// -1 when the client was removed (nothing sent). client comes from get_client.
int client_send_request(Client *client, const char *text);

// As client_send_request, on the notification connection.
int client_send_notify(Client *client, const char *text);

// One reception on the request connection through its receive_op (which
// zero-fills length bytes first); for a removed client the buffer is only
// zero-filled and the result is 0, as for a peer that closed.
ssize_t client_receive(Client *client, void *buffer, size_t length);

}  // namespace crateclashers
