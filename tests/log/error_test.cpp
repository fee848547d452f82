/*
 * Tests an error log that takes over the standard error stream: a start opens a file, writes a
 * banner and points descriptor 2 at it, and end writes the closing banner and gives the stream
 * back. Log state and descriptor 2 belong to the whole process, so each log test runs its body in
 * a child and judges it by exit status, captured streams and the file left behind. Diagnostics and
 * descriptor moves that need no log run in the test process itself. The helpers at the top give
 * both platforms the same calls for children, pipes and descriptors.
 */
#include "crateclashers/log/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "support/capture.hpp"
#include "support/sparse_file.hpp"
#ifdef _WIN32
#include "support/process.hpp"
#endif

namespace crateclashers {
namespace {

using testing::FdCapture;
using testing::read_file;
using testing::ScopedCwd;
using testing::system_text;
using testing::TempDir;

#ifdef _WIN32
// The lowest descriptor number that is free now.
int lowest_free_fd() {
    // A duplicate takes the lowest free number and is closed at once, so nothing changes. Equal
    // results before and after a call show that the call left no descriptor open at that number.
    const int fd = _dup(0);
    _close(fd);
    return fd;
}

bool is_open(int fd) {
    return _get_osfhandle(fd) != -1;
}

int open_pipe(int ends[2]) {
    // Binary mode keeps bytes from being translated, and the flag against inheritance keeps the
    // ends out of programs started later.
    return _pipe(ends, 4096, _O_BINARY | _O_NOINHERIT);
}

// The number of this call of in_child within the current test, from 0: the
// parent and its child count alike, whatever tests this process ran before.
int next_call() {
    static const ::testing::TestInfo *test = nullptr;
    static int calls = 0;
    const ::testing::TestInfo *current = ::testing::UnitTest::GetInstance()->current_test_info();
    // A different test means the count starts again, so the third call within a test gets 2 in
    // parent and child alike.
    if (current != test) {
        test = current;
        calls = 0;
    }
    return calls++;
}

// The folder of the test's files: the parent's one in a child.
std::string work(const TempDir &dir) {
    // The child runs the test body again and makes a TempDir of its own, but the parent looks for
    // the files in its own folder. A call number of 0 or more marks the child.
    return testing::rerun_call().call >= 0 ? testing::rerun_call().work : dir.path();
}

int platform_dup(int fd) {
    return _dup(fd);
}

// Runs body as a child, dir (or none) the folder of the test's files: the
// test program started again, which plays the call of in_child that it is
// started for and skips the others.
testing::ChildResult in_child(const TempDir *dir, const std::function<int()> &body) {
    // Taken before the branch, so that skipped calls are counted too and the numbers stay in step.
    const int call = next_call();
    if (testing::rerun_call().call >= 0) {
        // A skipped call gives status -1 and empty texts. A test with several calls must therefore
        // check the results between them with EXPECT: an ASSERT would end the child's run before
        // it reached its own call.
        if (call != testing::rerun_call().call)
            return {-1, "", ""};
        testing::rerun_streams();
        // Leaves with the body's result as status, so the rest of the test does not run in the
        // child.
        exit(body());
    }
    // Holds the child's captured streams, and serves as its work folder too when the caller gives
    // none.
    TempDir streams;
    return testing::rerun_test(call, streams.path(), dir != nullptr ? dir->path() : streams.path());
}
#else
int platform_dup(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Runs body in a forked child.
testing::ChildResult in_child(const TempDir *, const std::function<int()> &body) {
    // A forked child has the parent's variables, including the path of its folder, so the first
    // argument is not needed here.
    return testing::run_child(body);
}

// The lowest descriptor number that is free now.
int lowest_free_fd() {
    // Gives the lowest free number from 0 up. Descriptor 0 has to be open for this to work.
    const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(fd);
    return fd;
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int open_pipe(int ends[2]) {
    return pipe2(ends, O_CLOEXEC);
}

std::string work(const TempDir &dir) {
    return dir.path();
}
#endif

// The process number and times differ from run to run and are left open as digits. kEnd0 fixes the
// elapsed time at 0 for the test whose logs both start and end within one second.
const std::string kStart = R"(----- Log processus \d+ \(timestamp : \d+\) -----\n)";
const std::string kEnd0 = R"(----- Fin log processus \d+ \(temps en seconde : 0\) -----\n)";
const std::string kEnd = R"(----- Fin log processus \d+ \(temps en seconde : \d+\) -----\n)";

bool matches(const std::string &text, const std::string &pattern) {
    // regex_match has to cover the whole text, so a stray line before, between or after the
    // expected ones fails.
    return std::regex_match(text, std::regex(pattern));
}

TEST(ErrorLog, BannersSurroundWhatTheStreamReceivesWhileActive) {
    TempDir dir;
    const auto child = in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        // With no mask, the mode asked for at creation reaches the file unchanged; the parent
        // checks it as 0700.
        umask(0);
        error_finit("run.log");
        if (!error.active || std::string(error.log_name) != "run.log")
            return 2;
        add("add %d\n", 1);
        diag_message("server_tcp", 130, "Type de la socket incorrect");
        // The parent cannot know the child's process number and start time, and needs both to
        // build the expected banners.
        printf("%d %ld\n", static_cast<int>(getpid()), static_cast<long>(error.start_time));
        const time_t start = error.start_time;
        error.end();
        printf("%ld\n", static_cast<long>(time(nullptr) - start));
        // The log is closed by now, so this line must reach the original error stream and not the
        // file.
        diag_message("error", 1, "after");
        return error.active == 0 && error.log_name == nullptr && error.end == nullptr ? 0 : 1;
    });
    ASSERT_EQ(child.status, 0);
    int pid = 0;
    long start = 0, elapsed = 0;
    ASSERT_EQ(sscanf(child.out.c_str(), "%d %ld\n%ld", &pid, &start, &elapsed), 3) << child.out;
    std::string expected = "----- Log processus " + std::to_string(pid) +
                           " (timestamp : " + std::to_string(start) +
                           ") -----\nadd 1\nErreur dans le fichier server_tcp ligne 130, Type de "
                           "la socket incorrect\n";
    const std::string log = read_file(dir.path() + "/run.log");
    ASSERT_EQ(log.substr(0, expected.size()), expected);
    long seconds = -1;
    ASSERT_EQ(sscanf(log.c_str() + expected.size(),
                     ("----- Fin log processus " + std::to_string(pid) +
                      " (temps en seconde : %ld) -----\n")
                         .c_str(),
                     &seconds),
              1)
        << log;
    EXPECT_GE(seconds, 0);
    // The child reads the clock after end has returned, so its figure is an upper limit: if a
    // second turns over in between, the log may say 0 while elapsed is 1.
    EXPECT_LE(seconds, elapsed);
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(child.err, "Erreur dans le fichier error ligne 1, after\n");
#ifndef _WIN32
    // Windows keeps no permission bits but a read-only flag.
    struct stat status;
    ASSERT_EQ(stat((dir.path() + "/run.log").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
#endif
}

// In a child: starts the log run.log in dir, adds "new line" and ends it.
auto continue_log(TempDir &dir) {
    return in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        error_finit("run.log");
        add("new line\n");
        end();
        return 0;
    });
}

TEST(ErrorLog, ExistingFileIsContinuedAtItsEnd) {
    TempDir dir;
    dir.write("run.log", "earlier line\n");
    const auto child = continue_log(dir);
    ASSERT_EQ(child.status, 0);
    EXPECT_TRUE(matches(read_file(dir.path() + "/run.log"),
                        "earlier line\n" + kStart + "new line\n" + kEnd))
        << read_file(dir.path() + "/run.log");
}

// Past 2 GiB the end of the file no longer fits in 32 bits (mingw-w64's
// off_t): the log is still continued there.
TEST(ErrorLog, FilePastTwoGiBIsContinuedAtItsEnd) {
    TempDir dir;
    // 2147483661 bytes, past the largest signed 32-bit value of 2147483647. Cut to 32 bits, this
    // offset would turn into -2147483635. The 13 is the length of "earlier line" with its newline.
    constexpr long long kSize = (1LL << 31) + 13;
    if (!testing::make_sparse(dir.path() + "/run.log", kSize, "", "earlier line\n"))
        GTEST_SKIP() << "no sparse file of 2 GiB here";
    const auto child = continue_log(dir);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
    // The last 512 bytes hold the earlier line and both banners, so the 2 GiB before them need not
    // be loaded.
    const std::string tail = testing::file_tail(dir.path() + "/run.log", 512);
    const size_t earlier = tail.find("earlier line\n");
    ASSERT_NE(earlier, std::string::npos) << tail;
    EXPECT_TRUE(matches(tail.substr(earlier), "earlier line\n" + kStart + "new line\n" + kEnd))
        << tail;
}

TEST(ErrorLog, TwoStartsInOneSecondContinueOneTimeStampedFile) {
    TempDir dir;
    const auto child = in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        // Retried until both starts fall within one second, however loaded
        // the machine is.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const time_t before = time(nullptr);
            error_init();
            add("first\n");
            // Starting again while a log is active ends that log first, which writes its closing
            // banner. The name comes from the current second, so the same file is then opened
            // again and continued.
            error_init();
            add("second\n");
            end();
            // The clock is the same before the first start and after the last end, so both starts
            // fell within that second.
            if (time(nullptr) == before) {
                printf("%ld", static_cast<long>(before));
                return 0;
            }
            // Files of a failed attempt would otherwise be counted by the parent, which expects a
            // single one.
            for (const auto &entry : std::filesystem::directory_iterator("."))
                std::filesystem::remove(entry.path());
        }
        return 1;
    });
    ASSERT_EQ(child.status, 0);
    const std::string name = "err-" + child.out + ".log";
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), name);
    }
    EXPECT_EQ(files, 1);
    const std::string log = read_file(dir.path() + "/" + name);
    EXPECT_TRUE(matches(log, kStart + "first\n" + kEnd0 + kStart + "second\n" + kEnd0)) << log;
}

