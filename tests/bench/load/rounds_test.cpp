// The tool's rounds when a server does not start: against a host that fails
// the starts a test names, such a round is said to be left out, the medians
// come from the other rounds alone, and a run with fewer than half its
// rounds left ends with status 3. The host is also started only on ports
// outside the kernel's range for outgoing connections.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ports.hpp"

#ifdef CRATECLASHERS_BENCH_PROGRAM

namespace crateclashers::bench {
namespace {

// A folder of the test's own, removed with what it holds.
class ScratchDir {
  public:
    ScratchDir() {
        char pattern[] = "/tmp/load-rounds-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~ScratchDir() {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A host program that counts its starts and exits at once with status 3 on
// those listed in fail (1 is the first), and runs the real host otherwise.
// The arguments of every start are kept, one line each.
std::string failing_host(const ScratchDir &dir, const std::string &fail) {
    const std::string path = dir.path() + "/host";
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "n=$(( $(cat '" << dir.path() << "/starts' 2>/dev/null || echo 0) + 1 ))\n"
           << "echo $n > '" << dir.path() << "/starts'\n"
           << "echo \"$@\" >> '" << dir.path() << "/arguments'\n"
           << "case ' " << fail << " ' in *\" $n \"*) exit 3 ;; esac\n"
           << "exec '" CRATECLASHERS_HOST_PROGRAM "' \"$@\" --maps '" CRATECLASHERS_MAPS "'\n";
    script.close();
    chmod(path.c_str(), 0755);
    return path;
}

struct BenchRun {
    int status = -1;
    std::string output;
};

BenchRun run_bench(const std::string &arguments) {
    BenchRun run;
    const std::string command = CRATECLASHERS_BENCH_PROGRAM " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
    const std::string ping = "--mode ping --clients 2 --requests 30 --server host";
    const std::string fanout = "--mode fanout --listeners 2 --requests 5 --server host";
    const struct {
        const char *name;
        std::string arguments;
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
        const ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string host = failing_host(dir, c.fail);
        const BenchRun run = run_bench(c.arguments + " --rounds " + std::to_string(c.rounds) +
                                       " --host-binary " + host);
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.status, c.status);

        std::istringstream fail(c.fail);
        int failed = 0;
        for (int round; fail >> round; ++failed)
            EXPECT_NE(run.output.find(" round " + std::to_string(round) +
                                      ": the server did not start; round left out of the "
                                      "medians\n"),
                      std::string::npos)
                << "round " << round;
        EXPECT_EQ(std::string(c.note).empty(),
                  run.output.find("did not start in") == std::string::npos);
        if (*c.note != '\0') {
            EXPECT_NE(run.output.find(c.note), std::string::npos);
        }

        // The table's median is that of the rounds measured, as printed
        // (each rounded to the printed precision, so one unit may differ).
        const std::vector<double> rounds = figures(run.output, c.round_figure);
        EXPECT_EQ(rounds.size(), static_cast<size_t>(c.rounds - failed));
        const std::vector<double> table = figures(run.output, c.table_figure);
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
