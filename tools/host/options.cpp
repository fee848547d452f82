/*
 * Turns the command line into a HostOptions and builds the help text. One loop takes the arguments
 * in order, splits off an inline value after '=', and stores results straight into the caller's
 * struct; ports and counts go through the two parsers in the unnamed namespace. The first problem
 * ends the loop and its reason is returned, so fields set before it stay changed and the struct is
 * fit for use only when the returned text is empty. When an option with a required value is
 * repeated, the last one wins.
 */
#include "host/options.hpp"

#include <charconv>
#include <string>
#include <string_view>

namespace crateclashers {

namespace {

// A positive count from its decimal text; -1 otherwise.
int parse_count(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "12x" leaves end short of the
    // text's end and is refused. A number too large for int sets ec, and "0" or "-5" parses but
    // fails the lower bound.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 1)
        return -1;
    return value;
}

// A port from its decimal text, within [1, highest]; -1 otherwise.
int parse_port(std::string_view text, int highest) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With highest 65535, "65536" parses well as an int and is refused only by the last
    // comparison.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 1 ||
        value > highest)
        return -1;
    return value;
}

}  // namespace

std::string host_usage() {
    // The numeric defaults come from the constants and follow them. The default directory "map" is
    // plain text here, so a change of HostOptions::maps must be repeated in it.
    return "Usage: crateclashers-host [--port P] [--discovery-port D] [--maps DIR]\n"
           "                          [--max-map-bytes N] [--log [PATH]]\n"
           "                          [--max-clients N] [--max-clients-per-address N]\n"
           "                          [--peer-log-rate N] [--peer-log-burst N]\n"
           "                          [--name NAME] [--max-players N] [--quiet]\n"
           "Runs a crateclashers server until SIGINT or SIGTERM.\n"
           "  --port P             request port, notifications on P + 1 (default " +
           std::to_string(kDefaultPort) +
           ")\n"
           "  --discovery-port D   UDP discovery port (default " +
           std::to_string(kDefaultDiscoveryPort) +
           ")\n"
           "  --maps DIR           directory of the map files (default map)\n"
           "  --max-map-bytes N    largest map file POST map sends; larger ones get the\n"
           "                       error reply (default " +
           std::to_string(kMaxMapBytes) +
           ")\n"
           "  --log [PATH]         send diagnostics to a log file (default err-<time>.log)\n"
           "  --max-clients N      clients connected at once in all (default " +
           std::to_string(kDefaultClientsTotal) +
           ",\n"
           "                       lowered to what the descriptor limit allows)\n"
           "  --max-clients-per-address N\n"
           "                       clients connected at once from one address (default " +
           std::to_string(kDefaultClientsPerAddress) +
           ")\n"
           "  --peer-log-rate N    diagnostic lines a second that one address may cause;\n"
           "                       past it they are counted and summarised (default " +
           std::to_string(kDefaultPeerLinesPerSecond) +
           ")\n"
           "  --peer-log-burst N   lines one address may cause at once (default " +
           std::to_string(kDefaultPeerLinesBurst) +
           ")\n"
           "  --name NAME          the server's name in discovery's details (default\n"
           "                       crateclashers; at most 64 bytes are told)\n"
           "  --max-players N      players at once; one more is refused (default: no\n"
           "                       maximum but --max-clients)\n"
           "  --quiet              no progress lines (Attente client, Erreur client ...)\n"
           "  --help               print this help\n"
           "Resources: GET ping, GET maps, GET clients (the ids connected now), POST test,\n"
           "POST map {\"name\": ...}, POST say {\"text\": ...} (notifies every client).\n"
           "Prints a line per client that joins or leaves, and tells the others\n"
           "POST left {\"id\": N} when one leaves.\n";
}

