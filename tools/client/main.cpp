// crateclashers-client: a command line peer of a crateclashers server, for
// trying resources the way one tries a web server with a command line tool.

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "client/options.hpp"
#include "crateclashers/client/client.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"
#include "crateclashers/util/str.hpp"

namespace crateclashers {

namespace {

constexpr double kDiscoverSeconds = 1;
constexpr double kReplySeconds = 5;

// Standard output gets each fully formatted text in one write.
void print(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// One line on standard error, after the program's name.
void note(const std::string &message) {
    const std::string line = "crateclashers-client: " + message + "\n";
    diag_write(line.data(), line.size());
}

int fail(int status, const std::string &message) {
    note(message);
    return status;
}

std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// A parsed record that is cleaned only when the parse succeeded.
class Parsed {
  public:
    explicit Parsed(const char *text) : result_(json_parse(&parser_, text)) {}
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed() {
        if (result_ == 0)
            clean_json_parser(&parser_);
    }
    int result() const { return result_; }
    JsonParser *get() { return &parser_; }

  private:
    JsonParser parser_{};
    int result_;
};

int run_discover(const ClientOptions &options) {
    client::DiscoverOptions discover;
    discover.targets = {{options.broadcast ? "255.255.255.255" : options.host,
                         options.port > 0 ? options.port : kDefaultDiscoveryPort}};
    discover.timeout = milliseconds(options.timeout > 0 ? options.timeout : kDiscoverSeconds);
    discover.local_address = options.bind;
    discover.count = static_cast<size_t>(options.count);
    std::vector<client::FoundServer> servers;
    if (const client::Error error = client::discover(discover, servers))
        return fail(2, error.message);
    if (servers.empty())
        return 1;
    std::string out;
    for (const auto &server : servers)
        out += server.address + "\n";
    print(out);
    // The answer names no TCP port, and the discovery port is not it.
    note("the announcement carries no TCP port: give get, post and listen the game's own "
         "request port with --port (crateclashers-host serves " +
         std::to_string(kDefaultPort) + " unless told otherwise)");
    return 0;
}

int open_connection(const ClientOptions &options, client::Connection &connection) {
    const int port = options.port > 0 ? options.port : kDefaultPort;
    client::ConnectOptions connect;
    connect.local_address = options.bind;
    if (const client::Error error = connection.open(options.host, port, connect))
        return fail(2, error.message);
    return 0;
}

int run_request(const ClientOptions &options) {
    const std::string &resource = options.arguments[0];
    // Checked before connecting, so a request the wire cannot carry never
    // costs the server a failed request.
    std::string bytes;
    const client::Error framing = options.command == ClientCommand::kPost
                                      ? client::post_request(resource, options.arguments[1], bytes)
                                      : client::get_request(resource, bytes);
    if (framing)
        return fail(2, framing.message);

    client::Connection connection;
    if (const int status = open_connection(options, connection); status != 0)
        return status;
    const auto timeout = milliseconds(options.timeout > 0 ? options.timeout : kReplySeconds);
    client::Reply reply;
    const client::Error error =
        options.command == ClientCommand::kPost
            ? connection.post_text(resource, options.arguments[1], reply, timeout)
            : connection.get(resource, reply, timeout);
    if (error && error.kind != client::ErrorKind::kErrorReply)
        return fail(2, error.message);
    print(reply.text + "\n");
    return error ? 1 : 0;
}

// What a server sent, with its control characters and ill-formed bytes
// escaped, so that none reaches the terminal raw.
std::string escaped(const std::string &text) {
    const HeapText shown(escape_controls(text.data(), text.size()));
    return shown ? std::string(shown.get()) : std::string();
}

int run_listen(const ClientOptions &options) {
    client::Connection connection;
    if (const int status = open_connection(options, connection); status != 0)
        return status;
    for (long printed = 0; options.count == 0 || printed < options.count; ++printed) {
        client::Notification notification;
        if (const client::Error error =
                connection.next_notification(notification, std::chrono::milliseconds(-1)))
            return fail(2, error.message);
        print(escaped(notification.method) + " " + escaped(notification.resource) + "\n" +
              escaped(notification.text) + "\n");
    }
    return 0;
}

// Shows text on one line: backslash and control characters as C escapes.
std::string visible(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte == 0x7f)
            out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
        else
            out += c;
    }
    return out;
}

const char *type_name(int type) {
    switch (type) {
        case JSON_STRING:
            return "string";
        case JSON_NUMBER:
            return "number";
        case JSON_BOOLEAN:
            return "boolean";
        case JSON_ARRAY:
            return "array";
        case JSON_OBJECT:
            return "object";
        default:
            return "unknown";
    }
}

int run_parse(const ClientOptions &options) {
    Parsed parsed(options.arguments[0].c_str());
    const int count = parsed.result() == 0 ? parsed.get()->count : 0;
    std::string out =
        "result " + std::to_string(parsed.result()) + " count " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        HeapText key(key_index(parsed.get(), i));
        HeapText value(get_index(parsed.get(), i));
        out += std::to_string(i) + "\t" + type_name(parsed.get()->types[i]) + "\t" +
               visible(key ? key.get() : "") + "\t" + visible(value ? value.get() : "") + "\n";
    }
    print(out);
    return parsed.result() == 0 ? 0 : 1;
}

int run(int argc, char **argv) {
    ClientOptions options;
    if (const std::string problem = parse_client_options(argc, argv, options); !problem.empty())
        return fail(2, problem + " (see --help)");
    if (options.help) {
        const bool general = argc < 2 || argv[1][0] == '-';
        print(client_usage(general ? nullptr : &options.command));
        return 0;
    }
    switch (options.command) {
        case ClientCommand::kDiscover:
            return run_discover(options);
        case ClientCommand::kGet:
        case ClientCommand::kPost:
            return run_request(options);
        case ClientCommand::kListen:
            return run_listen(options);
        case ClientCommand::kParse:
            return run_parse(options);
    }
    return 2;
}

}  // namespace

}  // namespace crateclashers

int main(int argc, char **argv) {
    return crateclashers::run(argc, argv);
}
