#include "crateclashers/server/client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

ClientList clist;
int id;

namespace {

using ClonePtr = std::unique_ptr<ServerSocket, FreeDeleter>;

// What the registry keeps per client beside the public record.
struct ClientRecord {
    Client client;  // first member: a Client pointer is the record's address
    std::mutex request_write;
    std::mutex request_read;
    std::mutex notify_write;
    // Set under the registry's lock before any connection is closed, and read
    // under a connection lock: a sender that sees false holds a descriptor
    // that the removal cannot close before the sender lets the lock go.
    std::atomic<bool> removed{false};
};
static_assert(std::is_standard_layout_v<ClientRecord>);

ClientRecord *record_of(Client *client) {
    return reinterpret_cast<ClientRecord *>(client);
}

// One registration: its list node and its record, side by side in one slot.
struct Registration {
    Registration(int client_id, ServerSocket *request, ServerSocket *notify) {
        record.client = Client{client_id, request, notify};
        node = ClientListNode{0, &record.client, nullptr};
    }
    ClientRecord record;
    ClientListNode node;
};

// Records are kept until the registry is emptied, even after a removal, so
// that a Client pointer from get_client never dangles. The deque is the index
// beside the public list: slot p holds id p, and appending never moves a slot.
struct Registry {
    std::mutex lock;
    std::deque<Registration> slots;
    ClientListNode *tail = nullptr;
};

// Never destroyed: detached client threads may still use it while the
// process exits.
Registry &registry() {
    static Registry *instance = new Registry;
    return *instance;
}

// The slot of a handed-out id, or null. Needs the registry's lock.
Registration *find(Registry &r, int client_id) {
    if (client_id < 0 || client_id >= clist.count)
        return nullptr;
    return &r.slots[static_cast<size_t>(client_id)];
}

void close_connections(Client &client) {
    server_close_client(client.request_server);
    server_close_client(client.notify_server);
}

int send_on(ClientRecord *record, std::mutex &lock, ServerSocket *endpoint, const char *text) {
    std::lock_guard guard(lock);
    if (record->removed.load(std::memory_order_acquire))
        return -1;
    if (endpoint->send_op(endpoint, text))
        return 1;
    // Part of the text may have gone out (a send timeout cuts it anywhere):
    // end the connection so that the peer and the client's thread see it closed.
    shutdown(endpoint->socket_client, SHUT_RDWR);
    return 0;
}

}  // namespace

int add_client(ServerSocket *request, ServerSocket *notify) {
    ClonePtr request_clone(server_clone(request));
    ClonePtr notify_clone(server_clone(notify));
    if (request_clone == nullptr || notify_clone == nullptr)
        return -1;

    Registry &r = registry();
    std::lock_guard guard(r.lock);
    if (clist.count == INT_MAX)
        return -1;
    try {
        r.slots.emplace_back(id, request_clone.get(), notify_clone.get());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    request_clone.release();
    notify_clone.release();

    Registration &slot = r.slots.back();
    if (clist.head == nullptr) {
        clist.head = &slot.node;
    } else {
        r.tail->next = &slot.node;
    }
    r.tail = &slot.node;
    ++id;
    ++clist.count;
    return slot.record.client.id;
}

Client *get_client(int client_id) {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    Registration *slot = find(r, client_id);
    if (slot == nullptr || slot->node.removed)
        return nullptr;
    return &slot->record.client;
}

void remove_client(int client_id) {
    Registry &r = registry();
    ClientRecord *record;
    {
        std::lock_guard guard(r.lock);
        Registration *slot = find(r, client_id);
        if (slot == nullptr || slot->node.removed)
            return;
        slot->node.removed = 1;
        record = &slot->record;
        record->removed.store(true, std::memory_order_release);
    }
    // Only this call closes these connections. Shutting them down first wakes
    // a reception or a send blocked on them, so the locks come free at once.
    Client &client = record->client;
    shutdown(client.request_server->socket_client, SHUT_RDWR);
    shutdown(client.notify_server->socket_client, SHUT_RDWR);
    {
        std::scoped_lock locks(record->request_write, record->request_read);
        server_close_client(client.request_server);
    }
    {
        std::lock_guard guard(record->notify_write);
        server_close_client(client.notify_server);
    }
}

void clean_clientlist() {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    for (Registration &slot : r.slots) {
        if (!slot.node.removed)
            close_connections(slot.record.client);
        free(slot.record.client.request_server);
        free(slot.record.client.notify_server);
    }
    r.slots.clear();
    r.tail = nullptr;
    clist.count = 0;
    clist.head = nullptr;
    id = 0;
}

int get_number_client() {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    return clist.count;
}

int client_send_request(Client *client, const char *text) {
    ClientRecord *record = record_of(client);
    return send_on(record, record->request_write, client->request_server, text);
}

int client_send_notify(Client *client, const char *text) {
    ClientRecord *record = record_of(client);
    return send_on(record, record->notify_write, client->notify_server, text);
}

ssize_t client_receive(Client *client, void *buffer, size_t length) {
    ClientRecord *record = record_of(client);
    std::lock_guard guard(record->request_read);
    if (record->removed.load(std::memory_order_acquire)) {
        memset(buffer, 0, length);
        return 0;
    }
    ServerSocket *endpoint = client->request_server;
    return endpoint->receive_op(endpoint, buffer, length);
}

}  // namespace crateclashers
