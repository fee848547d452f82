// crateclashers-client: a command line peer of a crateclashers server, for
// trying resources the way one tries a web server with a command line tool.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "client/options.hpp"
#include "crateclashers/client/client.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/json/json_text.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/platform/process.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"
#include "crateclashers/util/str.hpp"

namespace crateclashers {

namespace {

// Both defaults stand in when options.timeout is still 0, that is, when no --timeout was given: 1
// second to gather discovery answers, 5 seconds for a get or post reply.
constexpr double kDiscoverSeconds = 1;
constexpr double kReplySeconds = 5;

// Standard output gets each fully formatted text in one write.
void print(const std::string &text) {
    // The length comes from the string, so a NUL inside the text does not cut it short. The flush
    // matters for listen, whose output would otherwise sit in the buffer while the next wait
    // blocks.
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

// Rounds up, so a small positive timeout does not turn into 0 ms: 0.0004 s is 0.4 ms and becomes 1
// ms, while 1.5 s stays exactly 1500 ms.
std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// A parsed record that is cleaned only when the parse succeeded.
class Parsed {
  public:
    explicit Parsed(const char *text) : result_(json_parse(&parser_, text)) {}
    // A copy would hold the same parser contents, and both destructors would then clean them.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed() {
        if (result_ == 0)
            clean_json_parser(&parser_);
    }
    int result() const { return result_; }
    JsonParser *get() { return &parser_; }

  private:
    // Must stay declared before result_: members are initialised in declaration order, and the
    // json_parse call that sets result_ fills parser_. The other way round, the braces would wipe
    // the parsed record.
    JsonParser parser_{};
    int result_;
};

// "18624", "18624 and 18701", "18624, 18701 and 18702".
std::string port_list(const std::vector<int> &ports) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
        // With three ports, i = 1 adds ", " and i = 2, the last one, adds " and ". With two, i = 1
        // is already the last, so no comma appears.
        if (i > 0)
            text += i + 1 == ports.size() ? " and " : ", ";
        text += std::to_string(ports[i]);
    }
    return text;
}

