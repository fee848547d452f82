/*
 * Runs one game server object on the process-wide core by lending that core three hooks, route,
 * joined and left, for the length of a run. The hooks are plain functions, so they find the object
 * through g_running, look the player up in State and call the registered handler or event. start
 * claims g_running, takes the routing, opens the ports and leaves a stopper thread waiting. A stop
 * sets a flag, upon which that thread ends the core and puts the process-wide settings back.
 * players_lock covers the player map and lock covers the run flags; neither is held while a
 * handler or event runs.
 */
#include "crateclashers/server/game_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/log/output.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/routing.hpp"

namespace crateclashers {

// Holds what the hooks, the stopper thread and the public methods share. It must outlive the
// stopper, which keeps a plain pointer to it; the destructor of GameServer sees to that by
// waiting.
struct GameServer::State {
    // Registration: written before the start only, so the client threads
    // read them without a lock.
    std::map<std::string, Handler, std::less<>> get_handlers;
    std::map<std::string, Handler, std::less<>> post_handlers;
    Handler fallback;
    JoinHandler on_join;
    LeaveHandler on_leave;
    bool progress = true;
    OutputSink sink;

    mutable std::mutex players_lock;  // players
    std::unordered_map<int, std::shared_ptr<Player>> players;

    std::mutex lock;  // the fields below
    std::condition_variable changed;
    bool running = false;
    bool stop_requested = false;
    // Atomic because send_to and find_player compare it without taking lock.
    std::atomic<std::uint64_t> generation{0};  // of the current or last run
    bool saved_progress = true;                // the progress switch before the start
    std::thread stopper;                       // carries the stop out
    // Several threads may wait for the same stop: the first one in joins the stopper, the next
    // finds it no longer joinable.
    std::mutex join_lock;                      // joining the stopper

    // Gives out a shared_ptr copy, so the lock covers the lookup alone and the player stays valid
    // for the caller even if it leaves meanwhile. Null for an unknown id.
    std::shared_ptr<Player> player(int id) const {
        std::lock_guard guard(players_lock);
        const auto it = players.find(id);
        return it != players.end() ? it->second : nullptr;
    }
};

namespace {

using State = GameServer::State;

// The running object's state, for the core's hooks; one at a time.
std::atomic<State *> g_running{nullptr};
// Counts the runs of all GameServer objects together, so a handle from one object does not match a
// run of another either.
std::atomic<std::uint64_t> g_generation{0};

// Set by stop() in a server thread: the stop waits until the handler or
// event that asked for it has returned.
thread_local bool t_stop_after = false;

// Sets the flag the stopper waits on and returns without waiting itself, which is why a server
// thread may end up here. Does nothing when no run is under way.
void request_stop(State &s) {
    std::lock_guard guard(s.lock);
    if (!s.running)
        return;
    s.stop_requested = true;
    s.changed.notify_all();
}

// Runs at the end of every handler and event, also when it threw.
struct DeferredStop {
    explicit DeferredStop(State &s) : state(s) {}
    ~DeferredStop() {
        if (t_stop_after) {
            // Cleared before the request, so that the next handler in this thread does not ask for
            // a stop again.
            t_stop_after = false;
            request_stop(state);
        }
    }
    State &state;
};

// A builder holding the members of object, for the core's send routines.
class Encoder {
  public:
    explicit Encoder(const Value &object) {
        // A null value (as {} gives it) is the empty object.
        if (!object.is_object() && object.kind() != Value::Kind::kNull)
            throw std::invalid_argument("a reply or a notification is a JSON object");
        // The kind is checked before this point because a constructor that throws gets no
        // destructor call: at the check there is nothing to clean up yet.
        ini_encoder(&encoder_);
        std::string member;
        for (const auto &[key, value] : object.members()) {
            member.clear();
            Value::write_member(member, key, value);
            add_value(&encoder_, member.c_str());
        }
    }
    ~Encoder() { clean_json_encoder(&encoder_); }
    // A copy would share the encoder's contents, and both destructors would clean them.
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
    JsonEncoder *get() { return &encoder_; }

