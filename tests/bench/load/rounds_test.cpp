// The tool's rounds when a server does not start: against a host that fails
// the starts a test names, such a round is said to be left out, the medians
// come from the other rounds alone, and a run with fewer than half its
// rounds left ends with status 3. The host is also started only on ports
// outside the system's range for outgoing connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ports.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

#if defined(CRATECLASHERS_BENCH_PROGRAM) && defined(CRATECLASHERS_FAILING_HOST)

namespace crateclashers::bench {
namespace {

using crateclashers::testing::ChildResult;

// Sets an environment variable of this process, which the programs it
// starts inherit.
void set_environment(const char *name, const std::string &value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// Runs the tool with arguments, its host the failing host (see
// failing_host.cpp) that counts its starts in dir and fails those in fail.
ChildResult run_bench(const std::vector<std::string> &arguments, const std::string &dir,
                      const std::string &fail) {
    set_environment("LOAD_ROUNDS_DIR", dir);
    set_environment("LOAD_ROUNDS_FAIL", fail);
    std::vector<std::string> all = arguments;
    all.insert(all.end(), {"--host-binary", CRATECLASHERS_FAILING_HOST});
    return crateclashers::testing::run_program(CRATECLASHERS_BENCH_PROGRAM, all,
                                               std::chrono::milliseconds(300000));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first group of every match of line in output, as a number.
std::vector<double> figures(const std::string &output, const std::regex &line) {
    std::vector<double> values;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        values.push_back(std::stod((*it)[1]));
    return values;
}

TEST(LoadRounds, ARoundWhoseServerDidNotStartIsLeftOutOfTheMedians) {
    const std::vector<std::string> ping = {"--mode",     "ping", "--clients", "2",
                                           "--requests", "30",   "--server",  "host"};
    const std::vector<std::string> fanout = {"--mode",     "fanout", "--listeners", "2",
                                             "--requests", "5",      "--server",    "host"};
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::string fail;
        int rounds;
        int status;
        const char *note;  // the line under the table, empty: none
        std::regex round_figure;
        std::regex table_figure;
    } cases[] = {
        {"ping, all started", ping, "", 3, 0, "",
         std::regex(R"(host +ping clients +2 round \d: +(\d+) req/s)"),
         std::regex(R"(\n +2 +(\d+) +- )")},
        {"ping, first failed", ping, "1", 3, 0,
         "2 clients, host: the server did not start in 1 of 3 round(s), left out of the medians\n",
         std::regex(R"(host +ping clients +2 round \d: +(\d+) req/s)"),
         std::regex(R"(\n +2 +(\d+) +- )")},
        {"ping, two of four failed", ping, "2 3", 4, 0,
         "2 clients, host: the server did not start in 2 of 4 round(s), left out of the medians\n",
         std::regex(R"(host +ping clients +2 round \d: +(\d+) req/s)"),
         std::regex(R"(\n +2 +(\d+) +- )")},
        {"ping, two of three failed", ping, "1 3", 3, 3,
         "2 clients, host: the server did not start in 2 of 3 round(s), too few left for a "
         "median\n",
         std::regex(R"(host +ping clients +2 round \d: +(\d+) req/s)"),
         std::regex(R"(\n +2 +(\d+) +- )")},
        {"fanout, last failed", fanout, "3", 3, 0,
         "2 listeners, 0 stalled, host: the server did not start in 1 of 3 round(s), left out "
         "of the medians\n",
         std::regex(R"(host +fanout listeners +2 stalled 0 round \d: .*? p99 +([\d.]+) us)"),
         std::regex(R"(\n +2 +0 +[\d.]+ +- +- +([\d.]+) )")},
    };
    const PortRange outgoing = outgoing_port_range();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const crateclashers::testing::TempDir dir;
        std::vector<std::string> options = c.arguments;
        options.insert(options.end(), {"--rounds", std::to_string(c.rounds)});
        const ChildResult run = run_bench(options, dir.path(), c.fail);
        SCOPED_TRACE(run.out + run.err);
        EXPECT_EQ(run.status, c.status);

        std::istringstream fail(c.fail);
        int failed = 0;
        for (int round; fail >> round; ++failed)
            EXPECT_NE(run.out.find(" round " + std::to_string(round) +
                                      ": the server did not start; round left out of the "
                                      "medians\n"),
                      std::string::npos)
                << "round " << round;
        EXPECT_EQ(std::string(c.note).empty(),
                  run.out.find("did not start in") == std::string::npos);
        if (*c.note != '\0') {
            EXPECT_NE(run.out.find(c.note), std::string::npos);
        }

        // The table's median is that of the rounds measured, as printed
        // (each rounded to the printed precision, so one unit may differ).
        const std::vector<double> rounds = figures(run.out, c.round_figure);
        EXPECT_EQ(rounds.size(), static_cast<size_t>(c.rounds - failed));
        const std::vector<double> table = figures(run.out, c.table_figure);
        ASSERT_EQ(table.size(), 1u);
        ASSERT_FALSE(rounds.empty());
        EXPECT_NEAR(table[0], median(rounds), 1.0);

        // Every start had its three ports outside the outgoing range.
        std::ifstream arguments(dir.path() + "/arguments");
        std::string line;
        int starts = 0;
        for (; std::getline(arguments, line); ++starts) {
            int port = 0, discovery = 0;
            ASSERT_EQ(sscanf(line.c_str(), "--port %d --discovery-port %d", &port, &discovery), 2)
                << line;
            for (const int p : {port, port + 1, discovery})
                EXPECT_TRUE(p < outgoing.low || p > outgoing.high) << line;
        }
        EXPECT_EQ(starts, c.rounds);
    }
}

}  // namespace
}  // namespace crateclashers::bench

#endif
