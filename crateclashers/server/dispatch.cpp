// Request dispatch: the handler lists, the reception of a client's requests
// and their dispatch to a handler, the replies and the notifications.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/output.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/net/endpoint.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/server/connection.hpp"
#include "crateclashers/server/peer_log.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/request_stream.hpp"
#include "crateclashers/server/server_core.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

using namespace core;

ArrayList get;
ArrayList post;

const char *const error_code[2] = {"520", "400"};
const char *const error_message[2] = {"Unknown error", "Bad Request"};

namespace {

// Failed requests in a row after which a client is removed.
constexpr int kMaxFailures = 3;

// While a request's handler runs on a client thread: the bytes of its stream
// past those held (and past the NUL after them), where send_client makes a
// reply. They lie on the stack pages the stream's bytes already took, so a
// reply takes the thread no deeper into its stack; elsewhere, or when it does
// not fit, a reply is a heap text.
struct ReplyRoom {
    char *bytes = nullptr;
    size_t size = 0;
};
thread_local ReplyRoom t_reply_room;

// Lends the room past the bytes of stream to the replies made while it lives.
class ReplyRoomScope {
  public:
    explicit ReplyRoomScope(RequestStream &stream) : saved_(t_reply_room) {
        t_reply_room = {stream.bytes + stream.length + 1, kRequestMax - stream.length};
    }
    ~ReplyRoomScope() { t_reply_room = saved_; }
    ReplyRoomScope(const ReplyRoomScope &) = delete;
    ReplyRoomScope &operator=(const ReplyRoomScope &) = delete;