TEST(ErrorLog, PrintRoutinesReachTheirStreams) {
    TempDir dir;
    const auto child = in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        error_finit("run.log");
        // While a log is active, printerr writes to the original error stream, add to the file,
        // and printadd to both.
        error.printerr("printerr %d\n", 1);
        error.printadd("printadd %s\n", "2");
        error.add("add %c\n", '3');
        end();
        // Without a log, each writes once to the standard error stream.
        add("add %d\n", 4);
        printerr("printerr %d\n", 5);
        printadd("printadd %d\n", 6);
        return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "printerr 1\nprintadd 2\nadd 4\nprinterr 5\nprintadd 6\n");
    EXPECT_TRUE(matches(read_file(dir.path() + "/run.log"), kStart + "printadd 2\nadd 3\n" + kEnd))
        << read_file(dir.path() + "/run.log");
}

// A diagnostic too long for its line is cut, yet still one whole line with
// its newline, whichever routine formats it: the next line never runs on.
TEST(Diagnostics, OverLongLinesAreCutButKeepTheirNewline) {
    const std::string message(3000, 'm');
    const std::string prefix = "Erreur dans le fichier server_tcp ligne 78, ";
    const struct {
        const char *name;
        std::function<void()> write;
    } cases[] = {
        {"diag_message", [&] { diag_message("server_tcp", 78, message.c_str()); }},
        {"diag_perror", [&] { diag_perror("server_tcp", 78, message.c_str(), EPIPE); }},
        {"diag_detail", [&] { diag_detail("server_tcp", 78, message.c_str(), "Broken pipe"); }},
    };
    for (const auto &c : cases) {
        FdCapture err(2);
        c.write();
        // Written straight after the long line: had that one lost its newline, this text would run
        // on from it.
        diag_message("error", 1, "next");
        const std::string text = err.finish();
        const std::string next = "Erreur dans le fichier error ligne 1, next\n";
        ASSERT_GT(text.size(), next.size()) << c.name;
        // What remains after taking off the known second line is the cut one: 1023 characters, its
        // newline included.
        const std::string first = text.substr(0, text.size() - next.size());
        EXPECT_EQ(text.substr(first.size()), next) << c.name;
        EXPECT_EQ(first.size(), 1023u) << c.name;
        EXPECT_EQ(first.compare(0, prefix.size(), prefix), 0) << c.name;
        // The first newline found is also the last character, so the text is cut to one line and
        // not split over two.
        EXPECT_EQ(first.find('\n'), first.size() - 1) << c.name;
    }
}

