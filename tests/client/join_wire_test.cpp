// The client library's join, requests, notifications and close against a
// server of a few lines made with the platform layer alone, so that they run
// wherever the library does (Windows too): the join lines on both
// connections, the id line, a refusal's reason, the plain join after an
// error reply, and close() ending a wait for a notification.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/client/connection.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers::client {
namespace {

using namespace platform;
using std::chrono::milliseconds;

constexpr int kWaitMs = 20000;

// Listens on 127.0.0.1 ports P and P + 1.
struct Listeners {
    Socket request = kNoSocket;
    Socket notify = kNoSocket;
    int port = 0;

    bool open() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            close();
            request = socket_open(SocketKind::kTcp);
            notify = socket_open(SocketKind::kTcp);
            Ipv4 bound{};
            if (request == kNoSocket || notify == kNoSocket ||
                !socket_bind(request, Ipv4{kLoopback, 0}) || !socket_local_address(request, &bound) ||
                bound.port == 65535 ||
                !socket_bind(notify, Ipv4{kLoopback, static_cast<std::uint16_t>(bound.port + 1)}) ||
                !socket_listen(request) || !socket_listen(notify))
                continue;
            port = bound.port;
            return true;
        }
        return false;
    }
    void close() {
        for (Socket *s : {&request, &notify}) {
            if (*s != kNoSocket)
                socket_close(*s);
            *s = kNoSocket;
        }
    }
    ~Listeners() { close(); }
};

Socket accept_within(Socket listener) {
    PollEntry entry{listener, kReadable, 0};
    if (poll_sockets(&entry, 1, kWaitMs) != 1)
        return kNoSocket;
    return socket_accept(listener, nullptr);
}

// The next line of s, without its newline; empty at a close or the timeout.
std::string read_line(Socket s) {
    std::string line;
    for (;;) {
        PollEntry entry{s, kReadable, 0};
        if (poll_sockets(&entry, 1, kWaitMs) != 1)
            return "";
        char c;
        if (socket_receive(s, &c, 1, false) != 1)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

void write_text(Socket s, const std::string &text) {
    ASSERT_EQ(socket_send(s, text.data(), text.size()), static_cast<long long>(text.size()));
}

// One joining client as the server sees it.
struct Joined {
    Socket request = kNoSocket;
    Socket notify = kNoSocket;
    std::string request_line;  // the first line of each connection
    std::string notify_line;
    ~Joined() {
        for (Socket s : {request, notify}) {
            if (s != kNoSocket)
                socket_close(s);
        }
    }
};

void accept_join(Listeners &listeners, Joined &joined) {
    joined.request = accept_within(listeners.request);
    ASSERT_NE(joined.request, kNoSocket);
    joined.request_line = read_line(joined.request);
    joined.notify = accept_within(listeners.notify);
    ASSERT_NE(joined.notify, kNoSocket);
}

TEST(ClientJoinWire, TokenJoinGivesTheIdThenRequestsAndNotificationsFlow) {
    Listeners listeners;
    ASSERT_TRUE(listeners.open());
    std::thread server([&] {
        Joined joined;
        ASSERT_NO_FATAL_FAILURE(accept_join(listeners, joined));
        joined.notify_line = read_line(joined.notify);
        // The same token on both halves, the name on the request half only.
        const std::string token = joined.notify_line.substr(kJoinPrefixLength);
        EXPECT_EQ(joined.notify_line.rfind(kJoinPrefix, 0), 0u);
        EXPECT_TRUE(join_token_valid(token)) << token;
        EXPECT_EQ(joined.request_line, joined.notify_line + " Ada");
        write_text(joined.request, "{\"id\": 7}\n");
        EXPECT_EQ(read_line(joined.request), "GET ping");
        write_text(joined.request, "{\"etat\": \"ok\"}\n");
        write_text(joined.notify, "POST say\n{\"id\": 7, \"text\": \"hi\"}\n");
        // The client closes first.
        EXPECT_EQ(read_line(joined.request), "");
    });
    Connection connection;
    ConnectOptions options;
    options.player_name = "Ada";
    ASSERT_FALSE(connection.open("127.0.0.1", listeners.port, options));
    EXPECT_EQ(connection.id(), 7);
    Reply reply;
    ASSERT_FALSE(connection.get("ping", reply));
    EXPECT_EQ(reply.text, "{\"etat\": \"ok\"}");
    Notification note;
    ASSERT_FALSE(connection.next_notification(note, milliseconds(kWaitMs)));
    EXPECT_EQ(note.method + " " + note.resource + " " + note.text,
              "POST say {\"id\": 7, \"text\": \"hi\"}");
    connection.close();
    server.join();
}

TEST(ClientJoinWire, RefusalIsTheErrorAndAnErrorReplyMeansAPlainJoin) {
    Listeners listeners;
    ASSERT_TRUE(listeners.open());
    std::vector<std::string> first_lines;
    std::thread server([&] {
        // A refusal, then a server that knows no join line (its error
        // reply), then the plain join that follows it.
        for (int join = 0; join < 3; ++join) {
            Joined joined;
            ASSERT_NO_FATAL_FAILURE(accept_join(listeners, joined));
            first_lines.push_back(joined.request_line);
            if (join == 0)
                write_text(joined.request, "{\"refused\": \"match in progress\"}\n");
            else if (join == 1)
                write_text(joined.request, kErrorReply);
            else
                write_text(joined.request, "{\"etat\": \"ok\"}\n");
            read_line(joined.request);  // until the client closes
        }
    });
    Connection refused;
    const Error error = refused.open("127.0.0.1", listeners.port);
    EXPECT_EQ(error.kind, ErrorKind::kJoinRefused);
    EXPECT_EQ(error.message, "match in progress");
    EXPECT_FALSE(refused.is_open());

    Connection plain;
    ASSERT_FALSE(plain.open("127.0.0.1", listeners.port));
    EXPECT_EQ(plain.id(), -1);
    Reply reply;
    ASSERT_FALSE(plain.get("ping", reply));
    EXPECT_EQ(reply.text, "{\"etat\": \"ok\"}");
    plain.close();
    server.join();
    ASSERT_EQ(first_lines.size(), 3u);
    EXPECT_EQ(first_lines[0].rfind(kJoinPrefix, 0), 0u);
    EXPECT_EQ(first_lines[1].rfind(kJoinPrefix, 0), 0u);
    EXPECT_EQ(first_lines[2], "GET ping");
}

TEST(ClientJoinWire, CloseEndsAWaitForANotificationOnAnotherThread) {
    Listeners listeners;
    ASSERT_TRUE(listeners.open());
    Joined joined;
    std::thread server([&] {
        ASSERT_NO_FATAL_FAILURE(accept_join(listeners, joined));
        write_text(joined.request, "{\"id\": 0}\n");
    });
    Connection connection;
    ASSERT_FALSE(connection.open("127.0.0.1", listeners.port));
    server.join();
    Error waited;
    std::thread waiting([&] {
        Notification note;
        waited = connection.next_notification(note, milliseconds(-1));
    });
    // Blocked, or about to block: close() ends it either way, while the
    // server keeps both connections open.
    connection.close();
    waiting.join();
    EXPECT_EQ(waited.kind, ErrorKind::kClosed) << waited.message;
}

}  // namespace
}  // namespace crateclashers::client
