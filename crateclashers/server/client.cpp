#include "crateclashers/server/client.hpp"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

ClientList clist;
int id;

namespace {

using ClonePtr = std::unique_ptr<ServerSocket, FreeDeleter>;

static_assert(std::is_standard_layout_v<ClientRecord>);

// Records by id in a three-level table of atomic pointers, so that a lookup
// takes no lock: 2^11 * 2^10 * 2^10 slots cover every int id. Slots are
// filled once and never emptied.
constexpr int kLeafBits = 10;
constexpr int kMidBits = 10;
constexpr int kTopSize = 1 << (31 - kLeafBits - kMidBits);

struct Leaf {
    std::atomic<ClientRecord *> slot[1 << kLeafBits] = {};
};
struct Mid {
    std::atomic<Leaf *> leaf[1 << kMidBits] = {};
};

struct Registry {
    std::mutex lock;
    std::atomic<Mid *> top[kTopSize] = {};
    // Ids handed out, published after their record is complete: a lookup
    // below it finds a filled slot.
    std::atomic<int> published{0};
    ClientListNode *tail = nullptr;
    ClientRecord *live_head = nullptr;  // registered clients in id order
    ClientRecord *live_tail = nullptr;
    // Registered clients in all and per peer address (of the request
    // connection), for the admission caps.
    int registered = 0;
    std::unordered_map<std::uint32_t, int> per_address;
};

// Never destroyed: detached client threads may still use it while the
// process exits.
Registry &registry() {
    static Registry *instance = new Registry;
    return *instance;
}

// The record of a published id, or null.
ClientRecord *lookup(Registry &r, int client_id) {
    if (client_id < 0 || client_id >= r.published.load(std::memory_order_acquire))
        return nullptr;
    const auto index = static_cast<unsigned>(client_id);
    Mid *mid = r.top[index >> (kLeafBits + kMidBits)].load(std::memory_order_acquire);
    if (mid == nullptr)
        return nullptr;
    Leaf *leaf = mid->leaf[(index >> kLeafBits) & ((1U << kMidBits) - 1)].load(
        std::memory_order_acquire);
    if (leaf == nullptr)
        return nullptr;
    return leaf->slot[index & ((1U << kLeafBits) - 1)].load(std::memory_order_acquire);
}

// The record for a new id, made on first use. Needs the registry's lock.
ClientRecord *slot_for(Registry &r, int client_id) {
    const auto index = static_cast<unsigned>(client_id);
    std::atomic<Mid *> &top = r.top[index >> (kLeafBits + kMidBits)];
    if (top.load(std::memory_order_relaxed) == nullptr)
        top.store(new Mid, std::memory_order_release);
    std::atomic<Leaf *> &leaf =
        top.load(std::memory_order_relaxed)->leaf[(index >> kLeafBits) & ((1U << kMidBits) - 1)];
    if (leaf.load(std::memory_order_relaxed) == nullptr)
        leaf.store(new Leaf, std::memory_order_release);
    std::atomic<ClientRecord *> &slot =
        leaf.load(std::memory_order_relaxed)->slot[index & ((1U << kLeafBits) - 1)];
    if (slot.load(std::memory_order_relaxed) == nullptr)
        slot.store(new ClientRecord, std::memory_order_release);
    return slot.load(std::memory_order_relaxed);
}

void set_up(Connection &connection, ClientRecord *owner, ServerSocket *endpoint,
            bool notification) {
    connection.owner = owner;
    connection.endpoint = endpoint;
    connection.notification = notification;
}

// What the endpoint pointers of a departed client name once its clones are
// released: no connection, so nothing read through them reaches a descriptor.
ServerSocket *departed_endpoint() {
    static ServerSocket endpoint{
        .type = SERV_TCP,
        .socket = -1,
        .socket_client = -1,
        .addr = {},
        .client_addr = {},
        .addr_len = sizeof(SocketAddress),
        .bind_op = server_bind_tcp,
        .receive_op = server_receive_tcp,
        .send_op = server_send_tcp,
        .accept_op = server_accept_tcp,
    };
    return &endpoint;
}

// Releases what a session holds. Needs that no pin holds it.
void destroy_session(ClientRecord *record, ClientSession *session) {
    for (Connection *connection : {&session->request, &session->notify})
        connection_discard(*connection);
    writer_forget(record);
    free(record->client.request_server);
    free(record->client.notify_server);
    // Readers of a departed client's fields may race with this: each
    // pointer is written whole.
    std::atomic_ref(record->client.request_server).store(departed_endpoint());
    std::atomic_ref(record->client.notify_server).store(departed_endpoint());
    delete session;
}

// Needs the registry's lock.
void unlink_live(Registry &r, ClientRecord *record) {
    if (record->live_prev != nullptr)
        record->live_prev->live_next = record->live_next;
    else
        r.live_head = record->live_next;
    if (record->live_next != nullptr)
        record->live_next->live_prev = record->live_prev;
    else
        r.live_tail = record->live_prev;
    record->live_prev = record->live_next = nullptr;
}

}  // namespace

