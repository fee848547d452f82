// crateclashers-bench: load tool for the game server. Runs N game clients in
// a closed loop against crateclashers-host and, in the same run, against a
// minimal thread-per-connection baseline, alternately, and prints the median
// of each figure over the rounds with the ratio host/baseline. The fanout
// mode times one client's broadcast to N listeners the same way.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "fanout.hpp"
#include "load_client.hpp"
#include "servers.hpp"
#include "system.hpp"

#ifndef CRATECLASHERS_HOST_BINARY
// This has to be a string literal, because kUsage joins it to the literals on either side of it.
#define CRATECLASHERS_HOST_BINARY "crateclashers-host"
#endif

namespace crateclashers::bench {

namespace {

// The defaults named in this text are written by hand, so a change to Options or to the defaults
// settled in parse_options must be repeated here.
const char *const kUsage =
    "usage: crateclashers-bench [--mode ping|post|say|fanout] [--clients N[,N...]]\n"
    "                           [--listeners N[,N...]] [--stalled K[,K...]] [--seconds S]\n"
    "                           [--requests K] [--server host|baseline|both] [--rounds R]\n"
    "                           [--host-binary PATH] [--port P] [--host-output FILE]\n"
    "                           [--timeout MS] [--say-text TEXT] [--say-bytes B]\n"
    "                           [--burst B] [--together] [--frame MS] [--against PATH]\n"
    "\n"
    "Runs N clients on 127.0.0.1, each with its request and notification connection,\n"
    "in a closed loop of one request and its whole reply line for S seconds (default 3)\n"
    "or K requests per client. Modes: ping (GET ping), post (POST test), say (POST say,\n"
    "every client counting the notifications it receives), fanout (one client sends\n"
    "POST say, one at a time, N listeners timestamp each notification, K stalled\n"
    "clients never read theirs; the time from the send to the last listener's receipt).\n"
    "Request modes also give each server's processor time per reply (cpu, user and\n"
    "system, from /proc/<pid>/stat over the run, on Windows GetProcessTimes; not for\n"
    "a host given by --port).\n"
    "  --clients      client counts to measure, in turn (default 1,16,128)\n"
    "  --listeners    fanout: listener counts to measure, in turn (default 64,256)\n"
    "  --stalled      fanout: stalled client counts to measure at each (default 0)\n"
    "  --server       host: crateclashers-host only; baseline: the thread-per-connection\n"
    "                 baseline only (its fanout writes each notification to every\n"
    "                 client in a loop from one thread); both: the two alternately,\n"
    "                 with their ratio (default both, and host for say)\n"
    "  --rounds       runs of each server per client count; medians are printed (default 3)\n"
    "  --host-binary  the host program to start on free ports (default " CRATECLASHERS_HOST_BINARY
    ")\n"
    "  --port         drive the host already listening on 127.0.0.1:P and P + 1 instead\n"
    "  --host-output  file for the host's output (default: dropped)\n"
    "  --timeout      longest wait for one reply, in milliseconds (default 5000)\n"
    "  --say-text     the text of each say (default \"crates incoming\")\n"
    "  --say-bytes    a say text of B letters instead (fanout default 1000)\n"
    "  --burst        fanout: says per broadcast, each sent as soon as the reply to the\n"
    "                 one before has come; the figures of the later ones are given\n"
    "                 apart (follow), the time of a notification that follows another\n"
    "                 closely (default 1)\n"
    "  --together     fanout: the says of a burst are sent at once instead, by B clients,\n"
    "                 each written before any reply is read\n"
    "  --frame        fanout: the listeners read only at frame ticks MS milliseconds\n"
    "                 apart, as a game client that reads once per frame (default 0: at once)\n"
    "  --against      instead of the baseline, the host program PATH, started as the\n"
    "                 host is (to compare two builds of the host side by side)\n"
    "A round whose server did not start is left out of the medians, with a line that\n"
    "says so. Exit status 0 when no reply or notification was missing, cut or wrong,\n"
    "1 when some were, 3 when a server started in fewer than half the rounds of a\n"
    "client or listener count (its medians would stand on too little).\n";

// The settings of a run with their defaults. parse_options settles the ones that depend on the
// mode or on each other, so the rest of the program relies on its result and not on these initial
// values.
struct Options {
    Mode mode = Mode::kPing;
    std::vector<int> clients = {1, 16, 128};
    std::vector<int> listeners = {64, 256};
    std::vector<int> stalled = {0};
    double seconds = 3;
    // 0 sets no count bound, so only the time window ends a run.
    uint64_t requests = 0;
    // Empty only until parse_options ends; from then on it is "host", "baseline" or "both".
    std::string server;
    int rounds = 3;
    std::string host_binary = CRATECLASHERS_HOST_BINARY;
    // 0 means that the host is started by the tool on ports of its own.
    int port = 0;
    std::string host_output;
    int timeout_ms = 5000;
    std::string say_text = "crates incoming";
    long say_bytes = -1;  // -1: say_text as given (fanout: 1000 letters)
    int burst = 1;
    bool together = false;
    int frame_ms = 0;
    std::string against;  // a second host program in the baseline's place
};

// Exits with status 2, which keeps a bad command line apart from the statuses 0, 1 and 3 of a
// finished run. Callers rely on it not returning: parse_number goes straight on to use the value
// it has just checked.
[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "crateclashers-bench: %s (see --help)\n", message.c_str());
    exit(2);
}

// The longest say text whose request still fits in one reception.
const long kSayBytesMax =
    static_cast<long>(kRequestMax - request_text(Mode::kSay, "").size());

// A say text of count letters, a to z over and over.
std::string say_letters(size_t count) {
    // With a count of 28 the text is a to z, then a and b. Letters need no escaping, so the text
    // can go into the request as it is.
    std::string text(count, 'a');
    for (size_t i = 0; i < count; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Both bounds are allowed values. The callers that cast the result to int choose bounds that fit
// one.
long parse_number(const std::string &option, const char *text, long low, long high) {
    char *end = nullptr;
    // strtol sets errno when a number is out of range but does not reset it on success, so an
    // older error would be taken for one of this call.
    errno = 0;
    const long value = strtol(text, &end, 10);
    // end == text catches an empty item or one that does not start as a number, and *end catches
    // trailing characters, as in "12x".
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage_error("bad value for " + option + ": " + text);
    return value;
}

// Splits at the commas and passes each piece to parse_number, so "1,16,128" gives three values. An
// empty piece, as in "1,,2" or after a last comma, is refused there, and the returned list holds
// at least one value.
std::vector<int> parse_list(const std::string &option, const std::string &list, long low,
                            long high) {
    std::vector<int> values;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        // For the last item comma is npos; comma - start is then still far larger than the list,
        // and substr stops at its end.
        const std::string item = list.substr(start, comma - start);
        values.push_back(static_cast<int>(parse_number(option, item.c_str(), low, high)));
        if (comma == std::string::npos)
            return values;
        start = comma + 1;
    }
}

// Works in two steps. The loop takes the arguments in whatever order they come, a later one
// replacing an earlier one; the choices that depend on several options wait until the loop is
// over, since the mode may be given after the options that depend on it.
Options parse_options(int argc, char **argv) {
    Options options;
    bool server_given = false;
    bool say_text_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        }
        // Handled before the check for a value because this option takes none; further down it
        // would swallow the next argument.
        if (option == "--together") {
            options.together = true;
            continue;
        }
        // rfind with position 0 matches only at the start, so it tells whether the argument begins
        // with "--". A lone last word is reported as unknown and not as lacking a value.
        if (i + 1 >= argc)
            usage_error(option.rfind("--", 0) == 0 ? "missing value for " + option
                                                   : "unknown argument " + option);
        // Moves past the value, so the next turn of the loop starts at the next option. The value
        // is taken even when it begins with "--".
        const char *value = argv[++i];
        if (option == "--mode") {
            if (!parse_mode(value, options.mode))
                usage_error(std::string("unknown mode ") + value);
        } else if (option == "--clients") {
            options.clients = parse_list(option, value, 1, 10000);
        } else if (option == "--listeners") {
            options.listeners = parse_list(option, value, 1, 4000);
        } else if (option == "--stalled") {
            options.stalled = parse_list(option, value, 0, 1000);
        } else if (option == "--seconds") {
            char *end = nullptr;
            options.seconds = strtod(value, &end);
            // Written as !(seconds > 0) so that NaN is refused along with 0 and negative numbers;
            // infinity fails the upper limit.
            if (end == value || *end != '\0' || !(options.seconds > 0) || options.seconds > 3600)
                usage_error(std::string("bad value for --seconds: ") + value);
        } else if (option == "--requests") {
            options.requests = static_cast<uint64_t>(parse_number(option, value, 1, 1000000000));
        } else if (option == "--server") {
            options.server = value;
            server_given = true;
            // measured compares this string with fixed names, so a misspelt one let through here
            // would count as asking for both servers.
            if (options.server != "host" && options.server != "baseline" &&
                options.server != "both")
                usage_error(std::string("unknown server ") + value);
        } else if (option == "--rounds") {
            options.rounds = static_cast<int>(parse_number(option, value, 1, 99));
        } else if (option == "--host-binary") {
            options.host_binary = value;
        } else if (option == "--port") {
            // The limit is 65534 because the notification port is P + 1 and must still be a valid
            // port.
            options.port = static_cast<int>(parse_number(option, value, 1, 65534));
        } else if (option == "--host-output") {
            options.host_output = value;
        } else if (option == "--timeout") {
            options.timeout_ms = static_cast<int>(parse_number(option, value, 1, 600000));
        } else if (option == "--say-text") {
            options.say_text = value;
            say_text_given = true;
            // request_text puts the text between quotes without escaping it. A quote or backslash
            // would change the JSON, and a newline would break the body line that say_body_ok
            // compares.
            if (options.say_text.find_first_of("\"\\\n") != std::string::npos)
                usage_error("the say text must need no escaping");
        } else if (option == "--burst") {
            options.burst = static_cast<int>(parse_number(option, value, 1, 100));
        } else if (option == "--frame") {
            options.frame_ms = static_cast<int>(parse_number(option, value, 0, 1000));
        } else if (option == "--against") {
            options.against = value;
        } else if (option == "--say-bytes") {
            options.say_bytes = parse_number(option, value, 1, kSayBytesMax);
        } else {
            usage_error("unknown option " + option);
        }
    }
    // The 1000 letters stand in only when neither --say-bytes nor --say-text was given, so a text
    // chosen for fanout is kept.
    if (options.say_bytes < 0 && options.mode == Mode::kFanout && !say_text_given)
        options.say_bytes = 1000;
    // A positive count replaces say_text, even one given with --say-text. The value of --say-bytes
    // was held to kSayBytesMax when it was read, so the length check in the other branch is for a
    // text used as given.
    if (options.say_bytes > 0)
        options.say_text = say_letters(static_cast<size_t>(options.say_bytes));
    else if (request_text(Mode::kSay, options.say_text).size() > kRequestMax)
        usage_error("the say text makes a request longer than " + std::to_string(kRequestMax) +
                    " bytes");
    // In say mode this gives "host" even with --against, so comparing two host programs in that
    // mode takes an explicit --server both.
    if (!server_given)
        options.server = options.mode == Mode::kSay ? "host" : "both";
    // The baseline writes one broadcast at a time: a yardstick for one
    // broadcaster (fanout), not for every client saying at once.
    if (options.mode == Mode::kSay && options.server != "host" && options.against.empty())
        usage_error("say runs against the host only");
    // A time-bounded loop needs a count bound too only when asked for; a count
    // alone must not be cut short by the default window.
    if (options.requests != 0)
        options.seconds = 3600;
    return options;
}

