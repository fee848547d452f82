/*
 * Runs programs to their end and hands back their exit status with the text they wrote, the
 * streams going through files read once the program is gone. On Windows it also starts the test
 * program again for one test: the parent packs a call number and two folders into an environment
 * variable, the child unpacks them through rerun_call, and rerun_streams turns the child's
 * descriptors 1 and 2 to the files the parent reads back.
 */
#include "support/process.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace crateclashers::testing {

ChildResult run_program(const std::string &program, const std::vector<std::string> &arguments,
                        milliseconds timeout) {
    TempDir files;
    int status;
    {
        // The inner scope ends the Process before the files are read: its destructor kills a
        // program that outlived the timeout, so nothing is still writing to them.
        Process process(program, arguments, files.path(), files.path() + "/out",
                        files.path() + "/err");
        status = process.wait(timeout);
    }
    return {status, read_file(files.path() + "/out"), read_file(files.path() + "/err")};
}

#ifdef _WIN32
namespace {

// "<call>|<streams folder>|<work folder>" in a child, empty otherwise.
constexpr const char *kRerunVariable = "CRATECLASHERS_TEST_CHILD";

}  // namespace

const RerunCall &rerun_call() {
    // Parsed once per process, so later changes to the environment do not alter the answer.
    static const RerunCall call = [] {
        RerunCall parsed;
        const char *value = getenv(kRerunVariable);
        if (value == nullptr || *value == '\0')
            return parsed;
        const std::string text = value;
        const size_t first = text.find('|');
        const size_t second = text.find('|', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            return parsed;
        parsed.call = atoi(text.c_str());
        parsed.streams = text.substr(first + 1, second - first - 1);
        // The rest after the second bar: "2|C:/s|C:/w" gives call 2, streams "C:/s" and work
        // "C:/w".
        parsed.work = text.substr(second + 1);
        return parsed;
    }();
    return call;
}

ChildResult rerun_test(int call, const std::string &streams, const std::string &work,
                       milliseconds timeout) {
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // The child takes this process's environment as it is at its start.
    _putenv((std::string(kRerunVariable) + "=" + std::to_string(call) + "|" + streams + "|" + work)
                .c_str());
    int status;
    {
        Process child(_pgmptr, {filter}, work, streams + "/program.out", streams + "/program.err");
        // The child has its copy by now; an empty value removes the variable here, so programs
        // started later do not inherit it.
        _putenv((std::string(kRerunVariable) + "=").c_str());
        status = child.wait(timeout);
    }
    return {status, read_file(streams + "/out.txt"), read_file(streams + "/err.txt")};
}

void rerun_streams() {
    fflush(stdout);
    fflush(stderr);
    const int flags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY;
    const int out = _open((rerun_call().streams + "/out.txt").c_str(), flags, _S_IREAD | _S_IWRITE);
    const int err = _open((rerun_call().streams + "/err.txt").c_str(), flags, _S_IREAD | _S_IWRITE);
    _dup2(out, 1);
    _dup2(err, 2);
    _close(out);
    _close(err);
}
#endif

}  // namespace crateclashers::testing
