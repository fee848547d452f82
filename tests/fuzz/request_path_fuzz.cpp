// Drives receive_client for one registered client over two socket pairs:
// arbitrary bytes, ended by a NUL, arrive as one reception on its request
// connection and are served as the requests they make; the handlers read
// their parameters with every getter and answer, and every input must leave
// whole lines, and at least one, on the request connection, whatever the
// bytes were. The NUL ends the request in progress at once (nothing after
// it is read), so no input waits for more bytes or leaves any for the next.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/server/request_stream.hpp"

namespace {

using namespace crateclashers;

void require(bool condition) {
    if (!condition)
        abort();
}

// Reads one entry, and everything reachable from its key, with every getter;
// the results only have to be released.
void read_entry(JsonParser *params, int index, int depth) {
    char *key = key_index(params, index);
    free(get_index(params, index));
    if (key == nullptr)
        return;
    require(get_pos(params, key) >= 0 && get_pos(params, key) <= index);
    require(search_index(params, key) == get_pos(params, key));
    require(get_type(params, key) >= JSON_STRING && get_type(params, key) <= JSON_OBJECT);
    free(get_value(params, key));
    (void)get_number(params, key);
    (void)get_integer(params, key);
    (void)get_boolean(params, key);
    free(get_array(params, key));
    if (JsonParser *inner = get_object(params, key)) {
        if (depth < 4) {
            for (int i = 0; i < inner->count; ++i)
                read_entry(inner, i, depth + 1);
        }
        clean_json_parser(inner);
        free(inner);
    }
    free(key);
}

int reply_count(int id, int count) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "count", count);
    const int sent = send_client(id, &reply);
    clean_json_encoder(&reply);
    return sent;
}

// POST and GET "read": every getter on every entry, then a reply.
int read_handler(int id, JsonParser *params) {
    if (params == nullptr)
        return reply_count(id, -1);
    for (int i = 0; i < params->count; ++i)
        read_entry(params, i, 0);
    // Getters given names that match nothing, or that hold nothing.
    free(get_value(params, ""));
    free(get_value(params, "absent"));
    (void)get_integer(params, "\x7f");
    return reply_count(id, params->count);
}

// POST "say": a notification to this client and to all, then a reply.
int say_handler(int id, JsonParser *params) {
    char *text = get_value(params, "text");
    JsonEncoder notice;
    ini_encoder(&notice);
    add_string(&notice, "text", text != nullptr ? text : "");
    free(text);
    if (Client *self = get_client(id))
        notify_client(self, "POST", "say", &notice);
    notify_all("POST", "say", &notice);
    clean_json_encoder(&notice);
    return reply_count(id, params->count);
}

// GET "fail": answers, then reports a failure, so the error reply follows.
int fail_handler(int id, JsonParser *) {
    reply_count(id, 0);
    return -1;
}

struct Setup {
    ServerSocket *request_endpoint = nullptr;
    ServerSocket *notify_endpoint = nullptr;
    int peer_request = -1;
    int peer_notify = -1;
    Client *client = nullptr;
};

// An endpoint record whose connection is one end of a socket pair.
ServerSocket *endpoint_on(int connection) {
    ServerSocket *endpoint = server_create_tcp();
    require(endpoint != nullptr);
    endpoint->socket_client = connection;
    return endpoint;
}

Setup &setup() {
    static Setup *instance = [] {
        // Progress lines would only slow the run down.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        require(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
        close(null);
        ini_server();
        add_handler("POST", "read", read_handler);
        add_handler("GET", "read", read_handler);
        add_handler("POST", "say", say_handler);
        add_handler("GET", "fail", fail_handler);
        int request[2], notify[2];
        require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) == 0);
        require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notify) == 0);
        // The listening endpoints stay with the fuzzer, as with the acceptor;
        // the registry takes its own copies.
        auto *s = new Setup;
        s->request_endpoint = endpoint_on(request[0]);
        s->notify_endpoint = endpoint_on(notify[0]);
        require(add_client(s->request_endpoint, s->notify_endpoint) == 0);
        s->client = get_client(0);
        require(s->client != nullptr);
        s->peer_request = request[1];
        s->peer_notify = notify[1];
        require(fcntl(s->peer_request, F_SETFL, O_NONBLOCK) == 0);
        require(fcntl(s->peer_notify, F_SETFL, O_NONBLOCK) == 0);
        return s;
    }();
    return *instance;
}

std::string drain(int fd) {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    // An empty reception means a closed peer, which ends the connection: the
    // pair stays open, so there is nothing to receive for no bytes.
    if (size == 0)
        return 0;
    if (size > kRequestMax - 1)
        size = kRequestMax - 1;
    std::string input(reinterpret_cast<const char *>(data), size);
    input += '\0';
    require(write(s.peer_request, input.data(), input.size()) ==
            static_cast<ssize_t>(input.size()));
    const RequestStream *held = thread_request_stream(s.client);
    require(held != nullptr);
    do
        receive_client(s.client);
    while (held->length > 0);
    require(!held->after_post && !held->nul_ended);

    const std::string replies = drain(s.peer_request);
    require(!replies.empty() && replies.back() == '\n');
    const std::string notices = drain(s.peer_notify);
    require(notices.empty() || notices.back() == '\n');
    return 0;
}
