#include "crateclashers/platform/poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/loopback.hpp"

namespace crateclashers::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PlatformWaker, RaisedWakerEndsAWaitAndClearedItWaitsAgain) {
    Waker waker;
    ASSERT_TRUE(waker.open());
    PollEntry entry{waker.socket(), kReadable, 0};
    EXPECT_EQ(poll_sockets(&entry, 1, 0), 0);
    waker.raise();
    waker.raise();
    ASSERT_EQ(poll_sockets(&entry, 1, kEventDeadlineMs), 1);
    EXPECT_NE(entry.found & kReadable, 0U);
    waker.clear();
    EXPECT_EQ(poll_sockets(&entry, 1, 0), 0);
    // Clearing what was never raised neither waits nor raises.
    waker.clear();
    EXPECT_EQ(poll_sockets(&entry, 1, 0), 0);
}

// A reader waits on its connection and a waker: another thread ends the
// wait without touching the connection.
TEST(PlatformWaker, ReaderWaitingOnItsSocketIsWokenFromAnotherThread) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Waker waker;
    ASSERT_TRUE(waker.open());
    std::atomic<int> found_socket{-1};
    std::atomic<int> found_waker{-1};
    std::thread reader([&] {
        PollEntry entries[2] = {{pair.server.get(), kReadable, 0}, {waker.socket(), kReadable, 0}};
        if (poll_sockets(entries, 2, kEventDeadlineMs) > 0) {
            found_socket = static_cast<int>(entries[0].found);
            found_waker = static_cast<int>(entries[1].found);
        }
    });
    waker.raise();
    reader.join();
    EXPECT_EQ(found_socket.load(), 0);
    EXPECT_NE(found_waker.load() & static_cast<int>(kReadable), 0);
    EXPECT_FALSE(socket_peer_closed(pair.server.get()));
}

// Where the layer says a shutdown wakes a reader, a thread waiting to
// receive on the connection returns once another thread shuts it down (the
// connection stays open: its number cannot be taken by another socket).
TEST(PlatformSocket, ShutdownWakesAReceiveWhereTheLayerSaysSo) {
    if (!kShutdownWakesReceive)
        GTEST_SKIP() << "this system's shutdown does not wake a reader: readers wait on a Waker";
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    std::atomic<long long> received{-2};
    std::thread reader([&] {
        char byte;
        received = socket_receive(pair.server.get(), &byte, 1, true);
    });
    // The reader may not have started its wait yet: a shutdown before it
    // ends that wait at once as well.
    ASSERT_TRUE(socket_shutdown(pair.server.get()));
    reader.join();
    EXPECT_EQ(received.load(), 0);
}

TEST(PlatformPoller, ReportsReadableAndWritableWithTheirTags) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Poller poller;
    ASSERT_TRUE(poller.open());
    ASSERT_TRUE(poller.add(pair.server.get(), kReadable, 7));
    PollEvent events[4];
    EXPECT_EQ(poller.wait(events, 4, 0), 0);

    ASSERT_EQ(socket_send(pair.client.get(), "GET x\n", 6), 6);
    ASSERT_EQ(poller.wait(events, 4, kEventDeadlineMs), 1);
    EXPECT_EQ(events[0].tag, 7U);
    EXPECT_NE(events[0].found & kReadable, 0U);
    // Level-triggered: still there while the bytes wait.
    ASSERT_EQ(poller.wait(events, 4, kEventDeadlineMs), 1);
    char buffer[8];
    ASSERT_EQ(socket_receive(pair.server.get(), buffer, sizeof buffer, false), 6);
    EXPECT_EQ(poller.wait(events, 4, 0), 0);

    ASSERT_TRUE(poller.modify(pair.server.get(), kWritable, 9));
    ASSERT_EQ(poller.wait(events, 4, kEventDeadlineMs), 1);
    EXPECT_EQ(events[0].tag, 9U);
    EXPECT_EQ(events[0].found, kWritable);
    ASSERT_TRUE(poller.remove(pair.server.get()));
    EXPECT_EQ(poller.wait(events, 4, 0), 0);
    EXPECT_FALSE(poller.remove(pair.server.get()));
}

TEST(PlatformPoller, WakesOnAWakerAndSeesASocketAddedWhileItWaits) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Poller poller;
    ASSERT_TRUE(poller.open());
    Waker waker;
    ASSERT_TRUE(waker.open());
    ASSERT_TRUE(poller.add(waker.socket(), kReadable, 1));

    std::thread raiser([&] { waker.raise(); });
    PollEvent events[4];
    ASSERT_EQ(poller.wait(events, 4, kEventDeadlineMs), 1);
    raiser.join();
    EXPECT_EQ(events[0].tag, 1U);
    waker.clear();

    // A socket added by another thread during the wait is part of it.
    ASSERT_EQ(socket_send(pair.client.get(), "x", 1), 1);
    std::atomic<int> count{-1};
    std::atomic<unsigned long long> tag{0};
    std::thread waiter([&] {
        PollEvent found[4];
        const int n = poller.wait(found, 4, kEventDeadlineMs);
        if (n > 0)
            tag = found[0].tag;
        count = n;
    });
    ASSERT_TRUE(poller.add(pair.server.get(), kReadable, 2));
    waiter.join();
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(tag.load(), 2U);
}

// A connection watched for its peer's close (the writer's notification
// connections, the acceptor's pending ones) is reported once it closes.
TEST(PlatformPoller, ReportsThePeersClose) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Poller poller;
    ASSERT_TRUE(poller.open());
    ASSERT_TRUE(poller.add(pair.server.get(), kPeerClosed, 3));
    PollEvent events[4];
    EXPECT_EQ(poller.wait(events, 4, 0), 0);
    pair.client.reset();
    ASSERT_EQ(poller.wait(events, 4, kEventDeadlineMs), 1);
    EXPECT_EQ(events[0].tag, 3U);
    EXPECT_NE(events[0].found & kPeerClosed, 0U);
}

TEST(PlatformPoller, TimesOutAfterItsTimeout) {
    Poller poller;
    ASSERT_TRUE(poller.open());
    Waker waker;
    ASSERT_TRUE(waker.open());
    ASSERT_TRUE(poller.add(waker.socket(), kReadable, 1));
    PollEvent events[1];
    const auto start = Clock::now();
    EXPECT_EQ(poller.wait(events, 1, 50), 0);
    // Only a lower bound: a loaded machine may wake it late, never early.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

}  // namespace
}  // namespace crateclashers::platform
