#include "crateclashers/driver/test.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/net/server_udp.hpp"
#include "crateclashers/server/client.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/file.hpp"
#include "crateclashers/util/owned.hpp"
#include "crateclashers/util/str.hpp"

namespace crateclashers {

namespace {

// One reception of the endpoint routines asks for at most a request's size.
constexpr size_t kReceiveMax = kRequestMax;

// Heap texts from the getters and the builder may be null; print them as empty.
const char *shown(const char *text) {
    return text != nullptr ? text : "";
}

// "key : value" for every entry of parser, each text released once written.
void write_entries(JsonParser *parser) {
    for (int i = 0; i < parser->count; ++i) {
        const HeapText key(key_index(parser, i));
        const HeapText value(get_index(parser, i));
        printf("%s : %s\n", shown(key.get()), shown(value.get()));
    }
}

void release_object(JsonParser *object) {
    if (object == nullptr)
        return;
    clean_json_parser(object);
    free(object);
}

void print_encoded(const char *format, JsonEncoder *builder) {
    const HeapText text(json_encode(builder));
    printf(format, shown(text.get()));
}

// Receives at most kReceiveMax bytes through endpoint into a zeroed buffer of
// one byte more, so that what arrived is always a terminated text.
void receive_text(ServerSocket *endpoint, char (&buffer)[kReceiveMax + 1]) {
    memset(buffer, 0, sizeof buffer);
    endpoint->receive_op(endpoint, buffer, kReceiveMax);
}

// A bound endpoint of the given kind, or null; a failed bind has already
// destroyed the endpoint.
ServerSocket *bound(ServerSocket *endpoint, int port) {
    if (endpoint == nullptr)
        return nullptr;
    if (endpoint->bind_op(endpoint, port) == 0)
        return nullptr;
    return endpoint;
}

// One TCP connection on port: its message is written, then reply (if any)
// is sent; the connection and the endpoint are closed. False when no
// connection could be had.
bool serve_tcp_once(int port, const char *reply) {
    ServerSocket *endpoint = bound(server_create_tcp(), port);
    if (endpoint == nullptr)
        return false;
    const bool accepted = endpoint->accept_op(endpoint) == 1;
    if (accepted) {
        char buffer[kReceiveMax + 1];
        receive_text(endpoint, buffer);
        printf("%s\n", buffer);
        if (reply != nullptr)
            endpoint->send_op(endpoint, reply);
        server_close_client(endpoint);
    }
    server_close(endpoint);
    return accepted;
}

}  // namespace

int files() {
    int count = 0;
    char **names = file_list("map", &count);
    if (count == -1)
        return 0;
    for (int i = 0; i < count; ++i) {
        printf("Name : %s\n", names[i]);
        char path[500];
        snprintf(path, sizeof path, "map/%s", names[i]);
        if (char *content = file_get_content(path); content != nullptr) {
            printf("Content :\n%s\n", content);
            free(content);
        }
        free(names[i]);
    }
    free(names);
    return 1;
}

int parse() {
    char text[] =
        "{\"name\" : \"Kiwi\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": "
        "{\"name\" : \"Kiwi\", \"age\": 27}, \"nb\": 27"
        ".8 }";
    JsonParser parser{};
    const int parsed = json_parse(&parser, text);
    if (parsed != 0)
        parser = JsonParser{};  // a failed parse leaves nothing to read
    printf("Parse : %d\n", parsed);
    write_entries(&parser);

    const int nb_integer = get_integer(&parser, "nb");
    const int age_integer = get_integer(&parser, "age");
    const double nb_number = get_number(&parser, "nb");
    const double age_number = get_number(&parser, "age");
    printf("Double : %f %.2f | Int : %d %d\n", age_number, nb_number, age_integer, nb_integer);
    const int tab = get_boolean(&parser, "tab");
    const int test = get_boolean(&parser, "test");
    printf("Bool : %d %d\n", test, tab);

    JsonParser *object = get_object(&parser, "obj");
    if (object == nullptr) {
        printf("JSON : Error");
    } else {
        const int pos = get_pos(object, "name");
        const int age = get_integer(object, "age");
        const HeapText name(get_value(object, "name"));
        const HeapText key(key_index(object, pos));
        printf("JSON : %s %s, age %d\n", shown(key.get()), shown(name.get()), age);
        release_object(object);
    }
    clean_json_parser(&parser);
    return 0;
}

int encode() {
    JsonEncoder first;
    ini_encoder(&first);
    add_string(&first, "name", "walrus");
    add_number(&first, "nb", 25.698, 2);
    add_integer(&first, "int", 846);
    add_string(&first, "aze", "rty");
    add_boolean(&first, "bool", 0);
    add_value(&first, "\"test\": \"aze\nrty\"");
    printf("Json\n");
    print_encoded("%s\n", &first);

    JsonEncoder second;
    ini_encoder(&second);
    add_integer(&second, "vie", 42);
    add_object(&second, "obj", first);
    printf("\nJson 2\n");
    print_encoded("%s\n", &second);

    JsonParser parser{};
    const HeapText text(json_encode(&second));
    if (json_parse(&parser, shown(text.get())) != 0)
        parser = JsonParser{};
    printf("\nParser\n");
    write_entries(&parser);

    JsonParser *object = get_object(&parser, "obj");
    printf("\nParser 2\n");
    if (object != nullptr)
        write_entries(object);
    release_object(object);

    clean_json_encoder(&first);
    clean_json_encoder(&second);
    clean_json_parser(&parser);
    return 0;
}

int serv() {
    if (!serve_tcp_once(8080, nullptr))
        return 0;
    ServerSocket *endpoint = bound(server_create_udp(), 8080);
    if (endpoint == nullptr)
        return 0;
    char buffer[kReceiveMax + 1];
    receive_text(endpoint, buffer);
    printf("%s\n", buffer);
    server_close(endpoint);
    return 0;
}

int serv_udp() {
    ServerSocket *endpoint = bound(server_create_udp(), kDefaultDiscoveryPort);
    if (endpoint == nullptr)
        return 0;
    char buffer[kReceiveMax + 1];
    receive_text(endpoint, buffer);
    endpoint->send_op(endpoint, kAnnouncement);
    printf("%s\n", buffer);
    server_close(endpoint);
    return 0;
}

int serv_tcp() {
    serve_tcp_once(kDefaultPort, "Hello");
    return 0;
}

namespace {

// The handler's line "Handler : <id> - <value>", the value's control
// characters escaped: the peer's text never reaches the operator's terminal
// raw. Runs in client threads: the line is queued whole behind the server's
// own progress lines, so an unread standard output never holds it up. A
// short value is escaped straight into the line, on the stack, in a frame of
// its own: it is gone before the reply is sent, which goes no deeper.
[[gnu::noinline]] void write_handler_line(int id, const char *raw, size_t raw_length) {
    char line[256];
    static constexpr char kHead[] = "Handler : ";
    memcpy(line, kHead, sizeof kHead - 1);
    char *at = std::to_chars(line + sizeof kHead - 1, line + 32, id).ptr;
    memcpy(at, " - ", 3);
    const size_t prefix = static_cast<size_t>(at + 3 - line);
    if (prefix + raw_length * 4 + 2 <= sizeof line) {
        size_t length = prefix;
        length += escape_controls_into(raw, raw_length, line + length);
        line[length++] = '\n';
        out_write(line, length);
    } else {
        const HeapText visible(escape_controls(raw, raw_length));
        if (const HeapText text = format_text("Handler : %d - %s\n", id, shown(visible.get())))
            out_write(text.get(), strlen(text.get()));
    }
}

}  // namespace

int handler(int id, JsonParser *params) {
    // The value of "key", the entry get_value would copy, read in place: as
    // that copy it ends at the span's end or at a NUL in it.
    const int entry = params != nullptr ? get_pos(params, "key") : -1;
    const char *raw = entry >= 0 ? params->values[entry] : "";
    size_t raw_length = entry >= 0 ? static_cast<size_t>(params->value_lengths[entry]) : 0;
    if (const void *end = memchr(raw, '\0', raw_length))
        raw_length = static_cast<size_t>(static_cast<const char *>(end) - raw);
    write_handler_line(id, raw, raw_length);
    // The reply never changes: built once and only read afterwards
    // (send_client only encodes it), by every client thread at once. Should
    // memory run out while it is built, each call builds its own.
    static JsonEncoder shared_reply = [] {
        JsonEncoder reply;
        ini_encoder(&reply);
        add_integer(&reply, "code", 200);
        add_string(&reply, "etat", "ok");
        return reply;
    }();
    if (shared_reply.head != nullptr && shared_reply.head->next != nullptr) {
        send_client(id, &shared_reply);
        return 1;
    }
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "code", 200);
    add_string(&reply, "etat", "ok");
    send_client(id, &reply);
    clean_json_encoder(&reply);
    return 1;
}

void notify() {
    Client *client = get_client(0);
    if (client == nullptr)
        return;
    JsonEncoder message;
    ini_encoder(&message);
    add_string(&message, "etat", "ok");
    add_integer(&message, "value", 42);
    notify_client(client, "POST", "test", &message);
    clean_json_encoder(&message);
}

}  // namespace crateclashers
