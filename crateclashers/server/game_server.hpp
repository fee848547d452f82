// A game server as one object: handlers and events as std::function (so they
// may capture the game's state), typed parameters by exact key, replies and
// notifications built from Value (always valid JSON), players with handles
// that a restart cannot alias and game data of their own from join to
// leave, a start that says what went wrong, and a stop from any thread.
//
// It runs on the same core as the free functions of crateclashers_server.hpp
// (launch_tcp_server, receive_client, send_client, notify_all, stop_server):
// the object only takes the routing of that core while it runs. This header
// declares none of the library's process-wide names, so
// `using namespace crateclashers;` beside it is safe.
//
// Threads, and what a handler must lock:
// - Every request of a player is handled in that player's own thread, one
//   request after another; on_join and on_leave of a player run in that same
//   thread, on_join before its first request, on_leave after its last one,
//   once its connections are closed. Different players' handlers run at the
//   same time, so anything the handlers of two players share (the game's
//   state, captured by reference) needs a lock of the game's.
// - A Player's data is touched without a lock by its own handlers and
//   events; code on another thread (another player's handler, a thread of
//   the game) that reaches it through find_player must lock it as well.
// - notify, broadcast*, find_player, players, kick and stop may be called
//   from any thread, handlers included, at any time. A send never blocks:
//   what a slow player's socket does not take waits in its queue.
// - Registration (get, post, fallback, on_join, on_leave, progress, output)
//   happens before start; while the server runs it is refused (false).
// - The output sink is called in the thread that writes the line, several
//   threads at once; it must be thread-safe, quick, and must not call stop.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crateclashers/json/params.hpp"
#include "crateclashers/json/value.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers {

struct Client;

// Why a player left (the values of the core's LEAVE_ codes).
enum class LeaveReason {
    kClosed = 1,    // the peer closed or reset its connections
    kFailures = 2,  // three failed requests in a row
    kCutOff = 3,    // its backlog passed the bound or stalled
    kVanished = 4,  // keepalive found it gone
    kRemoved = 5,   // kick (or remove_client)
    kStopped = 6,   // the server stopped
};

// A player as any thread may keep it: its id with the generation of the run
// it joined. Ids start again at 0 after a stop; the generation, counted for
// the whole process, never repeats, so a handle from an earlier run never
// names a player of a later one.
struct PlayerHandle {
    int id = -1;
    std::uint64_t generation = 0;  // 0: no player

    explicit operator bool() const { return generation != 0; }
    friend bool operator==(const PlayerHandle &a, const PlayerHandle &b) {
        return a.id == b.id && a.generation == b.generation;
    }
    friend bool operator!=(const PlayerHandle &a, const PlayerHandle &b) { return !(a == b); }
};

// What a send through a handle gave.
enum class SendResult {
    kSent,    // written, or queued behind the earlier messages of that player
    kLeft,    // the player has left (or the handle is of another run)
    kFailed,  // the send failed: the player is being removed
};

// One connected player, from its join to the end of its leave.
class Player {
  public:
    PlayerHandle handle() const { return handle_; }
    int id() const { return handle_.id; }
    // "address:port" of its request connection.
    const std::string &address() const { return address_; }

    // The game's data of this player: a T made at the first call, then that
    // same T until the player has left. Every call must name the same T
    // (another throws std::bad_any_cast).
    template <typename T>
    T &data() {
        if (!data_.has_value())
            data_.emplace<T>();
        return std::any_cast<T &>(data_);
    }

    Player(PlayerHandle handle, std::string address)
        : handle_(handle), address_(std::move(address)) {}

  private:
    PlayerHandle handle_;
    std::string address_;
    std::any data_;
};

enum class Method { kGet, kPost };

// One request, given to its handler. The handler answers it with reply or
// reject, once; one that does neither answers with an empty object when it
// returns. A handler that throws fails the request: the player gets the
// error reply (Bad Request) and a strike, three in a row remove it, and one
// diagnostic line gives the exception's text. The error reply goes out also
// after a reply the handler sent before it threw, so a handler throws before
// it answers.
class Request {
  public:
    Method method() const { return method_; }
    const std::string &resource() const { return resource_; }
    Player &player() const { return *player_; }
    int client_id() const { return player_->id(); }
    Client *client() const { return client_; }

