/*
 * Exercises the platform socket layer over real loopback sockets, most tests starting from the
 * connected pair that TcpPair opens. Where an event must first arrive, they wait with poll_sockets
 * and a deadline, or with a waiting receive, before checking the result. Failures are read from
 * errno on every system, so it is cleared or saved close to the call under test. Checks of
 * descriptor flags and socket options use the system's own calls and are compiled per platform.
 */
#include "crateclashers/platform/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/loopback.hpp"

namespace crateclashers::platform {
namespace {

// Opening the pair already accepted its one connection, so the listener's queue is empty and the
// first accept must fail at once instead of waiting.
TEST(PlatformSocket, AcceptGivesThePeerAndWouldBlockWhenNoneWaits) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // Cleared so that an error left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(socket_accept(pair.listener.get(), nullptr), kNoSocket);
    EXPECT_TRUE(error_would_block(errno)) << "errno " << errno;

    OwnedSocket second(socket_open(SocketKind::kTcp));
    ASSERT_TRUE(socket_connect(second.get(), pair.listening));
    // The connecting side's own address is what the accept must report as the peer, so the two
    // ports are compared below.
    Ipv4 mine{};
    ASSERT_TRUE(socket_local_address(second.get(), &mine));
    PollEntry entry{pair.listener.get(), kReadable, 0};
    // Accept does not wait, so the listener has to be readable before the call.
    ASSERT_EQ(poll_sockets(&entry, 1, kEventDeadlineMs), 1);
    Ipv4 peer{};
    OwnedSocket accepted(socket_accept(pair.listener.get(), &peer));
    ASSERT_NE(accepted.get(), kNoSocket);
    EXPECT_EQ(peer.address, kLoopback);
    EXPECT_EQ(peer.port, mine.port);
    // The number form must lead back to the same socket, and the absent socket has the number -1.
    EXPECT_EQ(socket_from_number(socket_number(accepted.get())), accepted.get());
    EXPECT_EQ(socket_number(kNoSocket), -1);
#ifndef _WIN32
    // Close-on-exec and blocking, as a socket of this layer is everywhere.
    EXPECT_NE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(accepted.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(pair.client.get(), F_GETFD) & FD_CLOEXEC, 0);
#endif
}

TEST(PlatformSocket, ScatterSendIsReceivedInOrderAndAFullBufferWouldBlock) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // A small send buffer makes the peer's refusal to read show sooner in the second half of the
    // test.
    ASSERT_TRUE(socket_send_buffer(pair.server.get(), 4096));
    const std::string head = "GET players\n";
    const std::string tail(3000, 'x');
    const SendPart parts[] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
    // Both parts leave in one call: 12 bytes of head and 3000 of tail, so 3012 must be returned.
    ASSERT_EQ(socket_send_nowait(pair.server.get(), parts, 2),
              static_cast<long long>(head.size() + tail.size()));
    std::string got;
    char buffer[4096];
    // TCP keeps the order of bytes but not the borders between sends, so the text may arrive in
    // several pieces.
    while (got.size() < head.size() + tail.size()) {
        const long long n = socket_receive(pair.client.get(), buffer, sizeof buffer, true);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, head + tail);

    // A peer that does not read: the sends fill both buffers, then give
    // would-block instead of waiting.
    const std::vector<char> block(65536, 'y');
    const SendPart big[] = {{block.data(), block.size() / 2}, {block.data(), block.size() / 2}};
    long long sent = 0;
    int refused_errno = 0;
    // The bound stops the loop if no send is ever refused; refused_errno then stays 0 and the
    // check below fails.
    for (int i = 0; i < 10000; ++i) {
        const long long n = socket_send_nowait(pair.server.get(), big, 2);
        if (n < 0) {
            // Saved at once, since later calls may change errno.
            refused_errno = errno;
            break;
        }
        // A send may take only some of the 65536 bytes offered, so what was really taken is added
        // up; the drain below relies on that sum.
        sent += n;
    }
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(error_would_block(refused_errno)) << "errno " << refused_errno;

    // Once the peer reads, the socket takes bytes again.
    long long drained = 0;
    // Never reads past what was sent, as a waiting receive would then block for good. It stops
    // early once the sender is reported writable.
    while (drained < sent) {
        const long long n = socket_receive(pair.client.get(), buffer, sizeof buffer, true);
        ASSERT_GT(n, 0);
        drained += n;
        PollEntry entry{pair.server.get(), kWritable, 0};
        if (poll_sockets(&entry, 1, 0) == 1)
            break;
    }
    PollEntry entry{pair.server.get(), kWritable, 0};
    // Room at the sender can show up a little after the peer's last read, so this wait has a
    // deadline where the one in the loop had none.
    ASSERT_EQ(poll_sockets(&entry, 1, kEventDeadlineMs), 1);
    EXPECT_GT(socket_send_nowait(pair.server.get(), parts, 1), 0);
}