std::string parse_host_options(int argc, char **argv, HostOptions &options) {
    // Starts past the program name. The body also advances i when an option takes the next
    // argument as its value.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::string_view inline_value;
        bool has_inline = false;
        // Only the first '=' splits: "--name=a=b" gives the name "--name" and the value "a=b".
        if (const size_t eq = arg.find('=');
            arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
            has_inline = true;
        }
        // The value of an option that requires one: inline or the next argument.
        const auto value = [&](std::string_view &out) {
            // An inline value may be empty, as in "--port=": that still counts as given, and each
            // option judges the empty text itself.
            if (has_inline) {
                out = inline_value;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            // Moving i here keeps the loop from reading the value as an option. The argument is
            // taken even when it begins with a dash.
            out = argv[++i];
            return true;
        };
        std::string_view text;
        // Parsing goes on after --help, so a bad argument later on still returns its reason. With
        // an inline value, "--help=x" falls through to the unknown option branch.
        if (name == "--help" && !has_inline) {
            options.help = true;
        } else if (name == "--quiet" && !has_inline) {
            options.quiet = true;
        } else if (name == "--port") {
            if (!value(text))
                return "option --port needs a value";
            // The notification port P + 1 must be a port too.
            options.port = parse_port(text, 65534);
            // The port field already holds -1 here; the returned reason is what keeps the caller
            // from using it.
            if (options.port < 0)
                return "invalid request port '" + std::string(text) + "' (1 to 65534)";
        } else if (name == "--discovery-port") {
            if (!value(text))
                return "option --discovery-port needs a value";
            options.discovery_port = parse_port(text, 65535);
            if (options.discovery_port < 0)
                return "invalid discovery port '" + std::string(text) + "' (1 to 65535)";
        } else if (name == "--maps") {
            if (!value(text))
                return "option --maps needs a value";
            if (text.empty())
                return "option --maps needs a directory";
            options.maps = text;
        } else if (name == "--max-map-bytes") {
            if (!value(text))
                return "option --max-map-bytes needs a value";
            // The target is unsigned, so from_chars takes no minus sign. Zero is accepted and lets
            // only empty maps through. "abc" leaves the field as it was, while "12x" stores 12
            // before it is refused.
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), options.max_map_bytes);
            if (ec != std::errc() || end != text.data() + text.size() || text.empty())
                return "invalid map size '" + std::string(text) + "' (a number of bytes)";
        } else if (name == "--log") {
            options.log = true;
            // The path is optional: a following argument that is no option is taken as it.
            if (has_inline) {
                // An empty log_path stands for the time-stamped default name, so an empty inline
                // path is refused rather than taken for that.
                if (inline_value.empty())
                    return "option --log needs a path after '='";
                options.log_path = inline_value;
            } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("-")) {
                // "--log x.log" takes the path, while "--log --quiet" leaves log_path alone and
                // reads --quiet next. A path that begins with a dash needs the inline form.
                options.log_path = argv[++i];
            }
        } else if (name == "--name") {
            if (!value(text))
                return "option --name needs a value";
            // An empty name in the struct means the library's own, so it cannot be given as a
            // value.
            if (text.empty())
                return "option --name needs a name";
            options.name = text;
        } else if (name == "--max-players") {
            if (!value(text))
                return "option --max-players needs a value";
            options.max_players = parse_count(text);
            // 0 is refused too, although it is the field's default: no maximum is had by leaving
            // the option out.
            if (options.max_players < 0)
                return "invalid count '" + std::string(text) +
                       "' for --max-players (a positive number)";
        } else if (name == "--max-clients" || name == "--max-clients-per-address" ||
                   name == "--peer-log-rate" || name == "--peer-log-burst") {
            if (!value(text))
                return "option " + std::string(name) + " needs a value";
            const int count = parse_count(text);
            if (count < 0)
                return "invalid count '" + std::string(text) + "' for " + std::string(name) +
                       " (a positive number)";
            ServerLimits &l = options.limits;
            // The last arm is reached without a test of its own. A further name added to the
            // condition above needs its own arm here, or its count would land in peer_lines_burst.
            int &field = name == "--max-clients"               ? l.clients_total
                         : name == "--max-clients-per-address" ? l.clients_per_address
                         : name == "--peer-log-rate"           ? l.peer_lines_per_second
                                                               : l.peer_lines_burst;
            field = count;
        } else if (arg.starts_with("-")) {
            // Shows the whole argument, not just the name, so "--quiet=1" appears as typed.
            return "unknown option '" + std::string(arg) + "'";
        } else {
            return "unexpected argument '" + std::string(arg) + "'";
        }
    }
    // The empty text means success; options not given keep the values they had on entry.
    return {};
}

}  // namespace crateclashers