    // The parameters of a POST (none for a GET), by exact key: see Params.
    const Params &params() const { return params_; }
    std::optional<std::int64_t> integer(std::string_view key) const { return params_.integer(key); }
    std::optional<double> number(std::string_view key) const { return params_.number(key); }
    std::optional<bool> boolean(std::string_view key) const { return params_.boolean(key); }
    std::optional<std::string> string(std::string_view key) const { return params_.string(key); }
    std::optional<Params> object(std::string_view key) const { return params_.object(key); }
    std::optional<std::vector<Item>> items(std::string_view key) const {
        return params_.items(key);
    }
    // The parameters' text as the player sent it.
    std::string_view raw() const { return params_.raw(); }

    // Sends object (a JSON object, or null for the empty object as reply({})
    // gives it; any other kind throws std::invalid_argument) as the reply.
    // Only the first answer is sent.
    void reply(const Value &object);
    // Answers {"statut": "<code>", "message": "<message>"}, the shape of the
    // error reply, as a refusal of the game's: the request itself succeeded,
    // so this is no strike toward the player's removal.
    void reject(int code, std::string_view message);
    // True once reply or reject was called; sent() tells whether it went out.
    bool answered() const { return answered_; }
    bool sent() const { return sent_; }

    Request(Method method, std::string resource, Player *player, Client *client, Params params)
        : method_(method),
          resource_(std::move(resource)),
          player_(player),
          client_(client),
          params_(std::move(params)) {}

  private:
    Method method_;
    std::string resource_;
    Player *player_;
    Client *client_;
    Params params_;
    bool answered_ = false;
    bool sent_ = false;
};

struct StartOptions {
    int port = kDefaultPort;                     // requests; notifications on port + 1
    int discovery_port = kDefaultDiscoveryPort;  // UDP discovery; 0: no responder
};

// Why start failed; empty (false) on success.
struct StartError {
    std::string message;
    explicit operator bool() const { return !message.empty(); }
};

class GameServer {
  public:
    using Handler = std::function<void(Request &)>;
    using JoinHandler = std::function<void(Player &)>;
    using LeaveHandler = std::function<void(Player &, LeaveReason)>;
    using OutputSink = std::function<void(std::string_view line)>;

    GameServer();
    // Stops the server if it runs. Not from one of its handlers.
    ~GameServer();
    GameServer(const GameServer &) = delete;
    GameServer &operator=(const GameServer &) = delete;

    // Handlers per method and exact resource name; the fallback takes the
    // requests of resources nobody registered (without one they get the
    // error reply and a strike, as in the core). A second registration of a
    // resource replaces the first. False while the server runs.
    bool get(std::string resource, Handler handler);
    bool post(std::string resource, Handler handler);
    bool fallback(Handler handler);
    bool on_join(JoinHandler handler);
    bool on_leave(LeaveHandler handler);

    // The server's progress lines ("Attente client" per request, the lines
    // around an error reply) on (the default) or off, and a sink for every
    // line of the server (progress and diagnostics, newline included)
    // instead of standard output and the standard error stream. Both hold
    // from start to stop. False while the server runs.
    bool progress(bool on);
    bool output(OutputSink sink);

    // Listens on options.port and port + 1 and answers discovery on
    // options.discovery_port. Refused, with nothing started, when this or
    // another GameServer runs in the process, or servers of the free
    // functions (launch_tcp_server, launch_udp_server) run: one server per
    // process. The message names the port that could not be used.
    StartError start(const StartOptions &options = {});

    // Stops the server: what was already queued for the players goes out
    // (within kStopDrainMilliseconds), every player leaves with kStopped,
    // every thread ends; the object may be started again. From any other
    // thread it returns once all that is done. From a handler or an event it
    // is a request carried out once that handler has returned: the handler
    // goes on, and what it sends still goes out. Nothing when not running.
    void stop();
    // Returns once the server has stopped (at once when not running).
    void wait();
    bool running() const;

    // A notification "POST <resource>" with object to one player.
    SendResult notify(PlayerHandle player, std::string_view resource, const Value &object);
    // The same to every player, to all but one, or to a list; true when every
    // player addressed that is still connected got it. A failure stops
    // nobody else.
    bool broadcast(std::string_view resource, const Value &object);
    bool broadcast_except(PlayerHandle except, std::string_view resource, const Value &object);
    bool broadcast_to(const std::vector<PlayerHandle> &players, std::string_view resource,
                      const Value &object);

    // The players connected now, in id order.
    std::vector<PlayerHandle> players() const;
    // The player of handle while it has not left, or null. See the thread
    // notes above for its data.
    std::shared_ptr<Player> find_player(PlayerHandle player) const;
    // Removes the player (it leaves with kRemoved); false when it has left.
    bool kick(PlayerHandle player);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace crateclashers