TEST(PlatformSocket, SendToAClosedPeerFailsWithoutASignal) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    pair.client.reset();
    const char text[] = "notification\n";
    const SendPart part{text, sizeof text - 1};
    // The first send may still be taken; a later one finds the reset. A
    // SIGPIPE would end the test binary here.
    long long result = 0;
    // Even rounds use the scatter send and odd ones the plain send, until one of them fails for
    // good.
    for (int i = 0; i < 1000 && result >= 0; ++i) {
        result = i % 2 == 0 ? socket_send_nowait(pair.server.get(), &part, 1)
                            : socket_send(pair.server.get(), text, sizeof text - 1);
        // A full buffer is not the failure looked for, so it counts as no result and the loop goes
        // on.
        if (result < 0 && error_would_block(errno))
            result = 0;
    }
    EXPECT_LT(result, 0);
}

// Follows one connection through three states: idle, bytes waiting, and closed by the peer. Only
// the last may be reported as a close.
TEST(PlatformSocket, PeerClosedOnlyOnceThePeerHasClosed) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    EXPECT_FALSE(socket_peer_closed(pair.server.get()));
    ASSERT_EQ(socket_send(pair.client.get(), "GET map\n", 8), 8);
    PollEntry readable{pair.server.get(), kReadable, 0};
    ASSERT_EQ(poll_sockets(&readable, 1, kEventDeadlineMs), 1);
    // Bytes that wait are not a close, and stay for their reader.
    EXPECT_FALSE(socket_peer_closed(pair.server.get()));
    char buffer[16] = {};
    ASSERT_EQ(socket_receive(pair.server.get(), buffer, sizeof buffer, false), 8);
    EXPECT_STREQ(buffer, "GET map\n");

    pair.client.reset();
    PollEntry closed{pair.server.get(), kPeerClosed, 0};
    ASSERT_EQ(poll_sockets(&closed, 1, kEventDeadlineMs), 1);
    EXPECT_NE(closed.found & kPeerClosed, 0U);
    EXPECT_TRUE(socket_peer_closed(pair.server.get()));
    // Zero is the end of the stream, and it comes at once although the call is allowed to wait.
    EXPECT_EQ(socket_receive(pair.server.get(), buffer, sizeof buffer, true), 0);
}

// A peer that sends and closes at once: where the layer says so, the close
// is seen behind the bytes; everywhere it is seen once they are read.
TEST(PlatformSocket, CloseBehindWaitingBytesIsSeenWhereTheLayerSaysSo) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // The text has 9 characters; the tenth byte sent is its terminating zero.
    ASSERT_EQ(socket_send(pair.client.get(), "POST x\n{}", 10), 10);
    pair.client.reset();
    // The close follows the bytes: once no more arrive, both are there.
    char buffer[16] = {};
    PollEntry readable{pair.server.get(), kReadable, 0};
    ASSERT_EQ(poll_sockets(&readable, 1, kEventDeadlineMs), 1);
    // Readable may mean only that the bytes have arrived, with the close still on its way, so the
    // close is polled for until the deadline.
    if (socket_peer_closed_behind_data()) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(kEventDeadlineMs);
        while (!socket_peer_closed(pair.server.get()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(socket_peer_closed(pair.server.get()));
    }
    long long got = 0;
    while (got < 10) {
        // Asks only for what is missing: after 4 bytes, the next call writes at offset 4 and takes
        // at most 6.
        const long long n = socket_receive(pair.server.get(), buffer + got, 10 - got, true);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_STREQ(buffer, "POST x\n{}");
    EXPECT_TRUE(socket_peer_closed(pair.server.get()));
}

TEST(PlatformSocket, ReceiveWithoutWaitingGivesWouldBlock) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    char buffer[8];
    errno = 0;
    // The result must be -1, because 0 would mean that the peer had ended the stream.
    EXPECT_EQ(socket_receive(pair.server.get(), buffer, sizeof buffer, false), -1);
    EXPECT_TRUE(error_would_block(errno)) << "errno " << errno;
}

