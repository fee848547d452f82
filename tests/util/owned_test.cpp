// The whole-write loop under the diagnostics, the progress lines and the
// tools: a write the system cuts short, or a signal interrupts, is followed
// by the rest.
#include "crateclashers/util/owned.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/capture.hpp"

namespace crateclashers {
namespace {

using testing::run_child;

std::atomic<int> g_interruptions{0};

void count_interruption(int) {
    g_interruptions.fetch_add(1);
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

// True while thread tid of this process sleeps in write.
bool waits_in_write(pid_t tid) {
    std::ifstream state("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return state >> number && number == SYS_write;
}

// A pipe of one page is filled to the brim again and again. Each time, the
// writer, asleep in write, is interrupted twice by a signal that does not
// restart the call: once with part of its text written in that call (write
// returns the part) and once as soon as it waits again, with nothing written
// (write fails with EINTR). Then the reader empties the page.
TEST(WriteAll, ShortAndInterruptedWritesAreFollowedByTheRest) {
    const auto child = run_child([] {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        int ends[2];
        if (sigaction(SIGUSR1, &action, nullptr) != 0 || pipe2(ends, O_CLOEXEC) != 0)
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
}

// Any failure other than an interruption ends the loop with errno.
TEST(WriteAll, ClosedReaderGivesFalseWithTheError) {
    const auto child = run_child([] {
        signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return 2;
        close(ends[0]);
        const UniqueFd write_end(ends[1]);
        errno = 0;
        const bool written = write_all(write_end.get(), "line\n", 5);
        return !written && errno == EPIPE ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
}  // namespace crateclashers