// The name of a server in the round lines.
const char *server_label(const Options &options, bool host) {
    // Throughout this program host == false means the second server of the comparison, which is
    // the baseline or, with --against, another host program.
    return host ? "host" : options.against.empty() ? "baseline" : "against";
}

// Above a table: what its baseline columns measured, when not the baseline.
void print_against(const Options &options) {
    // The table headings keep the word baseline in both cases, so this line is what tells the
    // reader that the columns belong to another program.
    if (!options.against.empty())
        printf("baseline columns: the host program %s\n", options.against.c_str());
}

double micros(uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1000.0;
}

// The exit status of a run whose medians stand on too few rounds.
constexpr int kTooFewRounds = 3;

// Says that the server of a round did not start, so the round is left out.
void print_not_started(const Options &options, bool host, const std::string &what, int round) {
    printf("%-8s %s round %d: the server did not start; round left out of the medians\n",
           server_label(options, host), what.c_str(), round);
    // Flushed after each round so that progress shows at once when the output goes to a pipe or
    // file, where stdout is buffered in full.
    fflush(stdout);
}

// The figures of one server in one round. measure fills them by position, so the order of the
// fields must match its return statement; an empty {} leaves started false and marks a round
// without figures.
struct Figures {
    bool started = false;  // false: no figure was measured
    bool ok = false;
    double rate = 0;
    double p99 = 0;
    double notifications = 0;  // per second, say only
    double cpu = -1;           // the server's processor time per reply, in microseconds; -1: unknown
};