TEST(ErrorLog, EndWithoutALogDoesNothing) {
    const auto child = in_child(nullptr, [] {
        struct stat before, after;
        // The same inode before and after shows that descriptor 2 still leads to the same file.
        fstat(2, &before);
        end();
        fstat(2, &after);
        return before.st_ino == after.st_ino && error.active == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, "");
}

TEST(ErrorLog, ExitRoutinesEndTheLogAndTheProcess) {
    const struct {
        const char *name;
        // The slot in error is used while a log is active and the plain function when there is
        // none, since end is seen above to clear its own slot.
        std::function<void()> through_slot;
        std::function<void()> by_name;
        int status;
        const char *out;
    } cases[] = {
        {"exit_ok", [] { error.exit_ok(); }, [] { exit_ok(); }, 0, "buffered "},
        {"exit_err", [] { error.exit_err(); }, [] { exit_err(); }, 1, "buffered "},
        {"exit_status", [] { error.exit_status(42); }, [] { exit_status(42); }, 42, "buffered "},
        {"exit_msg", [] { error.exit_msg(3, "bye %s", "now"); },
         [] { exit_msg(3, "bye %s", "now"); }, 3, "buffered bye now"},
    };
    for (const auto &c : cases) {
        for (const bool with_log : {true, false}) {
            TempDir dir;
            const auto child = in_child(&dir, [&] {
                ScopedCwd cwd(work(dir));
                if (with_log)
                    error_finit("run.log");
                printf("buffered ");  // left in the stdio buffer until the exit
                (with_log ? c.through_slot : c.by_name)();
                // Reached only if the exit routine returns; no row expects 99, so the status check
                // then fails.
                return 99;
            });
            EXPECT_EQ(child.status, c.status) << c.name << " log " << with_log;
            // "buffered " arrives only if the exit flushes stdio. exit_msg puts its message on the
            // same stream, after what was already waiting there.
            EXPECT_EQ(child.out, c.out) << c.name << " log " << with_log;
            EXPECT_EQ(child.err, "") << c.name << " log " << with_log;
            if (with_log) {
                EXPECT_TRUE(matches(read_file(dir.path() + "/run.log"), kStart + kEnd))
                    << c.name << ": " << read_file(dir.path() + "/run.log");
            }
        }
    }
}

TEST(ErrorLog, StartInAMissingDirectoryEndsTheActiveLogAndStaysInactive) {
    TempDir dir;
    const auto child = in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        error_finit("first.log");
        // The first log is ended before the new file is opened. The failure is therefore reported
        // on the child's own error stream, and first.log still gets its closing banner.
        error_finit("missing/second.log");
        return error.active;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err,
              "Erreur dans le fichier error ligne 167, Erreur lors de l'ouverture du fichier de "
              "log : " +
                  system_text(ENOENT) + "\n");
    EXPECT_TRUE(matches(read_file(dir.path() + "/first.log"), kStart + kEnd));
}

