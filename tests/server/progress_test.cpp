// The server's progress lines with standard output on a pipe that nobody
// reads: no write blocks; lines past the queue are dropped, and once the pipe
// is read again one line tells how many, in their place.
#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/log/error.hpp"
#include "crateclashers/log/progress.hpp"
#include "support/capture.hpp"
#ifdef _WIN32
#include "support/process.hpp"
#endif

namespace crateclashers {
namespace {

using testing::read_file;
using testing::TempDir;

// "ligne 00042\n": lines of 12 bytes whose order a test can check.
std::string numbered_line(int i) {
    char line[32];
    snprintf(line, sizeof line, "ligne %05d\n", i);
    return line;
}

#ifdef _WIN32
// The C library's names of the calls below.
int pipe(int ends[2]) {
    return _pipe(ends, 65536, _O_BINARY | _O_NOINHERIT);
}

// True once the read end fd has bytes: a read there waits for them (or for
// the end of the stream), as no poll tells it.
bool readable(int) {
    return true;
}

// A child is the test program started again for the current test alone
// (testing::rerun_test), working in the test's folder, its streams in
// out.txt and err.txt there.
bool is_child() {
    return testing::rerun_call().call >= 0;
}
#else
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 1000) > 0;
}
#endif

// Standard output into a pipe that the test reads (ends[0]): the
// descriptor that was standard output before, to put back with dup2.
int stdout_into_pipe(int ends[2]) {
    if (pipe(ends) != 0)
        return -1;
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    return saved;
}

TEST(ProgressOutput, UnreadStreamDropsLinesThenSaysHowMany) {
    int ends[2];
    const int saved = stdout_into_pipe(ends);
    ASSERT_GE(saved, 0);
    // Far more than the pipe and the queue hold together.
    constexpr int kLines = 20000;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = numbered_line(i);
        progress_write(line.data(), line.size());
    }
    // Only now is the pipe read: the writer drains the queue, then says how
    // many lines it dropped.
    const std::string dropped = " lignes de progression perdues\n";
    const std::string text = testing::read_until(ends[0], dropped);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    progress_stop();
    close(ends[0]);

    const size_t at = text.find(dropped);
    ASSERT_NE(at, std::string::npos);
    const size_t line_start = text.rfind('\n', at) + 1;
    const int lost = atoi(text.c_str() + line_start);
    EXPECT_EQ(text.size(), at + dropped.size()) << "nothing follows the count";
    // Every line before the count is whole and in order, and with the lost
    // ones they make all the lines written.
    const std::string kept = text.substr(0, line_start);
    ASSERT_EQ(kept.size() % 12, 0u);
    const int written = static_cast<int>(kept.size() / 12);
    for (int i = 0; i < written; ++i)
        ASSERT_EQ(kept.compare(static_cast<size_t>(i) * 12, 12, numbered_line(i)), 0) << i;
    EXPECT_GE(written, static_cast<int>(kProgressQueueMax));
    EXPECT_GT(lost, 0);
    EXPECT_EQ(written + lost, kLines);
}

// Lines written while the stream drains again after a drop come after the
// line that tells the drop, never before it: the count keeps its place.
TEST(ProgressOutput, LinesAfterADropComeAfterItsCount) {
    int ends[2];
    const int saved = stdout_into_pipe(ends);
    ASSERT_GE(saved, 0);
    progress_start();
    constexpr int kLines = 20000;
    constexpr int kAfter = 300;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = numbered_line(i);
        progress_write(line.data(), line.size());
    }
    // A line after each piece read, while the writer has room again.
    std::string text;
    char buffer[4096];
    for (int i = 0; i < kAfter;) {
        if (!readable(ends[0]))
            continue;
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        text.append(buffer, static_cast<size_t>(n));
        char line[32];
        const int length = snprintf(line, sizeof line, "apres %05d\n", i++);
        progress_write(line, static_cast<size_t>(length));
    }
    std::thread reader([&] {
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
    });
    // The last line goes out behind every count of dropped lines.
    EXPECT_TRUE(output_drain(30000));
    progress_write("fin\n", 4);
    EXPECT_TRUE(output_drain(30000));
    dup2(saved, STDOUT_FILENO);
    close(saved);
    reader.join();
    close(ends[0]);
    progress_stop();

    // Numbered lines in order, the count, then the later lines in order
    // among the counts of those dropped in turn, and the last line.
    std::istringstream lines(text);
    int numbered = 0;
    int after = 0;  // the next later line that may come
    int later = 0;
    int lost = 0;
    int counts = 0;
    bool ended = false;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(ended) << line;
        int n = 0;
        if (sscanf(line.c_str(), "%d lignes de progression perdues", &n) == 1) {
            lost += n;
            ++counts;
        } else if (line == "fin") {
            ended = true;
        } else if (counts == 0) {
            ASSERT_EQ(line + "\n", numbered_line(numbered)) << line;
            ++numbered;
        } else {
            int i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "apres %d", &i), 1) << line;
            ASSERT_GE(i, after) << line;
            after = i + 1;
            ++later;
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_GT(counts, 0);
    EXPECT_EQ(numbered + later + lost, kLines + kAfter);
}