// Starts the server of one measurement: the host on free ports (or the one
// already listening on --port), or the baseline. Gives its port, or 0.
int start_server(const Options &options, bool host, ServerProcess &process) {
    // --port replaces the host only; the second server is still started by the tool. On this path
    // process stays unstarted.
    if (host && options.port != 0)
        return options.port;
    if (host)
        return process.start_host(options.host_binary, options.host_output) ? process.port() : 0;
    const bool started = options.against.empty()
                             ? process.start_baseline(kOkReply)
                             : process.start_host(options.against, options.host_output);
    return started ? process.port() : 0;
}

// The settings that every kind of run takes from the options alike.
template <typename Config>
Config run_config(const Options &options, int port) {
    // Config must have these four fields under the same names, as LoadConfig and FanoutConfig do.
    // Fields not set here keep their defaults until the caller fills them.
    Config config;
    config.port = port;
    config.seconds = options.seconds;
    config.timeout_ms = options.timeout_ms;
    config.say_text = options.say_text;
    return config;
}

// Runs one round against one server: starts it, puts the load on it, stops it and prints the
// round's line. Each call has its own ServerProcess, so apart from a host given by --port no
// server is carried over from one round to the next.
Figures measure(const Options &options, bool host, int clients, int round) {
    ServerProcess process;
    const int port = start_server(options, host, process);
    // The returned {} has started false, which the caller counts as a lost round and not as a
    // round with a rate of 0.
    if (port == 0) {
        char what[64];
        snprintf(what, sizeof what, "%-4s clients %4d", mode_name(options.mode), clients);
        print_not_started(options, host, what, round);
        return {};
    }
    LoadConfig config = run_config<LoadConfig>(options, port);
    config.mode = options.mode;
    config.clients = clients;
    config.max_requests = options.requests;
    // The server's processor time over the clients' joins and their loops,
    // shared out over the replies (the joins weigh little beside seconds of
    // requests).
    const double cpu_before = process.cpu_seconds();
    const LoadResult result = run_load(config);
    // Read before stop, since /proc/<pid>/stat is gone once a process has ended and been waited
    // for.
    const double cpu_after = process.cpu_seconds();
    process.stop();
    // From 0.10 s before to 0.60 s after, over 50000 replies, this gives 10 microseconds per
    // reply. The test on replies avoids a division by zero, and -1 keeps the round out of the cpu
    // medians.
    const double cpu = cpu_before >= 0 && cpu_after >= 0 && result.replies > 0
                           ? (cpu_after - cpu_before) * 1e6 / static_cast<double>(result.replies)
                           : -1;
    // Stays empty when the time is unknown, so the line below ends without a cpu figure.
    char cpu_text[32] = "";
    if (cpu >= 0)
        snprintf(cpu_text, sizeof cpu_text, "  cpu %.2f us/req", cpu);
    printf(
        "%-8s %-4s clients %4d round %d: %9.0f req/s  p50 %8.1f us  p99 %8.1f us  "
        "p99.9 %8.1f us  connected %d  missing %llu  cut %llu  wrong %llu%s\n",
        server_label(options, host), mode_name(options.mode), clients, round,
        result.requests_per_second(), micros(result.latency.percentile(0.50)),
        micros(result.latency.percentile(0.99)), micros(result.latency.percentile(0.999)),
        result.connected, static_cast<unsigned long long>(result.missing),
        static_cast<unsigned long long>(result.cut), static_cast<unsigned long long>(result.wrong),
        cpu_text);
    // Ping and post ask for no notification: one that came is a fault of the
    // round, said here since the line above has no place for it.
    if (options.mode != Mode::kSay && (result.notifications != 0 || result.notifications_wrong != 0))
        printf("%-8s %-4s clients %4d round %d: %llu notification(s) nobody asked for\n",
               server_label(options, host), mode_name(options.mode), clients, round,
               static_cast<unsigned long long>(result.notifications + result.notifications_wrong));
    if (options.mode == Mode::kSay)
        printf(
            "%-8s %-4s clients %4d round %d: %9.0f notifications/s  received %llu of %llu  "
            "wrong %llu\n",
            "host", "say", clients, round, result.notifications_per_second(),
            static_cast<unsigned long long>(result.notifications),
            static_cast<unsigned long long>(result.notifications_expected),
            static_cast<unsigned long long>(result.notifications_wrong));
    fflush(stdout);
    // clean is asked with the number of clients wanted, so a round in which some did not connect
    // is not ok even if all its replies were right.
    return {true, result.clean(clients), result.requests_per_second(),
            micros(result.latency.percentile(0.99)), result.notifications_per_second(), cpu};
}