int admit_client(ServerSocket *request, ServerSocket *notify, int per_address, int total,
                 std::string received) {
    ClonePtr request_clone(server_clone(request));
    ClonePtr notify_clone(server_clone(notify));
    if (request_clone == nullptr || notify_clone == nullptr)
        return kAdmitNoMemory;
    const std::uint32_t address = request->client_addr.address;

    std::unique_ptr<ClientSession> session(new (std::nothrow) ClientSession);
    if (session == nullptr)
        return kAdmitNoMemory;
    if (!platform::kShutdownWakesReceive && !session->removal.open())
        return kAdmitNoMemory;
    session->received = std::move(received);

    Registry &r = registry();
    ClientRecord *record;
    {
        std::lock_guard guard(r.lock);
        if (clist.count == INT_MAX)
            return kAdmitNoMemory;
        if (r.registered >= total)
            return kAdmitServerFull;
        int *from_address;
        try {
            from_address = &r.per_address[address];
            if (*from_address >= per_address) {
                if (*from_address == 0)
                    r.per_address.erase(address);
                return kAdmitAddressFull;
            }
            record = slot_for(r, clist.count);
        } catch (const std::bad_alloc &) {
            return kAdmitNoMemory;
        }
        ++*from_address;
        ++r.registered;
        record->client = Client{clist.count, request_clone.release(), notify_clone.release()};
        record->node = ClientListNode{0, &record->client, nullptr};
        set_up(session->request, record, record->client.request_server, false);
        set_up(session->notify, record, record->client.notify_server, true);
        record->session.store(session.get());
        record->removed.store(false, std::memory_order_relaxed);
        record->closed.store(false, std::memory_order_relaxed);
        record->reason.store(0, std::memory_order_relaxed);
        record->peer_gone.store(false, std::memory_order_relaxed);
        record->vanished.store(false, std::memory_order_relaxed);
        record->peer_address.store(address, std::memory_order_relaxed);

        if (clist.head == nullptr)
            clist.head = &record->node;
        else
            r.tail->next = &record->node;
        r.tail = &record->node;
        record->live_prev = r.live_tail;
        record->live_next = nullptr;
        if (r.live_tail != nullptr)
            r.live_tail->live_next = record;
        else
            r.live_head = record;
        r.live_tail = record;
        ++id;
        ++clist.count;
        r.published.store(clist.count, std::memory_order_release);
    }
    // Published already, so a removal may come first: under the connection's
    // lock, which the removal's close takes, the descriptor is watched only
    // while still open (a closed number may belong to another socket by now).
    // Nobody releases the session before this returns.
    ClientSession *held = session.release();
    int errnum = 0;
    bool watched = true;
    {
        std::lock_guard guard(held->notify.lock);
        if (!record->removed.load(std::memory_order_acquire))
            watched = writer_watch(&held->notify, &errnum);
    }
    // Unwatched, a closed peer would never be noticed nor a queue drained.
    if (!watched)
        writer_failed(record, errnum);
    return record->client.id;
}

int add_client(ServerSocket *request, ServerSocket *notify) {
    const int result = admit_client(request, notify, INT_MAX, INT_MAX);
    return result >= 0 ? result : -1;
}

Client *get_client(int client_id) {
    ClientRecord *record = lookup(registry(), client_id);
    if (record == nullptr || record->removed.load(std::memory_order_acquire))
        return nullptr;
    return &record->client;
}

ClientRecord *client_record(int client_id) {
    return lookup(registry(), client_id);
}

namespace {

// Where a client thread waits for its removal to close both connections:
// one lock and condition for all records, set rarely (once per departure).
// Not std::atomic's wait: without a futex (Windows) the runtime can miss
// its notify, and the thread would never leave.
struct Closings {
    std::mutex lock;
    std::condition_variable changed;
};

Closings &closings() {
    static Closings c;
    return c;
}

// After a record's closed was set: wakes whoever waits for it.
void tell_closed() {
    Closings &c = closings();
    { std::lock_guard guard(c.lock); }
    c.changed.notify_all();
}

}  // namespace

