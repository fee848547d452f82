#include "host/resources.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "crateclashers/driver/test.hpp"
#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/server_info.hpp"
#include "crateclashers/util/file.hpp"
#include "crateclashers/util/owned.hpp"
#include "host/json_text.hpp"
#include "host/options.hpp"

namespace crateclashers {

namespace {

// Set once before the server starts, only read by the client threads.
std::string g_maps_dir;
size_t g_max_map_bytes = kMaxMapBytes;

// A builder that is always cleaned.
class Reply {
  public:
    Reply() { ini_encoder(&encoder_); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply() { clean_json_encoder(&encoder_); }
    JsonEncoder *get() { return &encoder_; }

  private:
    JsonEncoder encoder_;
};

// The handler's result for a reply: success only when it went out.
int send_reply(int id, Reply &reply) {
    return send_client(id, reply.get()) == 1 ? 1 : -1;
}

// {"code": 200, "etat": "ok"} into builder; false when memory ran out.
bool build_ok(JsonEncoder *builder) {
    add_integer(builder, "code", 200);
    add_string(builder, "etat", "ok");
    return builder->head != nullptr && builder->head->next != nullptr;
}

int send_ok(int id) {
    // Built once and only read afterwards (send_client only encodes it), by
    // every client thread at once; never released, since client threads may
    // still reply while the process exits.
    static JsonEncoder *const shared = [] {
        auto *builder = new (std::nothrow) JsonEncoder;
        if (builder == nullptr)
            return builder;
        ini_encoder(builder);
        if (build_ok(builder))
            return builder;
        clean_json_encoder(builder);
        delete builder;
        return static_cast<JsonEncoder *>(nullptr);
    }();
    if (shared != nullptr)
        return send_client(id, shared) == 1 ? 1 : -1;
    Reply reply;
    build_ok(reply.get());
    return send_reply(id, reply);
}

// The string member whose key is exactly name (the library's lookups also
// take a longer key that begins with name), or false when there is none.
bool string_param(JsonParser *params, const char *name, std::string &out) {
    if (params == nullptr)
        return false;
    const size_t length = std::strlen(name);
    for (int i = 0; i < params->count; ++i) {
        if (static_cast<size_t>(params->key_lengths[i]) != length ||
            std::memcmp(params->keys[i], name, length) != 0)
            continue;
        if (params->types[i] != JSON_STRING)
            return false;
        out.assign(params->values[i], static_cast<size_t>(params->value_lengths[i]));
        return true;
    }
    return false;
}

// The names of the map directory, in file_list order, that can be written as
// JSON strings unchanged; false when the directory cannot be listed.
bool map_names(std::vector<std::string> &names) {
    int count = 0;
    char **list = file_list(g_maps_dir.c_str(), &count);
    if (count < 0)
        return false;
    for (int i = 0; i < count; ++i) {
        if (json_plain(list[i]))
            names.emplace_back(list[i]);
        std::free(list[i]);
    }
    std::free(list);
    return true;
}

int get_ping(int id, JsonParser *) {
    return send_ok(id);
}

int get_maps(int id, JsonParser *) {
    std::vector<std::string> names;
    if (!map_names(names))
        return -1;
    // The builder's add_array writes a string, so the array member is formed here.
    std::string maps = "\"maps\": [";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            maps += ", ";
        maps += '"' + names[i] + '"';
    }
    maps += ']';
    Reply reply;
    add_integer(reply.get(), "count", static_cast<int>(names.size()));
    add_value(reply.get(), maps.c_str());
    return send_reply(id, reply);
}

// One line on the standard error stream (the log while one is active).
void host_line(const std::string &line) {
    write_all(2, line.data(), line.size());
}

// The text of the map file at path, at most g_max_map_bytes of it: its size
// is checked before anything is read, so a large file costs no memory. A map
// is text and ends at its first NUL, as the library's file reader gives it.
bool read_map(const std::string &name, const std::string &path, std::string &content) {
    const auto cannot_read = [&name](const std::string &reason) {
        host_line("crateclashers-host: cannot read map '" + name + "': " + reason + "\n");
        return false;
    };
    // errno's text, through the platform's reentrant call: client threads
    // read at once.
    const auto cannot_read_errno = [&cannot_read](int err) {
        char text[128];
        return cannot_read(platform::error_text(err, text, sizeof text));
    };
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                                std::fclose);
    if (!file)
        return cannot_read_errno(errno);
    // The size of the file just opened (the listing took regular files only).
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return cannot_read(ec.message());
    if (size > g_max_map_bytes) {
        host_line("crateclashers-host: map '" + name + "' has " + std::to_string(size) +
                  " bytes, more than the " + std::to_string(g_max_map_bytes) +
                  " of --max-map-bytes\n");
        return false;
    }
    // A file that grows meanwhile is read up to the size it had.
    content.resize(static_cast<size_t>(size));
    size_t filled = 0;
    while (filled < content.size()) {
        errno = 0;
        const size_t got =
            std::fread(content.data() + filled, 1, content.size() - filled, file.get());
        filled += got;
        if (got == 0 && std::ferror(file.get()))
            return cannot_read_errno(errno != 0 ? errno : EIO);
        if (got == 0)
            break;
    }
    content.resize(strnlen(content.data(), filled));
    return true;
}

// The map chosen last, told by discovery's details as the extra "map".
// The lock makes the read and the change of the server's info one step.
void choose_map(const std::string &name) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    ServerInfo info = server_info();
    auto &extras = info.extras;
    extras.erase(std::remove_if(extras.begin(), extras.end(),
                                [](const auto &extra) { return extra.first == "map"; }),
                 extras.end());
    extras.emplace_back("map", name);
    set_server_info(info);
}

