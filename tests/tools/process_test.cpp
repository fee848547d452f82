// The launcher of the program tests (support/process.hpp) with a program of
// its own: arguments, working directory, streams, exit status, stop request
// and kill, alike on POSIX and on Windows.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace crateclashers {

namespace {

using testing::milliseconds;
using testing::Process;
using testing::read_file;
using testing::run_program;
using testing::TempDir;

const std::string kChild = CRATECLASHERS_PROCESS_CHILD;

// Reads the output file until it holds text or the program ended.
bool wait_for_output(Process &process, const std::string &path, const std::string &text) {
    for (int i = 0; i < 6000; ++i) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        if (process.wait(milliseconds(10)) != -2)
            return read_file(path).find(text) != std::string::npos;
    }
    return false;
}

TEST(Process, ArgumentsReachTheProgramAsGiven) {
    // Words that a command line must quote on Windows, and backslashes that
    // count there only before a quote.
    const std::vector<std::string> arguments{"plain",      "",
                                             "two words",  "quote\"inside",
                                             "trailing\\", "back\\\\slash\\\"quote",
                                             "tab\there",  "C:\\dir with space\\",
                                             "-x=1"};
    std::vector<std::string> words{"args"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const auto result = run_program(kChild, words);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string expected;
    for (const auto &argument : arguments)
        expected += "[" + argument + "]\n";
    EXPECT_EQ(result.out, expected);
}

TEST(Process, RunsInTheGivenDirectoryWithItsStreamsInFiles) {
    TempDir files;
    files.mkdir("work");
    const std::string cwd = files.path() + "/work";
    {
        Process process(kChild, {"args", "one"}, cwd, files.path() + "/out", files.path() + "/err");
        ASSERT_EQ(process.wait(milliseconds(60000)), 0);
    }
    EXPECT_EQ(read_file(files.path() + "/out"), "[one]\n");
    std::string err = read_file(files.path() + "/err");
    ASSERT_FALSE(err.empty());
    err.pop_back();
    EXPECT_TRUE(std::filesystem::equivalent(err, cwd)) << err;
}

TEST(Process, StandardInputIsEmpty) {
    const auto result = run_program(kChild, {"stdin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "0\n");
}

TEST(Process, ExitStatusIsTheProgramsOwn) {
    for (const int status : {0, 1, 2, 42, 127, 255}) {
        const auto result = run_program(kChild, {"exit", std::to_string(status)});
        EXPECT_EQ(result.status, status) << "status " << status;
    }
}

// What the host's tests send: it reaches the program's stop handler, which
// ends the program in order, on Windows as the console's Ctrl-C.
TEST(Process, StopRequestReachesTheProgramsHandler) {
    for (const int sig : {SIGINT, SIGTERM}) {
        TempDir files;
        const std::string out = files.path() + "/out";
        Process process(kChild, {"stop"}, files.path(), out, files.path() + "/err");
        ASSERT_TRUE(wait_for_output(process, out, "ready\n")) << "signal " << sig;
        process.signal(sig);
        EXPECT_EQ(process.wait(milliseconds(60000)), 5) << "signal " << sig;
        EXPECT_EQ(read_file(out), "ready\nstopped\n") << "signal " << sig;
    }
}

// The program outlives the wait: it is killed and reaped before
// run_program returns, which a program still running would prevent.
TEST(Process, ProgramPastItsTimeIsKilled) {
    const auto result = run_program(kChild, {"sleep"}, milliseconds(100));
    EXPECT_EQ(result.status, -2);
}

TEST(Process, WaitReportsARunningProgram) {
    TempDir files;
    Process process(kChild, {"sleep"}, files.path(), files.path() + "/out", files.path() + "/err");
    EXPECT_EQ(process.wait(milliseconds(0)), -2);
    EXPECT_TRUE(process.running());
    EXPECT_GT(process.pid(), 0);
}

}  // namespace

}  // namespace crateclashers