TEST(ErrorLog, FileWithoutOffsetGivesLine172AndKeepsNoDescriptor) {
#ifdef _WIN32
    GTEST_SKIP() << "a named pipe that opens as a file (a FIFO) is POSIX's";
#else
    TempDir dir;
    // A FIFO can be opened by name but has no position, so moving to its end fails with "Illegal
    // seek".
    ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
    const auto child = in_child(&dir, [&] {
        const int free_before = lowest_free_fd();
        error_finit((dir.path() + "/pipe").c_str());
        return error.active == 0 && lowest_free_fd() == free_before ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err,
              "Erreur dans le fichier error ligne 172, Erreur lors du deplacement dans le "
              "fichier : Illegal seek\n");
#endif
}

// With one free descriptor the file opens but its copy cannot be made: the
// redirection's line comes first, then the start's, and the file is closed.
TEST(ErrorLog, FailedRedirectionGivesTwoLinesAndKeepsNoDescriptor) {
#ifdef _WIN32
    GTEST_SKIP() << "a limit of open descriptors (setrlimit) is POSIX's";
#else
    TempDir dir;
    const auto child = in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        const int free_before = lowest_free_fd();
        // The limit is one above the highest number allowed. If 5 is the lowest free number, the
        // limit becomes 6: the file takes 5 and no number is left for the copy. The lowered limit
        // ends with the child.
        const rlimit one_left{static_cast<rlim_t>(free_before) + 1,
                              static_cast<rlim_t>(free_before) + 1};
        if (setrlimit(RLIMIT_NOFILE, &one_left) != 0)
            return 2;
        error_finit("run.log");
        // The number the file had taken must be free again; otherwise no duplicate could be made
        // under this limit.
        return error.active == 0 && lowest_free_fd() == free_before ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err,
              "Erreur dans le fichier error ligne 115, Erreur pendant la duplication : Too many "
              "open files\nErreur dans le fichier error ligne 178, Impossible de rediriger la "
              "sortie d'erreur standard\n");
#endif
}