TEST(PlatformSocket, DatagramIsAnsweredToItsSender) {
    OwnedSocket server(socket_open(SocketKind::kUdp));
    OwnedSocket client(socket_open(SocketKind::kUdp));
    ASSERT_NE(server.get(), kNoSocket);
    ASSERT_TRUE(socket_bind(server.get(), Ipv4{kLoopback, 0}));
    // The client is bound as well, so its port is known before it sends and can be compared with
    // the sender the server reports.
    ASSERT_TRUE(socket_bind(client.get(), Ipv4{kLoopback, 0}));
    Ipv4 at{};
    Ipv4 client_at{};
    ASSERT_TRUE(socket_local_address(server.get(), &at));
    ASSERT_TRUE(socket_local_address(client.get(), &client_at));
    char buffer[64] = {};
    errno = 0;
    EXPECT_EQ(socket_receive_from(server.get(), buffer, sizeof buffer, nullptr, false), -1);
    EXPECT_TRUE(error_would_block(errno)) << "errno " << errno;

    const char probe[] = "looking for crateclashers servers";
    ASSERT_EQ(socket_send_to(client.get(), probe, sizeof probe - 1, at),
              static_cast<long long>(sizeof probe - 1));
    Ipv4 from{};
    // One byte less than the buffer is asked for, so the zero it was initialised with still ends
    // the string.
    ASSERT_EQ(socket_receive_from(server.get(), buffer, sizeof buffer - 1, &from, true),
              static_cast<long long>(sizeof probe - 1));
    EXPECT_STREQ(buffer, probe);
    EXPECT_EQ(from.address, kLoopback);
    EXPECT_EQ(from.port, client_at.port);

    // Only what was asked for is kept of a longer datagram.
    ASSERT_GT(socket_send_to(server.get(), "i'm a crateclashers server", 26, from), 0);
    char small[6] = {};
    // Takes 5 of the 26 bytes; the sixth byte of small stays zero and ends the text for the
    // comparison on either system.
    const long long kept = socket_receive_from(client.get(), small, 5, nullptr, true);
    // Windows reports a cut datagram as a failure (WSAEMSGSIZE) after
    // filling the buffer; POSIX gives the bytes kept.
    if (kept >= 0) {
        EXPECT_EQ(kept, 5);
    }
    EXPECT_STREQ(small, "i'm a");
}

TEST(PlatformSocket, BindTakenPortFailsAndReuseLetsARestartBindAgain) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    OwnedSocket other(socket_open(SocketKind::kTcp));
    ASSERT_TRUE(socket_reuse_address(other.get()));
    errno = 0;
    // Both sockets have the reuse option, yet a port with a live listener must still be refused.
    EXPECT_FALSE(socket_bind(other.get(), pair.listening));
    EXPECT_EQ(errno, EADDRINUSE);

    // The server closes first, so its end of the connection waits out its
    // close; a new listener with the option still binds the port.
    const Ipv4 port = pair.listening;
    pair.server.reset();
    pair.listener.reset();
    char buffer[8];
    // Reading the end of the stream proves that the server's close has reached the client before
    // the client closes in turn. Closing the client earlier could change which end waits out the
    // close.
    ASSERT_EQ(socket_receive(pair.client.get(), buffer, sizeof buffer, true), 0);
    pair.client.reset();
    OwnedSocket restarted(socket_open(SocketKind::kTcp));
    ASSERT_TRUE(socket_reuse_address(restarted.get()));
    EXPECT_TRUE(socket_bind(restarted.get(), port)) << "errno " << errno;
}

TEST(PlatformSocket, KeepaliveIsOnWithItsTimings) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // The arguments are the idle time, the interval between probes and the number of probes, as
    // the option checks below show.
    ASSERT_TRUE(socket_keepalive(pair.server.get(), 10, 2, 3));
    ASSERT_TRUE(socket_no_delay(pair.server.get()));
#ifdef __linux__
    const int fd = pair.server.get();
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
    EXPECT_EQ(value, 10);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length), 0);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &length), 0);
    EXPECT_EQ(value, 3);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 1);
    unsigned timeout = 0;
    // The length is both input and output of getsockopt, so it is set again for the new variable.
    length = sizeof timeout;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length), 0);
#ifdef CRATECLASHERS_PORTABLE_POLLER
    EXPECT_EQ(timeout, 0U);  // POSIX keeps no such bound
#else
    // The bound is the time keepalive takes to give up: 10 + 2 * 3 = 16 seconds, in milliseconds.
    EXPECT_EQ(timeout, 16000U);
#endif
#elif defined(_WIN32)
    BOOL on = FALSE;
    int length = sizeof on;
    ASSERT_EQ(getsockopt(pair.server.get(), SOL_SOCKET, SO_KEEPALIVE,
                         reinterpret_cast<char *>(&on), &length),
              0);
    EXPECT_TRUE(on);
    DWORD no_delay = 0;
    length = sizeof no_delay;
    ASSERT_EQ(getsockopt(pair.server.get(), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<char *>(&no_delay), &length),
              0);
    EXPECT_NE(no_delay, 0U);
#endif
}