  private:
    ReplyRoom saved_;
};

// The line before each request, the most frequent one: queued without the
// output's lock (into the thread's lane, or counted: progress_write_waiting).
void progress_waiting() {
    if (!progress_lines())
        return;
    if (const LineSink sink = line_sink())
        return sink(kWaitingLine, kWaitingLength);
    progress_write_waiting();
}

// A request that got as far as its dispatch and failed there.
int reject(Client *client, int line, const char *message) {
    report(line, message, client);
    send_err_client(client->id, 1);
    return 0;
}

// The handler of a request: the routing's while a server object holds it,
// else the one registered in the list of its method.
int call_handler(ArrayList *list, const char *resource, Client *client, JsonParser *params) {
    return guarded(266, "Exception dans le callback", -1, [&] {
        if (const RouteFunction route = state().route.load(std::memory_order_acquire))
            return route(client, list == &post, resource, params);
        return arraylist_call(list, resource, client->id, params);
    });
}

// Refuses a change of the handlers while a server object holds the routing.
bool routing_refused(int line) {
    if (state().route.load(std::memory_order_acquire) == nullptr)
        return false;
    report(line, "Le routage appartient au GameServer en cours");
    return true;
}

// False when method or resource holds a newline: the head line would end
// early, and every later notification on the connection would be misread.
bool head_line_fits(const char *method, const char *resource) {
    return strchr(method, '\n') == nullptr && strchr(resource, '\n') == nullptr;
}

// The parts of the notification "method resource\n<json>\n".
struct NotificationParts {
    NotificationParts(const char *method, const char *resource, const char *json)
        : parts{{method, strlen(method)}, {" ", 1}, {resource, strlen(resource)},
                {"\n", 1},           {json, strlen(json)}, {"\n", 1}} {}
    platform::SendPart parts[6];
};

// Dispatches the request text[0, length), text[length] being a NUL: the text
// ends at its first NUL; the method by byte 0, the resource up to the
// newline, the parameters parsed for a POST, then the handler.
int dispatch_request(Client *client, char *text, size_t length) {
    // Only byte 0 chooses the method; the rest of the method word is skipped unread.
    size_t start;
    ArrayList *list;
    if (length > 0 && text[0] == 'P') {
        start = 5;
        list = &post;
    } else if (length > 0 && text[0] == 'G') {
        start = 4;
        list = &get;
    } else {
        return reject(client, 229, "Methode incorrect");
    }
    if (start >= length || text[start] == '\n')
        return reject(client, 239, "Aucune ressource demandée");

    char *newline = static_cast<char *>(memchr(text + start, '\n', length - start));

    JsonParser params{};
    JsonParser *parsed = nullptr;
    if (list == &post) {
        if (newline == nullptr)
            return reject(client, 249, "Absence de parametre en POST");
        // text[length] is a NUL, so the parameters end where the request ends.
        if (json_parse(&params, newline + 1) == -1)
            return reject(client, 256, "Impossible de parser le JSON");
        parsed = &params;
    }

    // The resource is read in place: its newline (the parameters were
    // copied by their parse) is its end while the handler runs.
    if (newline != nullptr)
        *newline = '\0';
    const int result = call_handler(list, text + start, client, parsed);
    if (newline != nullptr)
        *newline = '\n';
    if (parsed != nullptr)
        clean_json_parser(parsed);
    if (result == -1)
        return reject(client, 265, "Impossible d'executer le callback");
    return 1;
}

// The join line of the notification connection of client, once it has
// come (kJoinLineWait at most), read up to its newline and never past it
// (a byte at a time: only a client that sent a join line too late for the
// acceptor comes here): 1 with its text in line, 0 when none came, the
// connection began with something else, or the client was removed. Each
// reception never waits and is made under the connection's lock, so that a
// removal never closes the connection under it.
int notify_join_line(Client *client, std::string &line) {
    ClientRecord *record = record_of(client);
    const auto deadline = Clock::now() + kJoinLineWait;
    line.clear();
    for (;;) {
        platform::Socket s = platform::kNoSocket;
        {
            SessionPin session(record);
            if (!session)
                return 0;
            std::lock_guard guard(session->notify.lock);
            if (record->removed.load(std::memory_order_acquire))
                return 0;
            s = socket_of(client->notify_server->socket_client);
            std::string &early = session->notify.peer_bytes;
            for (;;) {
                char c;
                long long got = 1;
                if (!early.empty()) {
                    c = early[0];
                    early.erase(0, 1);
                } else {
                    got = platform::socket_receive(s, &c, 1, false);
                }
                if (got == 0 || (got < 0 && !platform::error_would_block(errno) && errno != EINTR))
                    return 0;
                if (got < 0)
                    break;
                if ((line.empty() && c != '#') || line.size() + 1 >= kJoinLineMax)
                    return 0;
                if (c == '\n')
                    return 1;
                line += c;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        // Outside the lock, and briefly: a removal meanwhile is seen at the
        // next look (where a shutdown wakes no wait, the slice bounds it).
        platform::PollEntry entry{s, platform::kReadable, 0};
        platform::poll_sockets(&entry, 1, static_cast<int>(std::min<decltype(left)>(left, 50)));
    }
}

// Whether the notification connection of client has begun with a join
// line's '#'. A byte taken off the connection is kept in peer_bytes for
// notify_join_line; the server reads nothing else there.
bool notify_began_join_line(Client *client) {
    ClientRecord *record = record_of(client);
    SessionPin session(record);
    if (!session)
        return false;
    std::lock_guard guard(session->notify.lock);
    if (record->removed.load(std::memory_order_acquire))
        return false;
    std::string &early = session->notify.peer_bytes;
    if (early.empty()) {
        char first = 0;
        if (platform::socket_receive(socket_of(client->notify_server->socket_client), &first, 1,
                                     false) == 1)
            early.push_back(first);
    }
    return !early.empty() && early[0] == '#';
}

// The first bytes of a client paired by address before its request
// connection sent any (join_line_open): a join line that came too late for
// the acceptor. 1 when the stream may be served from its start: the join
// line was there, its notification connection carried the same token, and
// the client has been given its id line (the line is taken off the stream);
// or the bytes are a request and the notification connection began no join
// line. 0 while the join line is not whole yet and more bytes may come
// (final: none can). -1 when the pair may be crossed (another token, a
// token on one half only, a bad line): the caller removes it. Not a failed
// request either way. A frame of its own: its texts stay off the stack of
// every other request.
[[gnu::noinline]] int late_join(Client *client, RequestStream &stream, bool final) {
    if (stream.bytes[0] != '#') {
        stream.join_line_open = false;
        // A plain client never writes on its notification connection.
        return notify_began_join_line(client) ? -1 : 1;
    }
    const size_t span = std::min(stream.length, kJoinLineMax);
    const void *newline = memchr(stream.bytes, '\n', span);
    if (newline == nullptr)
        return final || stream.length >= kJoinLineMax ? -1 : 0;
    const size_t end = static_cast<size_t>(static_cast<const char *>(newline) - stream.bytes);
    std::string token, name, notify_line, notify_token, ignored;
    if (!parse_join_line(std::string_view(stream.bytes, end), token, name) ||
        notify_join_line(client, notify_line) != 1 ||
        !parse_join_line(notify_line, notify_token, ignored) || notify_token != token)
        return -1;
    note_token_address(record_of(client)->peer_address.load(std::memory_order_relaxed));
    char line[48];
    snprintf(line, sizeof line, "{\"%s\": %d}\n", kIdKey, client->id);
    client_send_request(client, line);
    stream.length -= end + 1;
    memmove(stream.bytes, stream.bytes + end + 1, stream.length);
    stream.join_line_open = false;
    return 1;
}

// Reads the next request of client from its stream, receiving until the
// request is complete or a bound is reached, then dispatches it; the bytes
// after it stay in the stream for the next call.
int receive_request(Client *client, RequestStream &stream) {
    progress_waiting();
    // Receptions that brought bytes of this request (bytes held from the
    // last one came in one).
    int receptions = stream.length > 0 ? 1 : 0;
    // When the last bytes came: read from the clock only once they are found
    // to be an incomplete request (one whole in its reception needs no clock).
    Clock::time_point last_byte;
    bool stamp_due = true;
    RequestFrame frame;
    for (;;) {
        if (stream.after_post && stream.length > 0) {
            // The final newline of the POST before, come after it.
            if (stream.bytes[0] == '\n') {
                memmove(stream.bytes, stream.bytes + 1, --stream.length);
                receptions = stream.length > 0 ? 1 : 0;
            }
            stream.after_post = false;
        }
        const bool full = stream.length == kRequestMax;
        if (stream.join_line_open && stream.length > 0) {
            const int joined = late_join(client, stream, stream.nul_ended || full);
            if (joined < 0) {
                drop_client(record_of(client), kLeaveRemoved);
                return 0;
            }
        }
        if (!stream.join_line_open && (stream.length > 0 || stream.nul_ended)) {
            frame = frame_request(stream.bytes, stream.length, stream.nul_ended || full);
            if (frame.complete)
                break;
        }
        // Waiting for a first byte has no bound; the rest of an incomplete
        // request has kRequestWait after its last byte.
        int timeout_ms = -1;
        if (stream.length > 0) {
            if (stamp_due) {
                last_byte = Clock::now();
                stamp_due = false;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                last_byte + kRequestWait - Clock::now());
            timeout_ms = static_cast<int>(std::max<decltype(left.count())>(left.count(), 0));
            count_request_wait();
        }
        // Paired by address before either half sent a byte: for a while the
        // notification connection is looked at too (a slice at a time), since
        // a join line there with a request connection that stays silent is
        // another client's half.
        const bool watch_notify = stream.join_line_open && stream.length == 0 &&
                                  Clock::now() < stream.join_deadline &&
                                  !state().stopping.load(std::memory_order_acquire);
        if (watch_notify) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(stream.join_deadline -
                                                                          Clock::now());
            timeout_ms = static_cast<int>(std::clamp<decltype(left.count())>(left.count(), 0, 50));
        }
        const ssize_type received = client_receive(client, stream.bytes + stream.length,
                                                kRequestMax - stream.length, timeout_ms);
        // A removed client (or a stop) ends here: its connection was closed on
        // the server's side, not by its peer, and no handler runs any more.
        if (client_removed(client) || state().stopping.load(std::memory_order_acquire))
            return 0;
        if (watch_notify && received == kReceiveTimedOut) {
            if (!stream.notify_began && notify_began_join_line(client)) {
                // Its request half has this long to send its own line.
                stream.notify_began = true;
                stream.join_deadline = Clock::now() + kJoinLineWait;
            } else if (stream.notify_began && Clock::now() >= stream.join_deadline) {
                drop_client(record_of(client), kLeaveRemoved);
                return 0;
            }
            continue;
        }
        if (received == kReceiveTimedOut || received == 0) {
            // A join line cut short.
            if (stream.join_line_open && stream.length > 0) {
                drop_client(record_of(client), kLeaveRemoved);
                return 0;
            }
            // The deadline, or the peer's close (an empty text when nothing
            // was held): what was received is the request.
            frame = frame_request(stream.bytes, stream.length, true);
            break;
        }
        if (received < 0) {
            report_socket(215, "Impossible de recevoire les données du client");
            stream.length = 0;
            stream.after_post = false;
            stream.nul_ended = false;
            return 0;
        }
        // The text ends at the first NUL: the rest of that reception is not kept.
        char *at = stream.bytes + stream.length;
        const void *nul = memchr(at, '\0', static_cast<size_t>(received));
        stream.length += nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - at)
                                        : static_cast<size_t>(received);
        stream.nul_ended = nul != nullptr;
        stamp_due = true;
        ++receptions;
    }
    // Held from before a removal or a stop began: no handler runs any more.
    if (client_removed(client) || state().stopping.load(std::memory_order_acquire))
        return 0;
    if (receptions > 1)
        count_reassembled_request();
    stream.after_post = frame.after_post && !stream.nul_ended;
    // The byte after the request is the next one's: set aside for the NUL.
    char *const text = stream.bytes;
    const char next = text[frame.end];
    text[frame.end] = '\0';
    int result;
    {
        const ReplyRoomScope room(stream);
        result = dispatch_request(client, text, frame.end);
    }
    text[frame.end] = next;
    stream.length -= frame.end;
    if (stream.length > 0)
        memmove(text, text + frame.end, stream.length);
    else
        stream.nul_ended = false;
    return result;
}

// Serves the client's requests until it fails three times in a row or is
// removed. A frame of its own, apart from the join and leave events: the
// stream's bytes and the handlers' frames then lie on the same few stack
// pages as the events' frames, not below them.
[[gnu::noinline]] void serve_requests(ClientRecord *record, bool join_line_open) {
    Client *client = &record->client;
    // The bytes received and not served yet stay on this thread's stack.
    RequestStream stream;
    stream.client = client;
    stream.join_line_open = join_line_open;
    stream.join_deadline = Clock::now() + kJoinLineWait;
    int failures = 0;
    while (!client_removed(client)) {
        const int result = receive_request(client, stream);
        // Removed meanwhile (by the host, a failed write, a cut-off or a
        // stop): nothing more is read or counted.
        if (client_removed(client))
            break;
        if (result) {
            failures = 0;
            continue;
        }
        report(65, "Erreur lors de la reception d'une requete du client");
        if (++failures < kMaxFailures)
            continue;
        const int reason = record->vanished.load() ? kLeaveVanished
                           : record->peer_gone.load() ? kLeaveClosed
                                                      : kLeaveFailures;
        drop_client(record, reason);
        break;
    }
}

}  // namespace