  private:
    JsonEncoder encoder_;
};

std::string peer_text(const Client *client) {
    if (client == nullptr || client->request_server == nullptr)
        return std::string();
    const SocketAddress &peer = client->request_server->client_addr;
    char address[16];
    return std::string(platform::ipv4_text(socket_address_host(peer), address)) + ":" +
           std::to_string(socket_address_port(peer));
}

// Picks the handler by method and exact resource, or else the fallback, and answers for a handler
// that did not. Returns -1 when no handler can be called or the player is unknown, 0 once the
// request was handled; an exception from the handler passes through to the caller. A resource
// registered with an empty function also gives -1, as the fallback serves unregistered names only.
int route(Client *client, bool post, const char *resource, JsonParser *params) {
    State *s = g_running.load(std::memory_order_acquire);
    if (s == nullptr)
        return -1;
    const auto &handlers = post ? s->post_handlers : s->get_handlers;
    // The maps compare with std::less<>, so the lookup works on the view without building a
    // string.
    const auto it = handlers.find(std::string_view(resource));
    const GameServer::Handler *handler = it != handlers.end() ? &it->second : &s->fallback;
    // Held until the return, so the plain pointer inside the request stays valid for the whole
    // handler.
    const std::shared_ptr<Player> player = s->player(client->id);
    if (!*handler || player == nullptr)
        return -1;
    // Made before the request, so it is destroyed after it, and a stop the handler asked for is
    // passed on once the automatic answer below has gone out.
    const DeferredStop deferred(*s);
    Request request(post ? Method::kPost : Method::kGet, resource, player.get(), client,
                    params != nullptr ? Params(params) : Params());
    (*handler)(request);
    if (!request.answered())
        request.reply(Value::object());
    return 0;
}

void joined(int id) {
    State *s = g_running.load(std::memory_order_acquire);
    if (s == nullptr)
        return;
    // The handle carries the generation of this run, and the address is taken now, while the
    // connection is there to be asked.
    auto player =
        std::make_shared<Player>(PlayerHandle{id, s->generation.load()}, peer_text(get_client(id)));
    {
        // Entered before on_join runs, so that the event can already notify this player or find it
        // by its handle.
        std::lock_guard guard(s->players_lock);
        s->players[id] = player;
    }
    const DeferredStop deferred(*s);
    if (s->on_join)
        s->on_join(*player);
}

void left(int id, int reason) {
    State *s = g_running.load(std::memory_order_acquire);
    if (s == nullptr)
        return;
    // Declared before forget and so released after it: the map entry goes under players_lock,
    // while this reference keeps the player and its game data from being destroyed inside that
    // lock.
    const std::shared_ptr<Player> player = s->player(id);
    if (player == nullptr)
        return;
    // The data lives until the game's on_leave is done with it, also when
    // that throws.
    struct Forget {
        ~Forget() {
            std::lock_guard guard(state->players_lock);
            state->players.erase(id);
        }
        State *state;
        int id;
    } forget{s, id};
    const DeferredStop deferred(*s);
    if (s->on_leave)
        s->on_leave(*player, static_cast<LeaveReason>(reason));
}

void sink_line(const char *line, size_t length) {
    State *s = g_running.load(std::memory_order_acquire);
    if (s != nullptr && s->sink)
        s->sink(std::string_view(line, length));
}

std::string socket_error_text() {
    const int code = serrno.load(std::memory_order_relaxed);
    // A code outside 0 to 7 has no entry in the table and gives an empty text.
    return code >= 0 && code < 8 ? serrlib[code] : "";
}

// Sends object to the client of a player known to s; the result as notify gives it.
SendResult send_to(State &s, PlayerHandle handle, std::string_view resource, Encoder &message) {
    // The generation is compared before the id is used, since ids are given again in the next run.
    // A handle with id 2 of generation 1 gives kLeft in generation 2, even when a new player 2 is
    // connected.
    if (!handle || handle.generation != s.generation || s.player(handle.id) == nullptr)
        return SendResult::kLeft;
    Client *client = get_client(handle.id);
    if (client == nullptr)
        return SendResult::kLeft;
    // The core wants a null-terminated name, which a string_view does not promise.
    const std::string name(resource);
    if (notify_client(client, "POST", name.c_str(), message.get()) == 1)
        return SendResult::kSent;
    // A failed send to a client that is already removed counts as a leave, not as a failure.
    return client_removed(client) ? SendResult::kLeft : SendResult::kFailed;
}

}  // namespace

// A later answer is dropped before its object is even looked at.
void Request::reply(const Value &object) {
    if (answered_)
        return;
    // Built before answered_ is set: a value of the wrong kind throws here and leaves the request
    // unanswered, so a handler that catches the exception can still reply.
    Encoder reply(object);
    answered_ = true;
    sent_ = send_client(player_->id(), reply.get()) == 1;
}

void Request::reject(int code, std::string_view message) {
    // The code travels as text: 403 is sent as "403". It goes through reply, so a reject after an
    // answer is dropped too.
    reply(Value{{"statut", std::to_string(code)}, {"message", message}});
}

GameServer::GameServer() : state_(std::make_unique<State>()) {}

GameServer::~GameServer() {
    // The stopper must be joined before State goes away: it works on State until its end, and
    // destroying a std::thread that is still joinable terminates the process.
    stop();
    wait();
}

bool GameServer::running() const {
    std::lock_guard guard(state_->lock);
    return state_->running;
}

namespace {

// Registration holds before the start only: the client threads read it
// without a lock.
// without a lock. field() gives the place to set, looked up (a map entry
// made) only once the server is known not to run.
template <typename Field, typename T>
bool set_before_start(const GameServer &server, Field field, T value) {
    if (server.running())
        return false;
    field() = std::move(value);
    return true;
}

}  // namespace

bool GameServer::get(std::string resource, Handler handler) {
    // The lambda names a reference as its return type; without it, it would return a copy and the
    // assignment would miss the map entry.
    return set_before_start(
        *this, [&]() -> Handler & { return state_->get_handlers[std::move(resource)]; },
        std::move(handler));
}

bool GameServer::post(std::string resource, Handler handler) {
    return set_before_start(
        *this, [&]() -> Handler & { return state_->post_handlers[std::move(resource)]; },
        std::move(handler));
}

bool GameServer::fallback(Handler handler) {
    return set_before_start(
        *this, [&]() -> auto & { return state_->fallback; }, std::move(handler));
}

bool GameServer::on_join(JoinHandler handler) {
    return set_before_start(
        *this, [&]() -> auto & { return state_->on_join; }, std::move(handler));
}

bool GameServer::on_leave(LeaveHandler handler) {
    return set_before_start(
        *this, [&]() -> auto & { return state_->on_leave; }, std::move(handler));
}

bool GameServer::progress(bool on) {
    // Just stored here; start hands the switch to the core.
    return set_before_start(
        *this, [&]() -> auto & { return state_->progress; }, on);
}

bool GameServer::output(OutputSink sink) {
    return set_before_start(
        *this, [&]() -> auto & { return state_->sink; }, std::move(sink));
}

StartError GameServer::start(const StartOptions &options) {
    State &s = *state_;
    std::unique_lock guard(s.lock);
    if (s.running)
        return {"this GameServer runs already"};
    // A stop carried out earlier leaves its thread to be joined.
    if (s.stopper.joinable()) {
        // wait takes this same lock, so it must be released first. Another thread may start the
        // server in the gap, hence the second look at running.
        guard.unlock();
        wait();
        guard.lock();
        if (s.running)
            return {"this GameServer runs already"};
    }
    State *expected = nullptr;
    // One atomic step claims the process-wide slot, so of two objects starting together one is
    // refused. The hooks read the slot, so it is filled before they are installed.
    if (!g_running.compare_exchange_strong(expected, &s, std::memory_order_acq_rel))
        return {"another GameServer runs in this process: one server at a time"};
    if (servers_running() || !take_routing(route, joined, left)) {
        // Nothing else has been changed yet, so giving the slot back is all the cleanup this
        // refusal needs.
        g_running.store(nullptr, std::memory_order_release);
        return {
            "a server started with launch_tcp_server or launch_udp_server runs in this "
            "process: one server at a time (stop_server ends it)"};
    }
    // fetch_add returns the old count, so the first run gets 0 + 1 = 1, and 0 stays free to mean
    // no player.
    s.generation.store(g_generation.fetch_add(1, std::memory_order_relaxed) + 1);
    s.saved_progress = progress_lines();
    set_progress_lines(s.progress);
    if (s.sink)
        set_line_sink(sink_line);
    // Running from here on: a player may join, and its handlers may send or
    // ask for a stop, as soon as the ports listen.
    s.running = true;
    s.stop_requested = false;
    // Handlers may call running, broadcast or stop while the ports are being opened, and those
    // need this lock.
    guard.unlock();

    State *const state = &s;
    // Shared by a failed start and the stopper. It captures the pointer by value because start has
    // returned by the time the stopper calls it. running turns false last: whoever sees that finds
    // the routing and the process-wide slot free for a new start.
    const auto undo = [state] {
        {
            std::lock_guard players_guard(state->players_lock);
            state->players.clear();
        }
        set_line_sink(nullptr);
        set_progress_lines(state->saved_progress);
        release_routing();
        g_running.store(nullptr, std::memory_order_release);
        std::lock_guard done(state->lock);
        state->running = false;
        state->stop_requested = false;
        state->changed.notify_all();
    };
    std::string failure;
    // TCP comes first, and discovery is tried only once TCP listens. With port 5000 the message
    // names 5000 and 5001.
    if (launch_tcp_server(options.port) != 1) {
        failure = "cannot listen on TCP port " + std::to_string(options.port) + " (requests) and " +
                  std::to_string(options.port + 1) + " (notifications): " + socket_error_text();
    } else if (options.discovery_port != 0 && launch_udp_server(options.discovery_port) != 1) {
        failure = "cannot listen on UDP port " + std::to_string(options.discovery_port) +
                  " (discovery): " + socket_error_text();
    }
    if (!failure.empty()) {
        // Also closes the TCP side when only discovery failed. It comes before undo because left
        // does nothing once g_running is null, and players who joined meanwhile would miss their
        // on_leave.
        stop_server();
        undo();
        return {failure};
    }
    // Held until start returns. The new thread needs this lock first, so it cannot finish a run,
    // and no waiter can see running false, before stopper has been assigned.
    guard.lock();
    s.stopper = std::thread([state, undo] {
        {
            std::unique_lock wait_guard(state->lock);
            // The condition is tested before sleeping, so a stop asked for while the ports were
            // being opened is not lost.
            state->changed.wait(wait_guard, [&] { return state->stop_requested; });
        }
        // Not a server thread, so the core's stop may wait for all of them.
        stop_server();
        undo();
    });
    return {};
}

void GameServer::stop() {
    if (in_server_thread()) {
        // The core's stop waits for this very thread: carried out once the
        // handler or event under way has returned.
        t_stop_after = true;
        return;
    }
    request_stop(*state_);
    wait();
}

void GameServer::wait() {
    State &s = *state_;
    {
        std::unique_lock guard(s.lock);
        s.changed.wait(guard, [&] { return !s.running; });
    }
    // Taken after lock has been released. The id test keeps the stopper from joining itself, which
    // would mean waiting for its own end.
    std::lock_guard join(s.join_lock);
    if (s.stopper.joinable() && s.stopper.get_id() != std::this_thread::get_id())
        s.stopper.join();
}

SendResult GameServer::notify(PlayerHandle player, std::string_view resource, const Value &object) {
    // Encoding comes first, so an object of the wrong kind throws even when the player has left.
    Encoder message(object);
    return send_to(*state_, player, resource, message);
}

bool GameServer::broadcast(std::string_view resource, const Value &object) {
    Encoder message(object);
    if (!running())
        return false;
    const std::string name(resource);
    return notify_all("POST", name.c_str(), message.get()) == 1;
}

bool GameServer::broadcast_except(PlayerHandle except, std::string_view resource,
                                  const Value &object) {
    Encoder message(object);
    bool all = true;
    // players() gives a copy, so players_lock is free again when send_to takes it for its own
    // lookup. The message is encoded once for all of them. An empty handle as except equals no
    // player and leaves nobody out.
    for (const PlayerHandle &player : players()) {
        if (player != except)
            all = send_to(*state_, player, resource, message) != SendResult::kFailed && all;
    }
    return all;
}

bool GameServer::broadcast_to(const std::vector<PlayerHandle> &players, std::string_view resource,
                              const Value &object) {
    Encoder message(object);
    bool all = true;
    for (const PlayerHandle &player : players)
        all = send_to(*state_, player, resource, message) != SendResult::kFailed && all;
    return all;
}

std::vector<PlayerHandle> GameServer::players() const {
    std::vector<PlayerHandle> handles;
    {
        std::lock_guard guard(state_->players_lock);
        for (const auto &[id, player] : state_->players)
            handles.push_back(player->handle());
    }
    // The hash map keeps no useful order. Ids are its keys, so no two compare equal here.
    std::sort(handles.begin(), handles.end(),
              [](const PlayerHandle &a, const PlayerHandle &b) { return a.id < b.id; });
    return handles;
}

// The result keeps the Player object alive after the player has left, but from then on a new
// lookup gives null.
std::shared_ptr<Player> GameServer::find_player(PlayerHandle player) const {
    if (!player || player.generation != state_->generation)
        return nullptr;
    return state_->player(player.id);
}

bool GameServer::kick(PlayerHandle player) {
    // The handle is checked first because remove_client takes a bare id, which in a later run may
    // belong to somebody else.
    if (find_player(player) == nullptr || get_client(player.id) == nullptr)
        return false;
    remove_client(player.id);
    return true;
}

}  // namespace crateclashers