TEST(PlatformSocket, ResolveTakesDottedAddressesAndTheLocalName) {
    struct Case {
        const char *host;
        std::uint32_t address;
    };
    // Nothing here asks a name server: dotted texts and the hosts file's name.
    for (const Case &c : {Case{"127.0.0.1", kLoopback}, Case{"127.0.0.3", 0x7f000003U},
                          Case{"10.20.30.40", 0x0a141e28U}, Case{"localhost", kLoopback}}) {
        // Fresh for each case, so a result left from the one before cannot pass.
        std::uint32_t address = 0;
        const char *failure = nullptr;
        EXPECT_TRUE(ipv4_resolve(c.host, &address, &failure)) << c.host << ": " << failure;
        EXPECT_EQ(address, c.address) << c.host;
    }
}

TEST(PlatformSocket, ConnectWithABoundIsMadeOrRefusedAndTheSocketBlocksAgain) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    OwnedSocket bounded(socket_open(SocketKind::kTcp));
    ASSERT_TRUE(socket_connect(bounded.get(), pair.listening, kEventDeadlineMs));
#ifndef _WIN32
    // A connect with a bound must not leave the socket in non-blocking mode, whatever it does
    // while waiting.
    EXPECT_EQ(fcntl(bounded.get(), F_GETFL) & O_NONBLOCK, 0);
#endif
    // A port of this machine that nobody listens on: the port of a listener
    // that was closed.
    Ipv4 gone{};
    {
        // Bound only to be given a free port; the end of this scope closes it, and gone keeps the
        // number.
        OwnedSocket listener(socket_open(SocketKind::kTcp));
        ASSERT_TRUE(socket_bind(listener.get(), Ipv4{kLoopback, 0}));
        ASSERT_TRUE(socket_local_address(listener.get(), &gone));
    }
    OwnedSocket refused(socket_open(SocketKind::kTcp));
    errno = 0;
    EXPECT_FALSE(socket_connect(refused.get(), gone, kEventDeadlineMs));
    // Tells a refusal from a connect that merely ran out of time.
    EXPECT_EQ(errno, ECONNREFUSED);
    OwnedSocket datagrams(socket_open(SocketKind::kUdp));
    EXPECT_TRUE(socket_broadcast(datagrams.get()));
}

// Only the sending direction is shut, so the peer sees an end of stream while the connection still
// carries bytes the other way.
TEST(PlatformSocket, ShutdownOfTheSendingSideEndsThePeersStreamAndStillReceives) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    const std::string line = "{\"refused\": \"full\"}\n";
    ASSERT_EQ(socket_send(pair.server.get(), line.data(), line.size()),
              static_cast<long long>(line.size()));
    ASSERT_TRUE(socket_shutdown_send(pair.server.get()));
    // The peer reads the line, then the end of the stream.
    std::string got;
    char bytes[64];
    for (;;) {
        // Waiting here with a deadline and receiving without waiting makes a missing end of stream
        // fail the test instead of hanging it.
        PollEntry entry{pair.client.get(), kReadable, 0};
        ASSERT_EQ(poll_sockets(&entry, 1, kEventDeadlineMs), 1);
        const long long n = socket_receive(pair.client.get(), bytes, sizeof bytes, false);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        got.append(bytes, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, line);
    // What the peer sends still arrives.
    ASSERT_EQ(socket_send(pair.client.get(), "bye", 3), 3);
    PollEntry entry{pair.server.get(), kReadable, 0};
    ASSERT_EQ(poll_sockets(&entry, 1, kEventDeadlineMs), 1);
    EXPECT_EQ(socket_receive(pair.server.get(), bytes, sizeof bytes, false), 3);
}

TEST(PlatformSocket, AddressesAndTheirTexts) {
    char text[16];
    EXPECT_STREQ(ipv4_text(kLoopback, text), "127.0.0.1");
    EXPECT_STREQ(ipv4_text(0xffffffffU, text), "255.255.255.255");
    EXPECT_STREQ(ipv4_text(kAnyAddress, text), "0.0.0.0");
    unsigned char raw[16];
    // The filler shows any byte the conversion leaves unwritten, above all in the padding checked
    // at the end.
    memset(raw, 0xaa, sizeof raw);
    ipv4_to_sockaddr(Ipv4{0x7f000002, 7001}, raw);
    const Ipv4 back = ipv4_from_sockaddr(raw);
    EXPECT_EQ(back.address, 0x7f000002U);
    EXPECT_EQ(back.port, 7001);
    // Port and address in network byte order where sockaddr_in keeps them.
    EXPECT_EQ(raw[2], 7001 >> 8);
    EXPECT_EQ(raw[3], 7001 & 0xff);
    EXPECT_EQ(raw[4], 127);
    EXPECT_EQ(raw[7], 2);
    // The last eight bytes of a sockaddr_in are padding and must have been cleared.
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(raw[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace crateclashers::platform