namespace core {

// Serves one client between its join and its leave events.
void serve_client(int client_id, bool join_line_open) {
    ClientRecord *record = client_record(client_id);
    if (record == nullptr) {
        report(59, "Le client n'existe pas");
        return;
    }
    // Every line of this thread is caused by the client's peer.
    const DiagPeer peer(record->peer_address.load(std::memory_order_relaxed));
    // Its progress lines wait in a lane of its own until the writer takes
    // them: a request takes no lock the other client threads take.
    OutputLane lane;
    // Also for a client removed before its thread ran: every registered
    // client joins once and leaves once.
    if (const ClientJoinHandler on_join = state().on_join.load(std::memory_order_acquire))
        guarded(61, "Exception dans on_join", 0, [&] { return on_join(client_id), 0; });
    serve_requests(record, join_line_open);
    wait_closed(record);
    if (const ClientLeaveHandler on_leave = state().on_leave.load(std::memory_order_acquire))
        guarded(67, "Exception dans on_leave", 0, [&] {
            return on_leave(client_id, record->reason.load(std::memory_order_acquire)), 0;
        });
}

}  // namespace core

void set_client_handlers(ClientJoinHandler on_join, ClientLeaveHandler on_leave) {
    if (routing_refused(270))
        return;
    ServerState &s = state();
    s.on_join.store(on_join, std::memory_order_release);
    s.on_leave.store(on_leave, std::memory_order_release);
}

