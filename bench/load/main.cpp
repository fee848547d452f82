// crateclashers-bench: load tool for the game server. Runs N game clients in
// a closed loop against crateclashers-host and, in the same run, against a
// minimal thread-per-connection baseline, alternately, and prints the median
// of each figure over the rounds with the ratio host/baseline.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "load_client.hpp"
#include "servers.hpp"

#ifndef CRATECLASHERS_HOST_BINARY
#define CRATECLASHERS_HOST_BINARY "crateclashers-host"
#endif

namespace crateclashers::bench {

namespace {

const char *const kUsage =
    "usage: crateclashers-bench [--mode ping|post|say] [--clients N[,N...]] [--seconds S]\n"
    "                           [--requests K] [--server host|baseline|both] [--rounds R]\n"
    "                           [--host-binary PATH] [--port P] [--host-output FILE]\n"
    "                           [--timeout MS] [--say-text TEXT]\n"
    "\n"
    "Runs N clients on 127.0.0.1, each with its request and notification connection,\n"
    "in a closed loop of one request and its whole reply line for S seconds (default 3)\n"
    "or K requests per client. Modes: ping (GET ping), post (POST test), say (POST say,\n"
    "every client counting the notifications it receives).\n"
    "  --clients      client counts to measure, in turn (default 1,16,128)\n"
    "  --server       host: crateclashers-host only; baseline: the thread-per-connection\n"
    "                 baseline only; both: the two alternately, with their ratio\n"
    "                 (default both, and host for say)\n"
    "  --rounds       runs of each server per client count; medians are printed (default 3)\n"
    "  --host-binary  the host program to start on free ports (default " CRATECLASHERS_HOST_BINARY
    ")\n"
    "  --port         drive the host already listening on 127.0.0.1:P and P + 1 instead\n"
    "  --host-output  file for the host's output (default: dropped)\n"
    "  --timeout      longest wait for one reply, in milliseconds (default 5000)\n"
    "Exit status 0 when no reply or notification was missing, cut or wrong.\n";

struct Options {
    Mode mode = Mode::kPing;
    std::vector<int> clients = {1, 16, 128};
    double seconds = 3;
    uint64_t requests = 0;
    std::string server;
    int rounds = 3;
    std::string host_binary = CRATECLASHERS_HOST_BINARY;
    int port = 0;
    std::string host_output;
    int timeout_ms = 5000;
    std::string say_text = "crates incoming";
};

[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "crateclashers-bench: %s (see --help)\n", message.c_str());
    exit(2);
}

long parse_number(const std::string &option, const char *text, long low, long high) {
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage_error("bad value for " + option + ": " + text);
    return value;
}

Options parse_options(int argc, char **argv) {
    Options options;
    bool server_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (i + 1 >= argc)
            usage_error(option.rfind("--", 0) == 0 ? "missing value for " + option
                                                   : "unknown argument " + option);
        const char *value = argv[++i];
        if (option == "--mode") {
            if (!parse_mode(value, options.mode))
                usage_error(std::string("unknown mode ") + value);
        } else if (option == "--clients") {
            options.clients.clear();
            std::string list = value;
            size_t start = 0;
            for (;;) {
                const size_t comma = list.find(',', start);
                const std::string item = list.substr(start, comma - start);
                options.clients.push_back(
                    static_cast<int>(parse_number(option, item.c_str(), 1, 10000)));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (option == "--seconds") {
            char *end = nullptr;
            options.seconds = strtod(value, &end);
            if (end == value || *end != '\0' || !(options.seconds > 0) || options.seconds > 3600)
                usage_error(std::string("bad value for --seconds: ") + value);
        } else if (option == "--requests") {
            options.requests = static_cast<uint64_t>(parse_number(option, value, 1, 1000000000));
        } else if (option == "--server") {
            options.server = value;
            server_given = true;
            if (options.server != "host" && options.server != "baseline" &&
                options.server != "both")
                usage_error(std::string("unknown server ") + value);
        } else if (option == "--rounds") {
            options.rounds = static_cast<int>(parse_number(option, value, 1, 99));
        } else if (option == "--host-binary") {
            options.host_binary = value;
        } else if (option == "--port") {
            options.port = static_cast<int>(parse_number(option, value, 1, 65534));
        } else if (option == "--host-output") {
            options.host_output = value;
        } else if (option == "--timeout") {
            options.timeout_ms = static_cast<int>(parse_number(option, value, 1, 600000));
        } else if (option == "--say-text") {
            options.say_text = value;
            if (options.say_text.find_first_of("\"\\\n") != std::string::npos)
                usage_error("the say text must need no escaping");
        } else {
            usage_error("unknown option " + option);
        }
    }
    if (!server_given)
        options.server = options.mode == Mode::kSay ? "host" : "both";
    if (options.mode == Mode::kSay && options.server != "host")
        usage_error("say runs against the host only: the baseline sends no notifications");
    // A time-bounded loop needs a count bound too only when asked for; a count
    // alone must not be cut short by the default window.
    if (options.requests != 0)
        options.seconds = 3600;
    return options;
}

double micros(uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1000.0;
}

struct Figures {
    bool ok = false;
    double rate = 0;
    double p99 = 0;
    double notifications = 0;  // per second, say only
};

Figures measure(const Options &options, bool host, int clients, int round) {
    ServerProcess process;
    int port = options.port;
    if (!host || port == 0) {
        const bool started = host ? process.start_host(options.host_binary, options.host_output)
                                  : process.start_baseline(kOkReply);
        if (!started)
            return {};
        port = process.port();
    }
    LoadConfig config;
    config.port = port;
    config.mode = options.mode;
    config.clients = clients;
    config.seconds = options.seconds;
    config.max_requests = options.requests;
    config.timeout_ms = options.timeout_ms;
    config.say_text = options.say_text;
    const LoadResult result = run_load(config);
    process.stop();

    printf(
        "%-8s %-4s clients %4d round %d: %9.0f req/s  p50 %8.1f us  p99 %8.1f us  "
        "p99.9 %8.1f us  connected %d  missing %llu  cut %llu  wrong %llu\n",
        host ? "host" : "baseline", mode_name(options.mode), clients, round,
        result.requests_per_second(), micros(result.latency.percentile(0.50)),
        micros(result.latency.percentile(0.99)), micros(result.latency.percentile(0.999)),
        result.connected, static_cast<unsigned long long>(result.missing),
        static_cast<unsigned long long>(result.cut), static_cast<unsigned long long>(result.wrong));
    if (options.mode == Mode::kSay)
        printf(
            "%-8s %-4s clients %4d round %d: %9.0f notifications/s  received %llu of %llu  "
            "wrong %llu\n",
            "host", "say", clients, round, result.notifications_per_second(),
            static_cast<unsigned long long>(result.notifications),
            static_cast<unsigned long long>(result.notifications_expected),
            static_cast<unsigned long long>(result.notifications_wrong));
    fflush(stdout);
    return {result.clean(clients), result.requests_per_second(),
            micros(result.latency.percentile(0.99)), result.notifications_per_second()};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of a figure over the rounds, or "-" when it was not measured.
std::string cell(const std::vector<double> &values, const char *format) {
    if (values.empty())
        return "-";
    char text[32];
    snprintf(text, sizeof text, format, median(values));
    return text;
}

std::string ratio(const std::vector<double> &ours, const std::vector<double> &theirs) {
    if (ours.empty() || theirs.empty() || median(theirs) <= 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.3f", median(ours) / median(theirs));
    return text;
}

int run(const Options &options) {
    const bool with_host = options.server != "baseline";
    const bool with_baseline = options.server != "host";
    const bool say = options.mode == Mode::kSay;
    bool clean = true;
    std::string table;
    for (const int clients : options.clients) {
        std::vector<double> host_rate, host_p99, base_rate, base_p99, notifications;
        for (int round = 1; round <= options.rounds; ++round) {
            // Alternate which server goes first, so neither always runs on a
            // machine warmed (or tired) by the other.
            const bool host_first = round % 2 == 1;
            for (int turn = 0; turn < 2; ++turn) {
                const bool host = (turn == 0) == host_first;
                if (host ? !with_host : !with_baseline)
                    continue;
                const Figures figures = measure(options, host, clients, round);
                clean = clean && figures.ok;
                (host ? host_rate : base_rate).push_back(figures.rate);
                (host ? host_p99 : base_p99).push_back(figures.p99);
                if (host && say)
                    notifications.push_back(figures.notifications);
            }
        }
        char line[256];
        snprintf(line, sizeof line, "%8d %14s %14s %11s %14s %14s %11s%s%s\n", clients,
                 cell(host_rate, "%.0f").c_str(), cell(base_rate, "%.0f").c_str(),
                 ratio(host_rate, base_rate).c_str(), cell(host_p99, "%.1f").c_str(),
                 cell(base_p99, "%.1f").c_str(), ratio(host_p99, base_p99).c_str(), say ? "  " : "",
                 say ? cell(notifications, "%15.0f").c_str() : "");
        table += line;
    }

    printf("\nmedians of %d round(s), mode %s, %s per run\n", options.rounds,
           mode_name(options.mode),
           options.requests != 0 ? (std::to_string(options.requests) + " requests").c_str()
                                 : (cell({options.seconds}, "%g") + " s").c_str());
    printf("%8s %14s %14s %11s %14s %14s %11s%s\n", "clients", "host req/s", "baseline req/s",
           "rate ratio", "host p99 us", "baseline p99", "p99 ratio",
           say ? "  notifications/s" : "");
    fputs(table.c_str(), stdout);
    if (!clean)
        printf("some replies or notifications were missing, cut or wrong\n");
    return clean ? 0 : 1;
}

}  // namespace

}  // namespace crateclashers::bench

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const auto options = crateclashers::bench::parse_options(argc, argv);
    return crateclashers::bench::run(options);
}