// The same for one fanout round, again filled by position. The two follow fields reach the output
// only when --burst is above 1.
struct FanoutFigures {
    bool started = false;  // false: no figure was measured
    bool ok = false;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    double follow_p50 = 0;  // the later says of a burst
    double follow_p99 = 0;
};

// The fanout counterpart of measure, with the same order of start, run, stop and print. It takes
// no processor time, and --requests bounds the number of broadcasts here.
FanoutFigures measure_fanout(const Options &options, bool host, int listeners, int stalled,
                             int round) {
    ServerProcess process;
    const int port = start_server(options, host, process);
    if (port == 0) {
        char what[64];
        snprintf(what, sizeof what, "fanout listeners %4d stalled %d", listeners, stalled);
        print_not_started(options, host, what, round);
        return {};
    }
    FanoutConfig config = run_config<FanoutConfig>(options, port);
    config.listeners = listeners;
    config.stalled = stalled;
    config.max_broadcasts = options.requests;
    config.burst = options.burst;
    config.together = options.together;
    config.frame_ms = options.frame_ms;
    const FanoutResult result = run_fanout(config);
    process.stop();

    // The max is percentile(1.0), whose rank equals the count. It is therefore the upper bound of
    // the bucket that holds the largest time, up to about 3 % above that time itself.
    printf(
        "%-8s fanout listeners %4d stalled %d round %d: %6llu broadcasts  last listener p50 "
        "%8.1f us  p99 %8.1f us  max %9.1f us  reply p99 %8.1f us  connected %d  missing %llu"
        "  cut %llu  wrong %llu  stalled got %llu, closed %d\n",
        server_label(options, host), listeners, stalled, round,
        static_cast<unsigned long long>(result.broadcasts), micros(result.last.percentile(0.50)),
        micros(result.last.percentile(0.99)), micros(result.last.percentile(1.0)),
        micros(result.reply.percentile(0.99)), result.connected,
        static_cast<unsigned long long>(result.missing),
        static_cast<unsigned long long>(result.cut), static_cast<unsigned long long>(result.wrong),
        static_cast<unsigned long long>(result.stalled_notifications), result.stalled_closed);
    if (options.burst > 1)
        printf("%-8s fanout listeners %4d stalled %d round %d: follow p50 %8.1f us  p99 %8.1f us"
               "  max %9.1f us\n",
               server_label(options, host), listeners, stalled, round,
               micros(result.follow.percentile(0.50)), micros(result.follow.percentile(0.99)),
               micros(result.follow.percentile(1.0)));
    fflush(stdout);
    return {true,
            result.clean(config),
            micros(result.last.percentile(0.50)),
            micros(result.last.percentile(0.99)),
            micros(result.last.percentile(1.0)),
            micros(result.follow.percentile(0.50)),
            micros(result.follow.percentile(0.99))};
}

