/*
 * Registers a small set of request handlers with the server and builds the reply text expected
 * from those with a fixed shape. A request reaches a handler through the server's get and post
 * lists; the handler encodes what it received, sends it to the client and cleans the encoder
 * before it returns. Return values differ between handlers (0, 1 or -1), which exercises the
 * server's treatment of each. A reply builder must change together with its handler, since both
 * spell out the same line.
 */
#include "support/server_handlers.hpp"

#include <cstdlib>
#include <cstring>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/lists/arraylist.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers::testing {

namespace {

int status_handler(int client_id, JsonParser *params) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "handler", "status");
    add_integer(&reply, "id", client_id);
    // Null params are accepted here and show as 0 in the reply.
    add_integer(&reply, "params", params != nullptr ? 1 : 0);
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return 0;
}

int test_handler(int client_id, JsonParser *params) {
    // A null result shows as an empty key in the reply. params itself must not be null, as its
    // count is read below.
    char *key = get_value(params, "key");
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "handler", "test");
    add_integer(&reply, "id", client_id);
    add_string(&reply, "key", key != nullptr ? key : "");
    add_integer(&reply, "count", params->count);
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    free(key);
    return 1;
}

int fail_handler(int client_id, JsonParser *) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "handler", "fail");
    // A complete reply goes out before the -1, so the client still gets a line from a handler that
    // fails.
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return -1;
}

int echo_handler(int client_id, JsonParser *params) {
    char *key = get_value(params, "key");
    JsonEncoder reply;
    ini_encoder(&reply);
    // -1 keeps a null key apart from an empty one, whose length is 0.
    add_integer(&reply, "length", key != nullptr ? static_cast<int>(strlen(key)) : -1);
    send_client(client_id, &reply);
    clean_json_encoder(&reply);
    free(key);
    return 1;
}

// Replies with every member it was given, its value text as a string, so a
// member cut or run together shows in the reply.
int mirror_handler(int client_id, JsonParser *params) {
    JsonEncoder reply;
    ini_encoder(&reply);
    for (int i = 0; i < params->count; ++i) {
        char *key = key_index(params, i);
        char *value = get_index(params, i);
        add_string(&reply, key != nullptr ? key : "", value != nullptr ? value : "");
        free(key);
        free(value);
    }
    // The result is kept so that the encoder is cleaned on both outcomes; a value other than 1
    // becomes the handler's failure.
    const int sent = send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return sent == 1 ? 1 : -1;
}

}  // namespace

const char *const kBadRequest = kErrorReply;

void release_handlers() {
    arraylist_clean(&get);
    arraylist_clean(&post);
    ini_server();
}

void register_test_handlers() {
    // Starting from empty lists lets a test register again without piling up duplicates.
    release_handlers();
    add_handler("GET", "status", status_handler);
    add_handler("POST", "test", test_handler);
    add_handler("GET", "fail", fail_handler);
    add_handler("POST", "echo", echo_handler);
    add_handler("POST", "mirror", mirror_handler);
    add_handler("post", "lower", test_handler);
}

std::string status_reply(int id, bool params) {
    return "{\"handler\": \"status\", \"id\": " + std::to_string(id) +
           ", \"params\": " + (params ? "1" : "0") + "}\n";
}

std::string test_reply(int id, const std::string &key, int count) {
    return "{\"handler\": \"test\", \"id\": " + std::to_string(id) + ", \"key\": \"" + key +
           "\", \"count\": " + std::to_string(count) + "}\n";
}

std::string fail_reply() {
    return "{\"handler\": \"fail\"}\n";
}

std::string echo_reply(size_t length) {
    return "{\"length\": " + std::to_string(length) + "}\n";
}

std::string failure_lines(int id, int line, const std::string &message) {
    return "Erreur dans le fichier crateclashers_server ligne " + std::to_string(line) + ", " +
           message + "\nErreur client " + std::to_string(id) +
           " : 1\nEnvoi erreur client\nErreur envoyée\n";
}

}  // namespace crateclashers::testing
