// Lines given through the lanes of client threads: each written once, in
// its thread's order, in its place among the lines queued under the lock and
// the diagnostics; a lane that fills or ends with lines in it loses none.
#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/log/error.hpp"
#include "crateclashers/log/progress.hpp"
#include "support/capture.hpp"

namespace crateclashers {
namespace {

// "fil 03 00042\n": a line whose thread and place a test can check.
std::string thread_line(int t, int i) {
    char line[32];
    snprintf(line, sizeof line, "fil %02d %05d\n", t, i);
    return line;
}

// Many client threads, each with its lane, write the waiting line and a
// handler's line per request (now and then one too long for a lane, and a
// diagnostic of their own); another thread writes a diagnostic once every
// client thread has passed a point. Every line comes once, each thread's in
// its order between both streams, and the other thread's diagnostic after
// every line written before the point.
TEST(ProgressLanes, ManyClientThreadsKeepTheirOrderAroundDiagnostics) {
    progress_start();
    constexpr int kThreads = 16;
    constexpr int kRounds = 2000;
    constexpr int kPoint = 1200;
    const std::string waiting(kWaitingLine, kWaitingLength);
    const std::string marker = "Erreur dans le fichier lane_test ligne 99, apres le point\n";
    std::string text;
    {
        testing::OutputCapture out;
        std::atomic<int> passed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &passed] {
                const OutputLane lane;
                for (int i = 0; i < kRounds; ++i) {
                    progress_write_waiting();
                    if (i % 16 == 15) {
                        char line[320];
                        const int n = snprintf(line, sizeof line, "fil %02d %05d%s\n", t, i,
                                               std::string(kLaneBytes / 4, '+').c_str());
                        progress_write(line, static_cast<size_t>(n));
                    } else {
                        const std::string line = thread_line(t, i);
                        out_write(line.data(), line.size());
                    }
                    if (i % 500 == 250) {
                        char round[16];
                        snprintf(round, sizeof round, "tour %05d", i);
                        diag_message("lane_test", t, round);
                    }
                    if (i == kPoint)
                        passed.fetch_add(1);
                }
            });
        }
        std::thread other([&passed] {
            while (passed.load() < kThreads)
                std::this_thread::yield();
            diag_message("lane_test", 99, "apres le point");
        });
        for (std::thread &thread : threads)
            thread.join();
        other.join();
        out.wait_count(thread_line(kThreads - 1, kRounds - 2), 1);
        out.wait_count(waiting, static_cast<size_t>(kThreads) * kRounds);
        text = out.finish();
    }
    progress_stop();

    size_t waited = 0;
    int next[kThreads] = {};
    int diagnostics[kThreads] = {};
    bool marked = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line += '\n';
        if (line == waiting) {
            ++waited;
            continue;
        }
        if (line == marker) {
            ASSERT_FALSE(marked);
            marked = true;
            for (int t = 0; t < kThreads; ++t)
                ASSERT_GT(next[t], kPoint) << t;
            ASSERT_GE(waited, static_cast<size_t>(kThreads) * (kPoint + 1));
            continue;
        }
        int t = -1;
        int i = -1;
        if (sscanf(line.c_str(), "Erreur dans le fichier lane_test ligne %d, tour %d", &t, &i) ==
            2) {
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(i, diagnostics[t] * 500 + 250) << line;
            ++diagnostics[t];
            // After its thread's lines of this round and the ones before.
            ASSERT_EQ(next[t], i + 1) << line;
            continue;
        }
        ASSERT_EQ(sscanf(line.c_str(), "fil %d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
        ASSERT_GE(waited, static_cast<size_t>(i) + 1) << line;
    }
    EXPECT_TRUE(marked);
    EXPECT_EQ(waited, static_cast<size_t>(kThreads) * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kRounds) << t;
        EXPECT_EQ(diagnostics[t], kRounds / 500) << t;
    }
}