bool cut_client(ClientRecord *record, int reason) {
    Registry &r = registry();
    {
        std::lock_guard guard(r.lock);
        if (record->removed.load(std::memory_order_relaxed))
            return false;
        // A peer that receptions saw vanish left for that reason, whichever
        // path noticed it first.
        if (reason == kLeaveClosed && record->vanished.load(std::memory_order_relaxed))
            reason = kLeaveVanished;
        record->reason.store(reason, std::memory_order_relaxed);
        record->removed.store(true, std::memory_order_release);
        record->node.removed = 1;
        unlink_live(r, record);
        --r.registered;
        const auto from_address = r.per_address.find(record->peer_address.load(std::memory_order_relaxed));
        if (from_address != r.per_address.end() && --from_address->second <= 0)
            r.per_address.erase(from_address);
    }
    // Shutting the connections down wakes a reception blocked on them, so
    // the reception lock comes free once its thread runs. What the queues
    // hold goes at once, under the connection locks alone: on a busy machine
    // that thread may take a while to run, and the outbound budget counts on
    // the bytes of the clients it cuts off. The session is released only
    // after closed is set, but a pin costs nothing.
    SessionPin session(record);
    if (session) {
        const Client &client = record->client;
        platform::socket_shutdown(platform::socket_from_number(client.request_server->socket_client));
        platform::socket_shutdown(platform::socket_from_number(client.notify_server->socket_client));
        if (session->removal.socket() != platform::kNoSocket)
            session->removal.raise();
        for (Connection *connection : {&session->request, &session->notify}) {
            std::lock_guard guard(connection->lock);
            writer_unwatch(connection);
            connection_discard(*connection);
        }
    }
    return true;
}

void close_cut_client(ClientRecord *record) {
    // A failed close reports under the connection locks: its line is only queued.
    const OutputQueueOnly queue_only;
    SessionPin session(record);
    if (session) {
        Client &client = record->client;
        {
            std::scoped_lock locks(session->request.lock, session->request_read);
            server_close_client(client.request_server);
        }
        {
            std::lock_guard guard(session->notify.lock);
            server_close_client(client.notify_server);
        }
    }
    record->closed.store(true, std::memory_order_release);
    tell_closed();
    give_back_dropped_memory();
}

bool drop_client(ClientRecord *record, int reason) {
    if (!cut_client(record, reason))
        return false;
    close_cut_client(record);
    return true;
}

void release_session(ClientRecord *record) {
    // Only a client whose removal has closed both connections.
    if (!record->closed.load(std::memory_order_acquire))
        return;
    ClientSession *session = record->session.exchange(nullptr);
    if (session == nullptr)
        return;
    // Pins last one send or one drain at most: none blocks. Sequentially
    // consistent, as the pin's own steps: a pin that this does not see
    // finds the pointer empty.
    while (record->users.load() != 0)
        std::this_thread::yield();
    destroy_session(record, session);
}

void drop_all_clients(int reason) {
    Registry &r = registry();
    for (;;) {
        ClientRecord *record;
        {
            std::lock_guard guard(r.lock);
            record = r.live_head;
        }
        if (record == nullptr)
            return;
        drop_client(record, reason);
    }
}

void wait_closed(ClientRecord *record) {
    Closings &c = closings();
    std::unique_lock guard(c.lock);
    c.changed.wait(guard, [record] { return record->closed.load(std::memory_order_acquire); });
}

bool client_removed(Client *client) {
    return record_of(client)->removed.load(std::memory_order_acquire);
}

void live_clients(std::vector<Client *> &clients) {
    Registry &r = registry();
    clients.clear();
    std::lock_guard guard(r.lock);
    for (ClientRecord *record = r.live_head; record != nullptr; record = record->live_next)
        clients.push_back(&record->client);
}

void remove_client(int client_id) {
    ClientRecord *record = lookup(registry(), client_id);
    if (record != nullptr)
        drop_client(record, kLeaveRemoved);
}

void clean_clientlist() {
    writer_stop();
    Registry &r = registry();
    std::vector<std::pair<ClientRecord *, ClientSession *>> sessions;
    {
        std::lock_guard guard(r.lock);
        const int count = r.published.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
            ClientRecord *record = lookup(r, i);
            if (record == nullptr)
                continue;
            Client &client = record->client;
            ClientSession *session = record->session.exchange(nullptr);
            if (!record->removed.load(std::memory_order_relaxed)) {
                if (session != nullptr) {
                    server_close_client(client.request_server);
                    server_close_client(client.notify_server);
                }
                record->removed.store(true, std::memory_order_release);
                record->closed.store(true, std::memory_order_release);
            }
            if (session != nullptr)
                sessions.emplace_back(record, session);
            record->live_prev = record->live_next = nullptr;
        }
        r.published.store(0, std::memory_order_release);
        r.tail = nullptr;
        r.live_head = r.live_tail = nullptr;
        r.registered = 0;
        r.per_address.clear();
        clist.count = 0;
        clist.head = nullptr;
        id = 0;
    }
    // No other thread uses the registry now; the writer's lock is not taken
    // under the registry's.
    for (const auto &[record, session] : sessions)
        destroy_session(record, session);
}

int get_number_client() {
    return registry().published.load(std::memory_order_acquire);
}

std::vector<int> live_client_ids() {
    Registry &r = registry();
    std::vector<int> ids;
    std::lock_guard guard(r.lock);
    for (ClientRecord *record = r.live_head; record != nullptr; record = record->live_next)
        ids.push_back(record->client.id);
    return ids;
}

int live_client_count() {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    return r.registered;
}

}  // namespace crateclashers