// Takes its argument by value because it sorts it; the caller's rounds keep their order. {3, 1, 2}
// gives 2 and {4, 1, 3, 2} gives 2.5. The list must not be empty, which cell and ratio check
// before they call.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of a figure over the rounds, or "-" when it was not measured.
std::string cell(const std::vector<double> &values, const char *format) {
    // This is the case of a server that was not asked for, or that started in none of the rounds.
    if (values.empty())
        return "-";
    char text[32];
    // format must hold exactly one conversion for a double, with a width or precision if wanted.
    snprintf(text, sizeof text, format, median(values));
    return text;
}

// Divides the two medians and not the rounds pair by pair, so the lists may differ in length after
// a lost round. Medians of 90 and 120 give 0.750.
std::string ratio(const std::vector<double> &ours, const std::vector<double> &theirs) {
    // A median of 0, as when no request was answered, gives "-" instead of a division by zero.
    if (ours.empty() || theirs.empty() || median(theirs) <= 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.3f", median(ours) / median(theirs));
    return text;
}

// Runs measure(host) for the host and the baseline of one round, as
// --server asks. Which goes first alternates with the round, so neither
// always runs on a machine warmed (or tired) by the other.
// True when --server asks for the host (or for the baseline: host false).
bool measured(const Options &options, bool host) {
    // Each test names the other server, which lets "both" pass for either value of host.
    return host ? options.server != "baseline" : options.server != "host";
}

// The rounds of one table row whose server started or did not, per server.
// Enough are left when at least half of them started, for each server
// measured.
class RoundCount {
  public:
    // Called once for each server and round that was run, so the two counts of a server add up to
    // its rounds.
    void count(bool host, bool started) { (started ? started_ : failed_)[host ? 0 : 1] += 1; }
    // Adds to notes a line for each server that lost rounds in the row named
    // what; false when one has too few left.
    bool check(const Options &options, const std::string &what, std::string &notes) const {
        bool enough = true;
        for (const bool host : {true, false}) {
            const int i = host ? 0 : 1;
            if (!measured(options, host) || failed_[i] == 0)
                continue;
            // The half is rounded up: 3 rounds need 2 that started, 4 need 2 and 1 needs 1.
            const bool short_of = started_[i] < (options.rounds + 1) / 2;
            enough = enough && !short_of;
            char line[256];
            snprintf(line, sizeof line, "%s, %s: the server did not start in %d of %d round(s)%s\n",
                     what.c_str(), server_label(options, host), failed_[i], options.rounds,
                     short_of ? ", too few left for a median" : ", left out of the medians");
            // The note is written even when enough rounds are left, so that a median over fewer
            // rounds does not go unnoticed.
            notes += line;
        }
        return enough;
    }

  private:
    int started_[2] = {0, 0};  // host, baseline
    int failed_[2] = {0, 0};
};

// Prints the notes under a table and gives the run's exit status.
int finish_table(const std::string &notes, bool clean, bool enough) {
    // The notes were gathered while the rows were built and come after the table, where they do
    // not break up its lines.
    fputs(notes.c_str(), stdout);
    if (!clean)
        printf("some replies or notifications were missing, cut or wrong\n");
    // Too few rounds outranks wrong replies: the status is 3 even when both happened, and the
    // message above still tells of the replies.
    if (!enough)
        return kTooFewRounds;
    return clean ? 0 : 1;
}

template <typename Measure>
void each_server(const Options &options, int round, Measure &&measure) {
    const bool host_first = round % 2 == 1;
    for (int turn = 0; turn < 2; ++turn) {
        // Round 1 runs the host and then the baseline, round 2 the baseline and then the host.
        // With only one server asked for, the other turn is skipped.
        const bool host = (turn == 0) == host_first;
        if (measured(options, host))
            measure(host);
    }
}

std::string per_run(const Options &options) {
    // The count is tested first because parse_options sets seconds to 3600 when a count is given,
    // and that window says nothing about the run. Without a count, 3 seconds is shown as "3 s".
    return options.requests != 0 ? std::to_string(options.requests) + " requests"
                                 : cell({options.seconds}, "%g") + " s";
}

// Measures each client count over all rounds and turns the figures into one row of medians. The
// rows are kept in a string and printed at the end, because measure prints a line for each round
// meanwhile.
int run_requests(const Options &options) {
    const bool say = options.mode == Mode::kSay;
    bool clean = true;
    bool enough = true;
    std::string table, notes;
    for (const int clients : options.clients) {
        // One list per server and figure, with one entry per started round. The cpu lists may be
        // shorter, as a round with an unknown time adds nothing to them.
        std::vector<double> host_rate, host_p99, base_rate, base_p99, notifications, host_cpu,
            base_cpu;
        RoundCount rounds;
        for (int round = 1; round <= options.rounds; ++round) {
            each_server(options, round, [&](bool host) {
                const Figures figures = measure(options, host, clients, round);
                // Counted before the return below, so that lost rounds reach RoundCount as well.
                // That return leaves only this server's turn; the round goes on with the other
                // one.
                rounds.count(host, figures.started);
                if (!figures.started)
                    return;
                // Once false it stays false, so one bad round of either server decides the exit
                // status of the whole run.
                clean = clean && figures.ok;
                (host ? host_rate : base_rate).push_back(figures.rate);
                (host ? host_p99 : base_p99).push_back(figures.p99);
                // The table has a single notifications column, and it belongs to the host.
                if (host && say)
                    notifications.push_back(figures.notifications);
                if (figures.cpu >= 0)
                    (host ? host_cpu : base_cpu).push_back(figures.cpu);
            });
        }
        char line[320];
        snprintf(line, sizeof line, "%8d %14s %14s %11s %14s %14s %11s %12s %12s %10s%s%s\n",
                 clients, cell(host_rate, "%.0f").c_str(), cell(base_rate, "%.0f").c_str(),
                 ratio(host_rate, base_rate).c_str(), cell(host_p99, "%.1f").c_str(),
                 cell(base_p99, "%.1f").c_str(), ratio(host_p99, base_p99).c_str(),
                 cell(host_cpu, "%.2f").c_str(), cell(base_cpu, "%.2f").c_str(),
                 ratio(host_cpu, base_cpu).c_str(), say ? "  " : "",
                 say ? cell(notifications, "%15.0f").c_str() : "");
        table += line;
        // check stands on the left of && so that it runs for every row. The other way round, the
        // first row with too few rounds would keep the later rows from adding their notes.
        enough = rounds.check(options, std::to_string(clients) + " clients", notes) && enough;
    }

    printf("\nmedians of %d round(s), mode %s, %s per run\n", options.rounds,
           mode_name(options.mode), per_run(options).c_str());
    print_against(options);
    printf("%8s %14s %14s %11s %14s %14s %11s %12s %12s %10s%s\n", "clients", "host req/s",
           "baseline req/s", "rate ratio", "host p99 us", "baseline p99", "p99 ratio",
           "host cpu us", "base cpu us", "cpu ratio", say ? "  notifications/s" : "");
    fputs(table.c_str(), stdout);
    return finish_table(notes, clean, enough);
}

// Every listener count with every stalled count, their rounds interleaved, so
// that the figures with and without stalled clients come from the same
// stretch of the machine's time.
int run_fanout_table(const Options &options) {
    bool clean = true;
    bool enough = true;
    std::string table, follow_table, notes;
    for (const int listeners : options.listeners) {
        const size_t kinds = options.stalled.size();
        // Each of these holds one list per stalled count, at the same index k as in
        // options.stalled.
        std::vector<std::vector<double>> host_p50(kinds), host_p99(kinds), host_max(kinds),
            base_p50(kinds), base_p99(kinds), base_max(kinds), host_follow_p50(kinds),
            host_follow_p99(kinds), base_follow_p50(kinds), base_follow_p99(kinds);
        std::vector<RoundCount> rounds(kinds);
        for (int round = 1; round <= options.rounds; ++round) {
            // With stalled counts 0 and 8, round 1 runs host and baseline at 0 and then at 8, and
            // round 2 does the same with the baseline first.
            for (size_t k = 0; k < kinds; ++k) {
                each_server(options, round, [&](bool host) {
                    const FanoutFigures figures =
                        measure_fanout(options, host, listeners, options.stalled[k], round);
                    rounds[k].count(host, figures.started);
                    if (!figures.started)
                        return;
                    clean = clean && figures.ok;
                    (host ? host_p50 : base_p50)[k].push_back(figures.p50);
                    (host ? host_p99 : base_p99)[k].push_back(figures.p99);
                    (host ? host_max : base_max)[k].push_back(figures.max);
                    (host ? host_follow_p50 : base_follow_p50)[k].push_back(figures.follow_p50);
                    (host ? host_follow_p99 : base_follow_p99)[k].push_back(figures.follow_p99);
                });
            }
        }
        // The host's p99 beside its p99 without stalled clients, when measured.
        const auto none = std::find(options.stalled.begin(), options.stalled.end(), 0);
        // The rows can only be built after all rounds of this listener count, since each one may
        // need the finished p99 list of the row without stalled clients.
        for (size_t k = 0; k < kinds; ++k) {
            const std::string stall_ratio =
                none == options.stalled.end()
                    ? "-"
                    : ratio(host_p99[k], host_p99[static_cast<size_t>(none - options.stalled.begin())]);
            char line[256];
            snprintf(line, sizeof line, "%9d %7d %12s %12s %9s %12s %12s %9s %12s %12s %12s\n",
                     listeners, options.stalled[k], cell(host_p50[k], "%.1f").c_str(),
                     cell(base_p50[k], "%.1f").c_str(), ratio(host_p50[k], base_p50[k]).c_str(),
                     cell(host_p99[k], "%.1f").c_str(), cell(base_p99[k], "%.1f").c_str(),
                     ratio(host_p99[k], base_p99[k]).c_str(), stall_ratio.c_str(),
                     cell(host_max[k], "%.0f").c_str(), cell(base_max[k], "%.0f").c_str());
            table += line;
            // The buffer can be used again because table already holds a copy of the first row.
            snprintf(line, sizeof line, "%9d %7d %12s %12s %9s %12s %12s %9s\n", listeners,
                     options.stalled[k], cell(host_follow_p50[k], "%.1f").c_str(),
                     cell(base_follow_p50[k], "%.1f").c_str(),
                     ratio(host_follow_p50[k], base_follow_p50[k]).c_str(),
                     cell(host_follow_p99[k], "%.1f").c_str(),
                     cell(base_follow_p99[k], "%.1f").c_str(),
                     ratio(host_follow_p99[k], base_follow_p99[k]).c_str());
            follow_table += line;
            const std::string what = std::to_string(listeners) + " listeners, " +
                                     std::to_string(options.stalled[k]) + " stalled";
            // As in run_requests, check comes first so that its notes are added for every row.
            enough = rounds[k].check(options, what, notes) && enough;
        }
    }

    printf("\nmedians of %d round(s), mode fanout, %s per run, say text of %zu bytes, "
           "%d say(s) per broadcast%s; time from the send to the last listener's receipt%s\n",
           options.rounds, per_run(options).c_str(), options.say_text.size(), options.burst,
           options.together ? " sent together" : "",
           options.burst > 1 ? ", of the first say" : "");
    print_against(options);
    printf("%9s %7s %12s %12s %9s %12s %12s %9s %12s %12s %12s\n", "listeners", "stalled",
           "host p50 us", "base p50 us", "p50 ratio", "host p99 us", "base p99 us", "p99 ratio",
           "p99/stalled0", "host max us", "base max us");
    fputs(table.c_str(), stdout);
    // The follow rows are built in every case but shown only here, since a burst of one say has no
    // later says to report.
    if (options.burst > 1) {
        printf("\nthe later says of each broadcast (follow)%s\n",
               options.together ? "" : ", each sent on the reply to the one before");
        printf("%9s %7s %12s %12s %9s %12s %12s %9s\n", "listeners", "stalled", "host p50 us",
               "base p50 us", "p50 ratio", "host p99 us", "base p99 us", "p99 ratio");
        fputs(follow_table.c_str(), stdout);
    }
    return finish_table(notes, clean, enough);
}

}  // namespace

}  // namespace crateclashers::bench

int main(int argc, char **argv) {
    crateclashers::bench::prepare_process();
    // The baseline's own process where the tool cannot fork (Windows): this
    // program started again with the port and the reply.
    if (argc == 4 && strcmp(argv[1], "--serve-baseline") == 0)
        crateclashers::bench::run_baseline(atoi(argv[2]), argv[3]);
    // --serve-baseline has to be dealt with before this call, because parse_options would refuse
    // it as an unknown option.
    const auto options = crateclashers::bench::parse_options(argc, argv);
    // Both functions return the exit status of the run, 0, 1 or 3; a bad option has already ended
    // the program with 2.
    if (options.mode == crateclashers::bench::Mode::kFanout)
        return crateclashers::bench::run_fanout_table(options);
    return crateclashers::bench::run_requests(options);
}
