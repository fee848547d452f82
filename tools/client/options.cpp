/*
 * Turns the command line into a ClientOptions and supplies the help texts, both driven by one
 * table of commands. parse_client_options looks up the first word in that table, then walks the
 * remaining words, sorting them into positional arguments and options and refusing options the
 * command does not take. Checks that need the whole line, such as the number of arguments, come
 * after the walk. Problems are returned as text and nothing is printed here. On a problem, options
 * may already be partly filled, so the caller should use it only after an empty result.
 */
#include "client/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace crateclashers {

namespace {

// One row of the command table. The arguments field is an exact number, neither a minimum nor a
// maximum: parse_client_options refuses fewer and more.
struct CommandInfo {
    const char *name;
    ClientCommand command;
    size_t arguments;  // positional arguments it takes
    const char *usage;
};

// Each ClientCommand needs one row: find_command searches by the typed name, info_of by the enum
// value. The defaults named in the texts are plain words, so a changed default has to be edited
// here too.
constexpr CommandInfo kCommands[] = {
    {"discover", ClientCommand::kDiscover, 0,
     "Usage: crateclashers-client discover [--host H | --broadcast] [--port D]... [--timeout S]\n"
     "                                    [--count N] [--bind A]\n"
     "Sends the discovery probes to H (default 127.0.0.1) on UDP port D (default 18624)\n"
     "and prints a line for each server that answers within S seconds (default 1), or\n"
     "for the first N to answer: ADDRESS:P \"NAME\" PLAYERS/MAXIMUM, the extras it adds\n"
     "(map=\"arena\") and the discovery port it answered on. P is its request port.\n"
     "--port may be given several times (two servers on one machine answer on two\n"
     "discovery ports): the probes go to each.\n"
     "--broadcast sends the probes to the LAN broadcast address instead.\n"
     "A server that tells no details is printed as ADDRESS (discovery port D): its\n"
     "announcement carries no TCP port, and get, post and listen need the game's own\n"
     "request port P with their --port (crateclashers-host serves 18642 unless started\n"
     "with --port).\n"
     "--bind sends the probe from the local address A.\n"
     "Exit status 0 when a server answered, 1 when none did (with a line saying so).\n"},
    {"get", ClientCommand::kGet, 1,
     "Usage: crateclashers-client get RES [--host H] [--port P] [--timeout S] [--bind A]\n"
     "Sends a GET request for RES to H (default 127.0.0.1) and prints the reply line.\n"
     "P is the game's TCP request port (default 18642; the notification connection\n"
     "goes to P + 1), not the discovery port. S is how long to wait for the reply\n"
     "(default 5 seconds). --bind opens both connections from the local address A.\n"
     "Exit status 0 for a reply, 1 for the error reply, 2 when the connection fails.\n"},
    {"post", ClientCommand::kPost, 2,
     "Usage: crateclashers-client post RES JSON [--host H] [--port P] [--timeout S] [--bind A]\n"
     "Sends a POST request for RES with the JSON object as its parameters, as it is,\n"
     "to H (default 127.0.0.1) and prints the reply line. P is the game's TCP request\n"
     "port (default 18642; the notification connection goes to P + 1), not the\n"
     "discovery port. S is how long to wait for the reply (default 5 seconds).\n"
     "--bind opens both connections from the local address A.\n"
     "Exit status 0 for a reply, 1 for the error reply, 2 when the connection fails.\n"},
    {"listen", ClientCommand::kListen, 0,
     "Usage: crateclashers-client listen [--host H] [--port P] [--count N] [--bind A]\n"
     "Connects to H (default 127.0.0.1), TCP port P (default 18642) and P + 1 and prints each\n"
     "notification (its method and resource line, then its JSON line) as it arrives,\n"
     "until N were printed, or for ever. --bind opens both connections from the local\n"
     "address A.\n"
     "Exit status 0 after N notifications, 2 when the connection fails or is closed.\n"},
    {"parse", ClientCommand::kParse, 1,
     "Usage: crateclashers-client parse JSON\n"
     "Shows how the server reads a JSON text: the line \"result <0|-1> count <n>\", then\n"
     "one line per entry: index, type, key and value, separated by tabs (backslash and\n"
     "control characters are shown as C escapes). Exit status 0 when the text is read,\n"
     "1 when the server would reject it.\n"},
};

// Matches the whole name with exact case, and returns null for an unknown one. The pointer refers
// to the static table, so it stays valid while the program runs.
const CommandInfo *find_command(std::string_view name) {
    for (const auto &info : kCommands) {
        if (name == info.name)
            return &info;
    }
    return nullptr;
}

const CommandInfo &info_of(ClientCommand command) {
    for (const auto &info : kCommands) {
        if (info.command == command)
            return info;
    }
    // Not reached while each enum value has a row; a function returning a reference must still
    // return something.
    return kCommands[0];
}

// Accepts a number only when it uses up the whole text: "80x" stops at the x and fails, and so
// does " 80", as from_chars skips no spaces. A number too large for long is reported through ec.
// out is written on success alone, so a failure leaves the caller's value as it was.
bool parse_long(std::string_view text, long low, long high, long &out) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        return false;
    out = value;
    return true;
}

// Seconds as a decimal number, above 0 and at most a day.
bool parse_seconds(const std::string &text, double &out) {
    char *end = nullptr;
    // strtod also reads "1e3" as 1000 and accepts "inf" and "nan". The isfinite test is needed for
    // nan, which would slip past both comparisons because they are false for it. "5s" fails
    // because end stops at the s.
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 ||
        value > 86400)
        return false;
    out = value;
    return true;
}

}  // namespace