// Returns the exit status: 0 when at least one server answered, 1 when none did, 2 when the
// discovery itself failed.
int run_discover(const ClientOptions &options) {
    std::vector<int> ports;
    // Drops repeated ports but keeps the order typed, so --port 18624 --port 18624 gives one
    // target, and the message below says "port" and not "ports".
    for (const int port : options.ports) {
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    if (ports.empty())
        ports.push_back(kDefaultDiscoveryPort);
    // No host the user typed is lost here: parse_client_options refuses --broadcast together with
    // --host.
    const std::string address = options.broadcast ? "255.255.255.255" : options.host;
    const double seconds = options.timeout > 0 ? options.timeout : kDiscoverSeconds;
    client::DiscoverOptions discover;
    // Whatever targets a new DiscoverOptions starts with are dropped, so the probes go just to the
    // ports collected above.
    discover.targets.clear();
    for (const int port : ports)
        discover.targets.push_back({address, port});
    discover.timeout = milliseconds(seconds);
    discover.local_address = options.bind;
    // The cast cannot meet a negative number: count is 0 when not given, else 1 to 1000000000.
    discover.count = static_cast<size_t>(options.count);
    std::vector<client::FoundServer> servers;
    if (const client::Error error = client::discover(discover, servers))
        return fail(2, error.message);
    if (servers.empty()) {
        char within[32];
        // %g prints the seconds as a person would type them, "1" or "0.5", where std::to_string
        // would give "1.000000".
        std::snprintf(within, sizeof within, "%g", seconds);
        return fail(1, "no server answered on " + address + (options.broadcast ? " (broadcast)" : "") +
                           ", UDP port" + (ports.size() > 1 ? "s " : " ") + port_list(ports) +
                           ", within " + within + " s");
    }
    // The request port, or the discovery port for a server that told no
    // details, tells two servers of one machine apart.
    std::string out;
    // Becomes true once one server without details is seen and stays true, so the hint after the
    // loop appears once, however many such servers there are.
    bool plain = false;
    for (const auto &server : servers) {
        plain = plain || !server.detailed;
        if (server.detailed) {
            // The name and the extras stand between double quotes, so they are escaped first; a
            // quote inside a name would otherwise look like the end of the field.
            out += server.address + ":" + std::to_string(server.port) + " \"" +
                   json_text::json_escape(server.name) + "\" " + std::to_string(server.players) +
                   "/" + std::to_string(server.max_players);
            for (const auto &[key, value] : server.extras)
                out +=
                    " " + json_text::json_escape(key) + "=\"" + json_text::json_escape(value) + '"';
            out += " ";
        } else {
            out += server.address + " ";
        }
        out += "(discovery port " + std::to_string(server.discovery_port) + ")\n";
    }
    // The list goes to standard output and the hint below to standard error, so a script reading
    // the list does not have to filter the hint out.
    print(out);
    // The announcement names no TCP port, and the discovery port is not it.
    if (plain)
        note(
            "the announcement carries no TCP port: give get, post and listen the game's own "
            "request port with --port (crateclashers-host serves " +
            std::to_string(kDefaultPort) + " unless told otherwise)");
    return 0;
}

// The library's "cannot connect to ADDRESS:PORT..." with the connection
// named: the user typed P, and the notification connection goes to P + 1.
std::string name_the_connection(const std::string &message, int port) {
    static const std::string kPrefix = "cannot connect to ";
    if (!message.starts_with(kPrefix))
        return message;
    const size_t colon = message.find(':', kPrefix.size());
    if (colon == std::string::npos)
        return message;
    size_t end = colon + 1;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9')
        ++end;
    const std::string target = message.substr(kPrefix.size(), end - kPrefix.size());
    const std::string digits = message.substr(colon + 1, end - colon - 1);
    const std::string rest = message.substr(end);
    if (digits == std::to_string(port))
        return "cannot open the request connection to " + target + rest;
    if (digits == std::to_string(port + 1))
        return "cannot open the notification connection to " + target + " (port + 1)" + rest +
               " (port " + std::to_string(port) +
               " took the request connection: is it the server's request port, not its "
               "notification port?)";
    // The number is neither port nor port + 1, so the library's wording is kept.
    return message;
}

// Returns 0 with the connection open, or 2 after the reason was already written to standard error,
// so callers return a nonzero status without a message of their own.
int open_connection(const ClientOptions &options, client::Connection &connection) {
    // Taking the first port loses nothing: outside discover, a second --port is refused while
    // parsing.
    const int port = options.ports.empty() ? kDefaultPort : options.ports.front();
    client::ConnectOptions connect;
    connect.local_address = options.bind;
    // Without --timeout, ConnectOptions keeps its own default; passing on the 0 would replace it.
    if (options.timeout > 0)
        connect.timeout = milliseconds(options.timeout);
    if (const client::Error error = connection.open(options.host, port, connect))
        return fail(2, error.kind == client::ErrorKind::kConnect
                           ? name_the_connection(error.message, port)
                           : error.message);
    return 0;
}

int run_request(const ClientOptions &options) {
    // The indexes here and below hold because parse_client_options lets get through with exactly
    // one argument and post with exactly two.
    const std::string &resource = options.arguments[0];
    // Checked before connecting, so a request the wire cannot carry never
    // costs the server a failed request.
    std::string bytes;
    // The call is made for its error result; the request is sent later by post_text or get, which
    // take the same resource and text again.
    const client::Error framing = options.command == ClientCommand::kPost
                                      ? client::post_request(resource, options.arguments[1], bytes)
                                      : client::get_request(resource, bytes);
    if (framing)
        return fail(2, framing.message);

    client::Connection connection;
    if (const int status = open_connection(options, connection); status != 0)
        return status;
    // The same --timeout is used twice: open_connection applies it to connecting, and here it
    // applies afresh to the reply.
    const auto timeout = milliseconds(options.timeout > 0 ? options.timeout : kReplySeconds);
    client::Reply reply;
    const client::Error error =
        options.command == ClientCommand::kPost
            ? connection.post_text(resource, options.arguments[1], reply, timeout)
            : connection.get(resource, reply, timeout);
    // An error reply is still a reply, so it is printed like a good one and shows in the exit
    // status as 1. Other errors leave nothing to print and give 2.
    if (error && error.kind != client::ErrorKind::kErrorReply)
        return fail(2, error.message);
    print(reply.text + "\n");
    return error ? 1 : 0;
}

// What a server sent, with its control characters and ill-formed bytes
// escaped, so that none reaches the terminal raw.
std::string escaped(const std::string &text) {
    // escape_controls may yield null, which becomes an empty string here, as building a
    // std::string from a null pointer is undefined.
    const HeapText shown(escape_controls(text.data(), text.size()));
    return shown ? std::string(shown.get()) : std::string();
}

int run_listen(const ClientOptions &options) {
    client::Connection connection;
    if (const int status = open_connection(options, connection); status != 0)
        return status;
    // With --count 2, printed is 0 and then 1, and the loop ends at 2 with status 0. With count 0
    // the first test stays true, and the way out is the error return below.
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
        // Plain char may be signed, so a byte such as 0xC3 could be negative, pass the < 0x20 test
        // and index kHex out of range. As unsigned, bytes from 0x80 up are copied unchanged, which
        // keeps UTF-8 text readable.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps the output unambiguous: a real tab shows as \t, a typed
        // backslash and t as \\t. Other control bytes become two hex digits: 0x1b gives 1 and 11,
        // so \x1b.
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
    // A failed parse counts as no entries, so the parser's fields are not read and the loop below
    // is skipped; just the result line is printed.
    const int count = parsed.result() == 0 ? parsed.get()->count : 0;
    std::string out =
        "result " + std::to_string(parsed.result()) + " count " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        // HeapText holds each returned text for this one pass, and a null shows as an empty
        // column. Since visible() escapes tabs and newlines, each entry stays on one line with
        // four columns.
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
    // A parsing problem wins over help: "get --bogus --help" reports the unknown option with
    // status 2.
    if (const std::string problem = parse_client_options(argc, argv, options); !problem.empty())
        return fail(2, problem + " (see --help)");
    if (options.help) {
        // options.command starts as kGet, so for a bare --help it would wrongly select the get
        // text. The first argument tells the cases apart: "--help" gets the general text, "post
        // --help" that of post.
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
    // Each of the five commands returns inside the switch, so this is reached just for a value
    // outside the enum.
    return 2;
}

}  // namespace

}  // namespace crateclashers

int main(int argc, char **argv) {
    // The same bytes on every system: no "\r\n" for "\n" on Windows.
    crateclashers::platform::standard_streams_binary();
    return crateclashers::run(argc, crateclashers::platform::utf8_arguments(argc, argv));
}