TEST(ErrorLog, FailedEndKeepsTheLogActive) {
    TempDir dir;
    const auto child = in_child(&dir, [&] {
        ScopedCwd cwd(work(dir));
        error_finit("run.log");
        const int saved = error.saved_stderr;
        error.saved_stderr = -1;  // the way back is gone
        end();
        // end must not forget the log when the stream cannot be restored, or the second call below
        // would have nothing to finish.
        if (!error.active || error.end == nullptr)
            return 1;
        error.saved_stderr = saved;
        end();
        return error.active;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
    // The closing banner comes twice, because end writes it before trying to restore the stream.
    // The two diagnostics between them land in the file, since descriptor 2 still points there,
    // and the child's own error stream stays empty.
    EXPECT_TRUE(matches(read_file(dir.path() + "/run.log"),
                        kStart + kEnd +
                            "Erreur dans le fichier error ligne 120, Erreur pendant le "
                            "changement de fd : " +
                            system_text(EBADF) +
                            "\nErreur dans le fichier "
                            "error ligne 43, Impossible de rediriger la sortie d'erreur "
                            "standard\n" +
                            kEnd))
        << read_file(dir.path() + "/run.log");
}

TEST(RedirectFd, MovesTheDescriptorAndGivesTheWayBack) {
    for (const bool keep_fd2 : {false, true}) {
        int a[2], b[2];
        ASSERT_EQ(open_pipe(a), 0);
        ASSERT_EQ(open_pipe(b), 0);
        // Afterwards a[1] writes into pipe b, and the returned copy still writes into pipe a.
        // redirect_fd also closes b[1], while redirect_fd2 leaves it open.
        const int copy = keep_fd2 ? redirect_fd2(a[1], b[1]) : redirect_fd(a[1], b[1]);
        ASSERT_GE(copy, 0);
        ASSERT_EQ(write(a[1], "to b", 4), 4);
        ASSERT_EQ(write(copy, "to a", 4), 4);
        // Eight zeroed bytes for reads of four, so the text stays terminated for the string
        // comparison.
        char buffer[8] = {};
        ASSERT_EQ(read(b[0], buffer, sizeof buffer), 4);
        EXPECT_STREQ(buffer, "to b");
        ASSERT_EQ(read(a[0], buffer, sizeof buffer), 4);
        EXPECT_STREQ(buffer, "to a");
        EXPECT_EQ(is_open(b[1]), keep_fd2) << "keep_fd2 " << keep_fd2;
        for (const int fd : {a[0], a[1], b[0], copy})
            close(fd);
        // In the other case b[1] is closed already and must not be closed again.
        if (keep_fd2)
            close(b[1]);
    }
}

TEST(RedirectFd, FailuresReportTheirLine) {
    int open_fd = platform_dup(1);
    ASSERT_GE(open_fd, 0);
    const std::string bad = system_text(EBADF) + "\n";
    // Each function fails in two places. With -1 first, the duplication fails; with -1 second, the
    // copy exists already when the change of descriptor fails, so it has to be closed on the way
    // out.
    const struct {
        int (*redirect)(int, int);
        int fd;
        int fd2;
        std::string diagnostic;
    } cases[] = {
        {redirect_fd, -1, open_fd,
         "Erreur dans le fichier error ligne 115, Erreur pendant la duplication : " + bad},
        {redirect_fd, open_fd, -1,
         "Erreur dans le fichier error ligne 120, Erreur pendant le changement de fd : " + bad},
        {redirect_fd2, -1, open_fd,
         "Erreur dans le fichier error ligne 137, Erreur pendant la duplication : " + bad},
        {redirect_fd2, open_fd, -1,
         "Erreur dans le fichier error ligne 142, Erreur pendant le changement de fd : " + bad},
    };
    for (const auto &c : cases) {
        // Taken before the capture starts, so finish must have given back the capture's own
        // descriptors before the numbers are compared.
        const int free_before = lowest_free_fd();
        FdCapture err(2);
        EXPECT_EQ(c.redirect(c.fd, c.fd2), -1) << c.diagnostic;
        EXPECT_EQ(err.finish(), c.diagnostic);
        EXPECT_EQ(lowest_free_fd(), free_before) << "the copy was not closed: " << c.diagnostic;
        // A failed call must leave the caller's valid descriptor open, whichever argument it was.
        EXPECT_TRUE(is_open(open_fd)) << c.diagnostic;
    }
    close(open_fd);
}

}  // namespace
}  // namespace crateclashers