std::string client_usage(const ClientCommand *help_of) {
    if (help_of != nullptr)
        return info_of(*help_of).usage;
    return "Usage: crateclashers-client COMMAND [ARGUMENTS] [OPTIONS]\n"
           "A command line peer of a crateclashers server.\n"
           "  discover [--host H | --broadcast] [--port D]... [--timeout S] [--count N] [--bind A]\n"
           "  get RES [--host H] [--port P] [--timeout S] [--bind A]\n"
           "  post RES JSON [--host H] [--port P] [--timeout S] [--bind A]\n"
           "  listen [--host H] [--port P] [--count N] [--bind A]\n"
           "  parse JSON\n"
           "crateclashers-client COMMAND --help describes a command.\n";
}

// Works in one pass and stops at the first problem, so a line with two mistakes reports the
// earlier one.
std::string parse_client_options(int argc, char **argv, ClientOptions &options) {
    if (argc < 2)
        return "missing command";
    const std::string_view first = argv[1];
    // Help before any command returns at once, with the rest of the line unread and
    // options.command still at its default.
    if (first == "--help" || first == "-h") {
        options.help = true;
        return {};
    }
    const CommandInfo *info = find_command(first);
    if (info == nullptr)
        return "unknown command '" + std::string(first) + "'";
    // Set before the options are read, so that "listen --help" already knows whose help text to
    // show.
    options.command = info->command;
    const bool network = info->command != ClientCommand::kParse;

    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Positional are the words after "--", words without a leading dash, the empty word, "-"
        // alone, and single-dash words other than -h. That lets "parse -5" pass -5 on as the JSON
        // text.
        if (options_end || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
            options.arguments.push_back(arg);
            continue;
        }
        // The first "--" is consumed and not stored: "get -- --odd" has the one argument "--odd".
        if (arg == "--") {
            options_end = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        // Splits at the first equals sign, so the value may contain more of them: "--host=a=b"
        // gives the name --host and the value "a=b".
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // Delivers the value from either spelling, "--port=80" or "--port 80". In the second it
        // advances the loop's own i, so the value is not read again as an argument; call it at
        // most once per option. The next word is taken even when it starts with a dash.
        const auto take_value = [&]() {
            if (has_value)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        const bool is_discover = info->command == ClientCommand::kDiscover;
        const bool is_request =
            info->command == ClientCommand::kGet || info->command == ClientCommand::kPost;
        // The walk goes on after help, so a wrong option later in the line is still reported.
        // "--help=x" does not match and ends as an unknown option.
        if ((name == "--help" || name == "-h") && !has_value) {
            options.help = true;
        } else if (name == "--host" && network) {
            if (!take_value() || value.empty())
                return "option --host needs a value";
            options.host = value;
            options.host_given = true;
        } else if (name == "--bind" && network) {
            if (!take_value() || value.empty())
                return "option --bind needs a value";
            options.bind = value;
        } else if (name == "--port" && network) {
            long port = 0;
            if (!take_value())
                return "option --port needs a value";
            // The request port P needs P + 1 for the notifications.
            const long highest = is_discover ? 65535 : 65534;
            if (!parse_long(value, 1, highest, port))
                return "invalid port '" + value + "' (1 to " + std::to_string(highest) + ")";
            // Several ports are kept for discover alone; the other commands open one connection
            // pair, so a second port is refused and not silently dropped.
            if (!is_discover && !options.ports.empty())
                return "option --port given twice (only discover probes several ports)";
            options.ports.push_back(static_cast<int>(port));
        } else if (name == "--timeout" && (is_discover || is_request)) {
            if (!take_value())
                return "option --timeout needs a value";
            if (!parse_seconds(value, options.timeout))
                return "invalid timeout '" + value + "' (seconds, above 0)";
        } else if (name == "--count" && (is_discover || info->command == ClientCommand::kListen)) {
            if (!take_value())
                return "option --count needs a value";
            // The upper limit fits a long of 32 bits, the size it has on some platforms.
            if (!parse_long(value, 1, 1000000000, options.count))
                return "invalid count '" + value + "' (1 or more)";
        } else if (name == "--broadcast" && is_discover && !has_value) {
            options.broadcast = true;
        } else {
            // Also reached by options that exist but do not belong to this command, such as
            // --timeout with listen or --broadcast with get.
            return "unknown option '" + arg + "' for " + info->name;
        }
    }
    // Placed before the remaining checks so that "post --help" works without RES and JSON.
    if (options.help)
        return {};
    // host has a default, so its value cannot show whether the user typed it; host_given can.
    if (options.broadcast && options.host_given)
        return "--broadcast and --host exclude each other";
    // Together with the next check this guarantees exactly info->arguments entries, which the
    // commands rely on when they index the vector. discover and listen need 0 and cannot get in
    // here, so the final "RES" is for get.
    if (options.arguments.size() < info->arguments)
        return std::string(info->name) + " needs " +
               (info->command == ClientCommand::kPost    ? "RES and JSON"
                : info->command == ClientCommand::kParse ? "a JSON text"
                                                         : "RES");
    // Names the first surplus word: for "get a b" one argument is expected, so arguments[1], "b",
    // is reported.
    if (options.arguments.size() > info->arguments)
        return "unexpected argument '" + options.arguments[info->arguments] + "'";
    return {};
}

}  // namespace crateclashers