// Only a name that the listing gives is opened, so a request never reaches a
// path outside the map directory ("../x", "/etc/passwd", "a/b" never match).
int post_map(int id, JsonParser *params) {
    std::string name;
    if (!string_param(params, "name", name))
        return -1;
    std::vector<std::string> names;
    if (!map_names(names))
        return -1;
    bool listed = false;
    for (const auto &candidate : names)
        listed = listed || candidate == name;
    if (!listed)
        return -1;
    std::string content;
    if (!read_map(name, g_maps_dir + "/" + name, content))
        return -1;
    choose_map(name);
    Reply reply;
    add_value(reply.get(), json_string_member("name", name).c_str());
    add_value(reply.get(), json_string_member("content", content).c_str());
    return send_reply(id, reply);
}

int post_say(int id, JsonParser *params) {
    std::string text;
    // Bytes that are no UTF-8 would make the notification unreadable to a
    // strict JSON reader: refused rather than changed behind the sender.
    if (!string_param(params, "text", text) || !utf8_valid(text))
        return -1;
    {
        Reply notification;
        add_integer(notification.get(), "id", id);
        add_value(notification.get(), json_string_member("text", text).c_str());
        // A failed send to some other client does not fail the sender's request.
        notify_all("POST", "say", notification.get());
    }
    return send_ok(id);
}

// The clients registered now, in id order.
int get_clients(int id, JsonParser *) {
    const std::vector<int> ids = live_client_ids();
    std::string list = "\"ids\": [";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            list += ", ";
        list += std::to_string(ids[i]);
    }
    list += ']';
    Reply reply;
    add_integer(reply.get(), "count", static_cast<int>(ids.size()));
    add_value(reply.get(), list.c_str());
    return send_reply(id, reply);
}

// A line of the host's own on standard output, in order with the server's
// progress lines: like them it never holds up the client thread that writes it.
void out_line(const std::string &line) {
    out_write(line.data(), line.size());
}

// "address:port" of the peer of a client's request connection, as its
// endpoint holds it from the accept (client may be null).
std::string peer_text(const Client *client) {
    if (client == nullptr || client->request_server == nullptr)
        return "an unknown address";
    const SocketAddress &peer = client->request_server->client_addr;
    if (peer.family != kAddressFamilyIpv4)
        return "an unknown address";
    char address[16];
    return std::string(platform::ipv4_text(socket_address_host(peer), address)) + ":" +
           std::to_string(socket_address_port(peer));
}

// Runs in the client's own thread before its first request is read.
void client_joined(int id) {
    out_line("client " + std::to_string(id) + " joined from " + peer_text(get_client(id)) + "\n");
}

// The words for a LEAVE_ reason in the leave line.
const char *leave_reason_text(int reason) {
    switch (reason) {
        case LEAVE_CLOSED:
            return "closed its connections";
        case LEAVE_FAILURES:
            return "three failed requests in a row";
        case LEAVE_CUT_OFF:
            return "cut off: it did not read what was sent to it";
        case LEAVE_VANISHED:
            return "vanished: keepalive found it gone";
        case LEAVE_REMOVED:
            return "removed by the host";
        case LEAVE_STOPPED:
            return "server stopped";
        default:
            return "unknown reason";
    }
}

// Once per client that joined, after both of its connections are closed: the
// others are told with POST left {"id": N}, unless the whole server stops
// (then they are leaving too, and nothing more is sent). The line comes
// after the notifications, so whoever reads it knows they went out.
void client_left(int id, int reason) {
    if (reason != LEAVE_STOPPED) {
        Reply notification;
        add_integer(notification.get(), "id", id);
        notify_all("POST", "left", notification.get());
    }
    out_line("client " + std::to_string(id) + " left (" + leave_reason_text(reason) + ")\n");
}

}  // namespace

void register_resources(const std::string &maps_dir, size_t max_map_bytes) {
    g_maps_dir = maps_dir;
    g_max_map_bytes = max_map_bytes;
    add_handler("GET", "ping", get_ping);
    add_handler("POST", "test", handler);
    add_handler("GET", "maps", get_maps);
    add_handler("POST", "map", post_map);
    add_handler("POST", "say", post_say);
    add_handler("GET", "clients", get_clients);
    set_client_handlers(client_joined, client_left);
}

}  // namespace crateclashers