// A lane's lines still in it when it ends take their place before the
// thread's later lines, which go the locked way; several lanes of one
// thread in turn, and one inside another, lose nothing either.
TEST(ProgressLanes, LaneEndingWithLinesInItLosesNothing) {
    progress_start();
    std::string expected;
    std::string text;
    {
        testing::OutputCapture out;
        std::thread client([&expected] {
            int i = 0;
            for (int lane_round = 0; lane_round < 50; ++lane_round) {
                const OutputLane lane;
                for (int k = 0; k < 20; ++k, ++i) {
                    const std::string line = thread_line(0, i);
                    progress_write(line.data(), line.size());
                    expected += line;
                }
                if (lane_round % 10 == 9) {
                    const OutputLane inner;
                    progress_write_waiting();
                    expected += kWaitingLine;
                }
                progress_write_waiting();
                expected += kWaitingLine;
            }
            for (int k = 0; k < 20; ++k, ++i) {
                const std::string line = thread_line(0, i);
                progress_write(line.data(), line.size());
                expected += line;
            }
        });
        client.join();
        out.wait_count(thread_line(0, 50 * 20 + 19), 1);
        text = out.finish();
    }
    progress_stop();
    EXPECT_EQ(text, expected);
}

// Waiting lines in runs of every length between a lane's other lines, and
// at its end, keep their places: the writer queues a run of them at once.
TEST(ProgressLanes, RunsOfWaitingLinesKeepTheirPlaces) {
    progress_start();
    // 'w' a waiting line, 'l' a line of its own.
    const char *const patterns[] = {"w", "wl", "lw", "lwwl", "wwwlwlwwwwwwl", "lwwwwwwwwwwww"};
    std::string expected;
    std::string text;
    {
        testing::OutputCapture out;
        std::thread client([&patterns, &expected] {
            const OutputLane lane;
            int i = 0;
            for (int round = 0; round < 40; ++round) {
                for (const char *pattern : patterns) {
                    for (const char *c = pattern; *c != '\0'; ++c) {
                        if (*c == 'w') {
                            progress_write_waiting();
                            expected += kWaitingLine;
                            continue;
                        }
                        const std::string line = thread_line(2, i++);
                        progress_write(line.data(), line.size());
                        expected += line;
                    }
                }
            }
            const std::string last = thread_line(3, 0);
            progress_write(last.data(), last.size());
            expected += last;
        });
        client.join();
        out.wait_count(thread_line(3, 0), 1);
        text = out.finish();
    }
    progress_stop();
    EXPECT_EQ(text, expected);
}

#ifndef _WIN32
// A thread with a lane writes far more than the pipe, the queue and its
// lane hold while nobody reads the pipe: the lines that went out are whole
// and in order, and the count of those dropped makes up the rest exactly.
TEST(ProgressLanes, UnreadStreamDropsLaneLinesThenSaysExactlyHowMany) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    progress_start();
    constexpr int kLines = 20000;
    std::thread client([] {
        const OutputLane lane;
        for (int i = 0; i < kLines; ++i) {
            const std::string line = thread_line(1, i);
            progress_write(line.data(), line.size());
        }
    });
    client.join();
    // Only now is the pipe read: the writer drains the queue, then says how
    // many lines it dropped.
    const std::string dropped = " lignes de progression perdues\n";
    const std::string text = testing::read_until(ends[0], dropped);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    progress_stop();
    close(ends[0]);

    const size_t at = text.find(dropped);
    ASSERT_NE(at, std::string::npos) << text.size() << " bytes, ending in "
                                     << text.substr(text.size() - std::min<size_t>(text.size(), 40));
    const size_t line_start = text.rfind('\n', at) + 1;
    const int lost = atoi(text.c_str() + line_start);
    EXPECT_EQ(text.size(), at + dropped.size()) << "nothing follows the count";
    const std::string kept = text.substr(0, line_start);
    const size_t size = thread_line(1, 0).size();
    ASSERT_EQ(kept.size() % size, 0u);
    const int written = static_cast<int>(kept.size() / size);
    for (int i = 0; i < written; ++i)
        ASSERT_EQ(kept.compare(static_cast<size_t>(i) * size, size, thread_line(1, i)), 0) << i;
    EXPECT_GE(written, static_cast<int>(kProgressQueueMax));
    EXPECT_GT(lost, 0);
    EXPECT_EQ(written + lost, kLines);
}
#endif

}  // namespace
}  // namespace crateclashers
