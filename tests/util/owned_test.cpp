// The whole-write loop under the diagnostics, the progress lines and the
// tools, and the whole-read loop under the file reading: a write or read the
// system cuts short, or a signal interrupts, is followed by the rest.
#include "crateclashers/util/owned.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"

namespace crateclashers {
namespace {

// A pipe whose ends a started program does not inherit: 0, or -1 with errno.
int open_pipe(int ends[2]) {
#ifdef _WIN32
    return _pipe(ends, 4096, _O_BINARY | _O_NOINHERIT);
#else
    return pipe2(ends, O_CLOEXEC);
#endif
}

#ifndef _WIN32
using testing::run_child;

std::atomic<int> g_interruptions{0};

void count_interruption(int) {
    g_interruptions.fetch_add(1);
}

// Counts each SIGUSR1 in g_interruptions, without restarting the call that
// it interrupts; false when the handler cannot be set.
bool count_interruptions() {
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(SIGUSR1, &action, nullptr) == 0;
}

// Exit statuses of the child below.
enum : int {
    kWhole = 0,
    kNoSetup = 2,
    kFailed = 3,
    kDifferent = 4,
    kNeverInterrupted = 5,
    kGaveUp = 6
};

// True while thread tid of this process sleeps in the system call number.
bool waits_in(pid_t tid, long call) {
    std::ifstream state("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return state >> number && number == call;
}

bool waits_in_write(pid_t tid) {
    return waits_in(tid, SYS_write);
}
#endif

// A pipe of one page is filled to the brim again and again. Each time, the
// writer, asleep in write, is interrupted twice by a signal that does not
// restart the call: once with part of its text written in that call (write
// returns the part) and once as soon as it waits again, with nothing written
// (write fails with EINTR). Then the reader empties the page.
TEST(WriteAll, ShortAndInterruptedWritesAreFollowedByTheRest) {
#ifdef _WIN32
    GTEST_SKIP() << "a signal that interrupts a write, and /proc to see the writer wait in it, "
                    "are Linux's";
#else
    const auto child = run_child([] {
        int ends[2];
        if (!count_interruptions() || pipe2(ends, O_CLOEXEC) != 0)
            return int{kNoSetup};
        const UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        const int capacity = fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
        if (capacity <= 0)
            return int{kNoSetup};
        std::string text(static_cast<size_t>(capacity) * 64, '\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 23);

        const pthread_t writer = pthread_self();
        const pid_t writer_tid = gettid();
        std::atomic<bool> writing{true};
        bool gave_up = false;
        std::string received;
        std::thread reader([&] {
            const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Waits until ready() holds; false once the writer is done, or
            // after the patience (then no more signals: the rest is only read).
            const auto wait_until = [&](const auto &ready) {
                while (writing.load() && !gave_up && !ready()) {
                    gave_up = std::chrono::steady_clock::now() > patience;
                    sched_yield();
                }
                return writing.load() && !gave_up;
            };
            const auto full = [&] {
                int queued = 0;
                return ioctl(read_end.get(), FIONREAD, &queued) == 0 && queued >= capacity;
            };
            std::string buffer(static_cast<size_t>(capacity), '\0');
            while (received.size() < text.size()) {
                // More is to come than the pipe holds, so the writer waits in write.
                if (text.size() - received.size() > static_cast<size_t>(capacity) &&
                    wait_until([&] { return full() && waits_in_write(writer_tid); })) {
                    const int before = g_interruptions.load();
                    pthread_kill(writer, SIGUSR1);
                    if (wait_until([&] {
                            return g_interruptions.load() > before && waits_in_write(writer_tid);
                        }))
                        pthread_kill(writer, SIGUSR1);
                }
                const ssize_t n = read(read_end.get(), buffer.data(), buffer.size());
                if (n <= 0)
                    return;
                received.append(buffer.data(), static_cast<size_t>(n));
            }
        });
        const bool written = write_all(write_end.get(), text.data(), text.size());
        writing.store(false);
        write_end.reset();  // the reader sees the end of what was written
        reader.join();
        if (gave_up)
            return int{kGaveUp};
        if (!written)
            return int{kFailed};
        if (received != text)
            return int{kDifferent};
        return g_interruptions.load() > 0 ? int{kWhole} : int{kNeverInterrupted};
    });
    EXPECT_EQ(child.status, kWhole) << child.err;
#endif
}

// The C library's code for a write on a pipe whose reader is gone: the
// Windows one gives the system's "pipe is being closed" as EINVAL.
#ifdef _WIN32
constexpr int kNoReader = EINVAL;
#else
constexpr int kNoReader = EPIPE;
#endif

// Any failure other than an interruption ends the loop with errno.
TEST(WriteAll, ClosedReaderGivesFalseWithTheError) {
    const auto closed_reader = [] {
        int ends[2];
        if (open_pipe(ends) != 0)
            return 2;
        close(ends[0]);
        const UniqueFd write_end(ends[1]);
        errno = 0;
        const bool written = write_all(write_end.get(), "line\n", 5);
        return !written && errno == kNoReader ? 0 : 1;
    };
#ifdef _WIN32
    // No signal comes with the broken pipe: the test process itself writes.
    EXPECT_EQ(closed_reader(), 0);
#else
    const auto child = run_child([&] {
        signal(SIGPIPE, SIG_IGN);
        return closed_reader();
    });
    EXPECT_EQ(child.status, 0) << child.err;
#endif
}

// A sequenced-packet socket gives one record per read, however much is
// asked: every record is a short read of its own. Windows has no such
// socket behind a descriptor: a pipe there, whose reads may join records.
TEST(ReadAll, ShortReadsAreFollowedUpToTheLengthOrTheEnd) {
    struct Case {
        std::vector<std::string> records;
        size_t length;
        std::string expected;
    } cases[] = {
        {{"abc", "de", "fghij"}, 10, "abcdefghij"},
        {{"abc", "de", "fghij", "k"}, 10, "abcdefghij"},  // the rest stays unread
        {{"abc", "de"}, 10, "abcde"},                     // the end comes first
        {{"a"}, 1, "a"},
        {{}, 4, ""},
    };
    for (const auto &c : cases) {
        int ends[2];
#ifdef _WIN32
        ASSERT_EQ(open_pipe(ends), 0);
#else
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
#endif
        const UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        for (const auto &record : c.records)
            ASSERT_EQ(write(writer.get(), record.data(), static_cast<unsigned>(record.size())),
                      static_cast<ssize_t>(record.size()));
        writer.reset();
        std::string buffer(c.length, '\0');
        const ssize_t n = read_all(reader.get(), buffer.data(), c.length);
        ASSERT_EQ(n, static_cast<ssize_t>(c.expected.size())) << c.expected;
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), c.expected);
    }
}

// The reader sleeps in read on an empty socket; a signal that does not
// restart the call interrupts it (read fails with EINTR), and the rest comes
// after.
TEST(ReadAll, InterruptedReadIsFollowedByTheRest) {
#ifdef _WIN32
    GTEST_SKIP() << "a signal that interrupts a read, and /proc to see the reader wait in it, "
                    "are Linux's";
#else
    const auto child = run_child([] {
        int ends[2];
        if (!count_interruptions() ||
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return int{kNoSetup};
        const UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        if (write(writer.get(), "abc", 3) != 3)
            return int{kNoSetup};

        const pthread_t main_thread = pthread_self();
        const pid_t main_tid = gettid();
        bool gave_up = false;
        std::thread signaller([&] {
            const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const auto wait_until = [&](const auto &ready) {
                while (!gave_up && !ready()) {
                    gave_up = std::chrono::steady_clock::now() > patience;
                    sched_yield();
                }
                return !gave_up;
            };
            const auto drained_and_waiting = [&] {
                int queued = -1;
                return ioctl(reader.get(), FIONREAD, &queued) == 0 && queued == 0 &&
                       waits_in(main_tid, SYS_read);
            };
            if (wait_until(drained_and_waiting)) {
                pthread_kill(main_thread, SIGUSR1);
                wait_until([&] { return g_interruptions.load() > 0 && drained_and_waiting(); });
            }
            if (write(writer.get(), "def", 3) != 3)
                gave_up = true;
            writer.reset();
        });
        char buffer[6];
        const ssize_t n = read_all(reader.get(), buffer, sizeof buffer);
        signaller.join();
        if (gave_up)
            return int{kGaveUp};
        if (n != 6)
            return int{kFailed};
        if (std::string(buffer, 6) != "abcdef")
            return int{kDifferent};
        return g_interruptions.load() > 0 ? int{kWhole} : int{kNeverInterrupted};
    });
    EXPECT_EQ(child.status, kWhole) << child.err;
#endif
}

TEST(ReadAll, FailureGivesMinusOneWithTheError) {
    int ends[2];
    ASSERT_EQ(open_pipe(ends), 0);
    const UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    char buffer[4];
    errno = 0;
    EXPECT_EQ(read_all(write_end.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace crateclashers