// A burst of lines, far past the queue's bound, into a file that takes them
// all: none is dropped, the texts of out_write among them keep their places,
// and a diagnostic on the other stream written between them keeps its place
// in the shared file.
TEST(ProgressOutput, BurstKeepsEveryLineInOrderAroundADiagnostic) {
    constexpr int kLines = 4 * static_cast<int>(kProgressQueueMax);
    std::string expected;
    std::string text;
    {
        testing::OutputCapture out;
        for (int i = 0; i < kLines; ++i) {
            const std::string line = numbered_line(i);
            if (i % 7 == 0)
                out_write(line.data(), line.size());
            else
                progress_write(line.data(), line.size());
            expected += line;
            if (i == kLines / 3) {
                diag_message("progress_test", 7, "au milieu");
                expected += "Erreur dans le fichier progress_test ligne 7, au milieu\n";
            }
        }
        out.wait_count(numbered_line(kLines - 1), 1);
        text = out.finish();
    }
    progress_stop();
    EXPECT_EQ(text, expected);
}

// The waiting line, counted without the queue's lock while the writer is
// awake, and the lines queued without it keep their places: alone, exactly
// where they were written among other lines of both streams; from many
// threads, each written once, and each thread's own lines, on both
// streams, in its order and after the waiting lines it wrote before them.
TEST(ProgressOutput, WaitingLinesFromManyThreadsKeepTheirPlaces) {
    progress_start();
    const std::string waiting(kWaitingLine, kWaitingLength);
    {
        std::string expected;
        testing::OutputCapture out;
        for (int i = 0; i < 3000; ++i) {
            progress_write_waiting();
            expected += waiting;
            if (i % 5 == 0) {
                const std::string line = numbered_line(i);
                progress_write(line.data(), line.size());
                expected += line;
            }
            if (i == 1500) {
                diag_message("progress_test", 9, "entre deux");
                expected += "Erreur dans le fichier progress_test ligne 9, entre deux\n";
            }
        }
        out.wait_count(numbered_line(2995), 1);
        EXPECT_EQ(out.finish(), expected);
    }

    constexpr int kThreads = 16;
    constexpr int kRounds = 2000;
    std::string text;
    {
        testing::OutputCapture out;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kRounds; ++i) {
                    progress_write_waiting();
                    if (i % 4 == 3) {
                        // Every other one longer than a line given without
                        // the lock may be, so that both kinds meet.
                        char line[192];
                        const int n = snprintf(line, sizeof line, "fil %02d %05d%s\n", t, i,
                                               i % 8 == 7 ? std::string(150, '+').c_str() : "");
                        progress_write(line, static_cast<size_t>(n));
                    }
                    if (i % 500 == 250) {
                        char round[16];
                        snprintf(round, sizeof round, "tour %05d", i);
                        diag_message("progress_test", t, round);
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        out.wait_count(waiting, static_cast<size_t>(kThreads) * kRounds);
        text = out.finish();
    }
    progress_stop();
    size_t waited = 0;
    int next[kThreads] = {};
    int diagnostics[kThreads] = {};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line + "\n" == waiting) {
            ++waited;
            continue;
        }
        int t = -1;
        int i = -1;
        if (sscanf(line.c_str(), "Erreur dans le fichier progress_test ligne %d, tour %d", &t, &i) ==
            2) {
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(i, diagnostics[t] * 500 + 250) << line;
            ++diagnostics[t];
            // After its thread's progress lines of the rounds before, and
            // before those of the rounds after.
            ASSERT_EQ(next[t], (i + 1) / 4) << line;
            ASSERT_GE(waited, static_cast<size_t>(i) + 1) << line;
            continue;
        }
        ASSERT_EQ(sscanf(line.c_str(), "fil %d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t] * 4 + 3) << line;
        ++next[t];
        // Its thread wrote i + 1 waiting lines before it.
        ASSERT_GE(waited, static_cast<size_t>(i) + 1) << line;
    }
    EXPECT_EQ(waited, static_cast<size_t>(kThreads) * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kRounds / 4) << t;
        EXPECT_EQ(diagnostics[t], kRounds / 500) << t;
    }
}