void ini_server() {
    if (routing_refused(272))
        return;
    arraylist_ini(&get);
    arraylist_ini(&post);
}

void add_handler(const char *method, const char *resource, RequestHandler handler) {
    if (routing_refused(274))
        return;
    if (strcmp(method, "POST") == 0)
        arraylist_add(&post, resource, handler);
    if (strcmp(method, "GET") == 0)
        arraylist_add(&get, resource, handler);
}

int receive_client(Client *client) {
    RequestStream *stream = thread_request_stream(client);
    if (stream == nullptr) {
        // No stream to keep what follows the request: this one alone.
        RequestStream single;
        single.client = client;
        return receive_request(client, single);
    }
    return receive_request(client, *stream);
}

int send_client(int client_id, JsonEncoder *reply) {
    Client *client = get_client(client_id);
    if (client == nullptr) {
        report(283, "Le client n'existe pas");
        return 0;
    }
    // A reply made in the room a handler's thread lends is one part with its
    // newline; any other goes out as a heap text and the newline, two parts
    // of the same send.
    const ReplyRoom room = t_reply_room;
    HeapText json;
    // The newline takes the place of the text's terminator.
    platform::SendPart parts[2] = {{room.bytes, json_encode_to(reply, room.bytes, room.size)},
                                   {"\n", 1}};
    int count = 1;
    if (parts[0].length > 0) {
        room.bytes[parts[0].length++] = '\n';
    } else {
        json.reset(json_encode(reply));
        if (json == nullptr) {
            report(293, "Impossible de repondre à la requete du client", client);
            return 0;
        }
        parts[0] = {json.get(), strlen(json.get())};
        count = 2;
    }
    // A client removed since the lookup (-1) got nothing either. A send that
    // gives 0 because a stop is under way is no failure worth a line.
    if (client_send(client, false, parts, count) != 1) {
        if (!server_stopping())
            report(293, "Impossible de repondre à la requete du client", client);
        return 0;
    }
    return 1;
}

