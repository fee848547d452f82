// Twenty thousand clients join, are served once and leave, one after
// another: what stays behind per departed id is its small record only, and
// every thread and descriptor of theirs is gone.
#ifndef _WIN32
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "crateclashers/server/client.hpp"
#include "support/load_support.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;

constexpr int kWarmUp = 1000;
#ifdef _WIN32
// Windows (under Wine a join costs some ten times more) checks the threads
// and sockets left, not the heap: fewer joins show that.
constexpr int kJoins = 2000;
#else
constexpr int kJoins = 20000;
#endif
constexpr size_t kHeapPerDepartedMax = 256;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The heap in use, as glibc's allocator counts it; 0 where it is not
// measured (Windows: the heap is checked on Linux only).
#ifdef _WIN32
constexpr bool kHeapMeasured = false;
size_t heap_in_use() {
    return 0;
}
#else
constexpr bool kHeapMeasured = true;
size_t heap_in_use() {
    return mallinfo2().uordblks;
}
#endif

// Resident memory of this process in KiB (VmRSS of /proc/self/status), -1
// where there is none.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// Joins count clients in turn, each served one ping before it leaves with
// a reset (no TIME_WAIT left on this side); the number served.
int join_and_leave(int port, int count) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
        GameClient client;
        if (client.connect(port, false, false) < 0)
            continue;
        if (client.send("GET ping\n") &&
            client.read_line(GameClient::kRequest, 30000) == testing::kPingReply)
            ++served;
        client.close(true);
    }
    return served;
}

TEST(Departed, TwentyThousandJoinsLeaveOnlySmallRecordsAndNoThreadOrDescriptor) {
    testing::OutputCapture output(true);
    testing::register_load_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);

    // Warm: the registry's table, the thread stacks' cache and the
    // allocator's arenas have grown to what this churn needs.
    ASSERT_EQ(join_and_leave(port, kWarmUp), kWarmUp);
    ASSERT_TRUE(testing::wait_for_clients(kWarmUp));
    const int threads = testing::thread_count();
    const int descriptors = testing::open_fd_count();
    // The last client's thread may still be on its way out.
    testing::wait_for_counts(threads - 1, descriptors - 2, 2000);
    const testing::Footprint before = testing::Footprint::now();
    const size_t heap_before = heap_in_use();
    const long rss_before = resident_kib();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(join_and_leave(port, kJoins), kJoins);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(get_number_client(), kWarmUp + kJoins);
    EXPECT_TRUE(testing::wait_for_counts(before.threads, before.descriptors, 30000))
        << "before " << before << ", now " << testing::Footprint::now();
    const size_t heap_after = heap_in_use();
    const long rss_after = resident_kib();
    EXPECT_EQ(server.stop(), 1);
    output.finish();

    const double per_client =
        (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / kJoins;
    printf("%d joins in %.1f s: heap %+.0f bytes per departed client, RSS %ld -> %ld KiB\n",
           kJoins, seconds, per_client, rss_before, rss_after);
    if (kSanitized) {
        printf("heap per departed client not checked: a sanitizer's allocator is in use\n");
        return;
    }
    if (!kHeapMeasured) {
        printf("heap per departed client not checked: glibc's allocator measures it\n");
        return;
    }
    EXPECT_LT(per_client, static_cast<double>(kHeapPerDepartedMax));
    // Flat once warm: no more than the records' bound for all of them.
    EXPECT_LT(rss_after - rss_before, static_cast<long>(kJoins * kHeapPerDepartedMax / 1024));
}

}  // namespace
}  // namespace crateclashers