// What is still queued when the process exits goes out: a host's last lines
// written with out_write right before the end of main are not lost, though
// the writer lets lines gather before it writes again.
TEST(ProgressOutput, QueuedTextIsWrittenAtExit) {
    constexpr int kLines = 1000;  // within the queue and a pipe's room
    std::string expected;
    for (int i = 0; i < kLines; ++i)
        expected += numbered_line(i);
#ifdef _WIN32
    // The child, a program of its own, writes its lines into a file.
    if (is_child()) {
        testing::rerun_streams();
        for (int i = 0; i < kLines; ++i) {
            const std::string line = numbered_line(i);
            out_write(line.data(), line.size());
        }
        exit(0);
    }
    TempDir dir;
    const auto child = testing::rerun_test(0, dir.path(), dir.path());
    EXPECT_EQ(child.status, 0) << read_file(dir.path() + "/program.out");
    EXPECT_EQ(child.out, expected);
#else
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fflush(stdout);
    // No writer thread runs at the fork, so none holds the queue's locks.
    progress_stop();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ends[1], STDOUT_FILENO);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = numbered_line(i);
            out_write(line.data(), line.size());
        }
        exit(0);
    }
    close(ends[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, expected);
#endif
}

// Diagnostics queued behind progress lines when a log starts go to the
// stream the log replaces, and those queued when it ends go into the log:
// each re-pointing of descriptor 2 first writes what is queued for the old one.
TEST(ProgressOutput, RepointingStandardErrorFirstWritesWhatIsQueuedForTheOldOne) {
    TempDir dir;
#ifdef _WIN32
    // The child works in the folder of its parent.
    const std::string log = is_child() ? std::string("run.log") : dir.path() + "/run.log";
#else
    const std::string log = dir.path() + "/run.log";
#endif
    std::string progress;
    for (int i = 0; i < 200; ++i)
        progress += numbered_line(i);
    const auto body = [&] {
        for (int i = 0; i < 200; ++i) {
            const std::string line = numbered_line(i);
            progress_write(line.data(), line.size());
        }
        diag_message("progress_test", 1, "avant le log");
        error_finit(log.c_str());
        for (int i = 0; i < 200; ++i) {
            const std::string line = numbered_line(i);
            progress_write(line.data(), line.size());
        }
        diag_message("progress_test", 2, "dans le log");
        end();
        diag_message("progress_test", 3, "apres le log");
        // Writes what is queued and joins the writer before the child ends.
        progress_stop();
        return 0;
    };
#ifdef _WIN32
    if (is_child()) {
        testing::rerun_streams();
        exit(body());
    }
    const auto child = testing::rerun_test(0, dir.path(), dir.path());
#else
    const auto child = testing::run_child(body);
#endif
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, progress + progress);
    EXPECT_EQ(child.err,
              "Erreur dans le fichier progress_test ligne 1, avant le log\n"
              "Erreur dans le fichier progress_test ligne 3, apres le log\n");
    const std::string text = read_file(log);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(----- Log processus \d+ \(timestamp : \d+\) -----\n)"
                         "Erreur dans le fichier progress_test ligne 2, dans le log\n"
                         R"(----- Fin log processus \d+ \(temps en seconde : \d+\) -----\n)")))
        << text;
}

}  // namespace
}  // namespace crateclashers