void send_err_client(int client_id, int index) {
    char line[64];
    snprintf(line, sizeof line, "Erreur client %d : %d\n", client_id, index);
    progress(line);
    if (index != 0 && index != 1)
        index = 0;
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "statut", error_code[index]);
    add_string(&reply, "message", error_message[index]);
    progress("Envoi erreur client\n");
    if (!send_client(client_id, &reply) && !server_stopping())
        report(39, "Impossible d'avertir le client de l'erreur", get_client(client_id));
    clean_json_encoder(&reply);
    progress("Erreur envoyée\n");
}

int notify_client(Client *client, const char *method, const char *resource, JsonEncoder *object) {
    HeapText json(json_encode(object));
    if (json == nullptr || !head_line_fits(method, resource)) {
        report(315, "Impossible de notifier le client", client);
        return 0;
    }
    const NotificationParts message(method, resource, json.get());
    if (client_send(client, true, message.parts, 6) != 1) {
        // During a stop every send gives 0: no failure worth a line.
        if (!server_stopping())
            report(315, "Impossible de notifier le client", client);
        return 0;
    }
    return 1;
}

int notify_all(const char *method, const char *resource, JsonEncoder *object) {
    if (server_stopping())
        return 0;
    // Reused by each thread, so a broadcast allocates nothing for the list;
    // where a thread's end would destroy it on freed storage, one per call
    // (a thread_local is made only once control reaches it).
    std::vector<Client *> fresh;
    std::vector<Client *> *list = &fresh;
    if (platform::kThreadLocalDestructorsSafe) {
        thread_local std::vector<Client *> reused;
        list = &reused;
    }
    std::vector<Client *> &clients = *list;
    live_clients(clients);
    if (clients.empty())
        return 1;
    // Every client gets the same text, so it is made once.
    HeapText json(json_encode(object));
    if (json == nullptr || !head_line_fits(method, resource)) {
        report(315, "Impossible de notifier le client");
        return 0;
    }
    const NotificationParts message(method, resource, json.get());
    // One dead client must not cost every client after it the message: the
    // sends go on after a failure and only the result records it. A client
    // removed since the list was taken is skipped like any removed client.
    // During a stop every send gives 0: no failure worth a line.
    const int failures =
        client_send_all(clients.data(), clients.size(), message.parts, 6, [](Client *client) {
            if (!server_stopping())
                report(315, "Impossible de notifier le client", client);
        });
    return failures == 0 ? 1 : 0;
}

}  // namespace crateclashers
