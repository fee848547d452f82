// Request parsing, dispatch, replies and notifications, driven through a real
// server on 127.0.0.1 by in-test game clients. Each test starts and stops its
// own server, so the registry starts empty and ids start at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::failure_lines;
using testing::GameClient;
using testing::kBadRequest;
using testing::OutputCapture;

constexpr const char *kWaiting = "Attente client\n";

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::register_test_handlers();
        port = server.start_tcp();
        ASSERT_GT(port, 0);
    }

    // A client connected and waiting in its thread (its first line written).
    std::unique_ptr<GameClient> connect(OutputCapture &out) {
        auto client = std::make_unique<GameClient>();
        EXPECT_GE(client->connect(port), 0);
        ++waits;
        EXPECT_TRUE(out.wait_count(kWaiting, waits));
        return client;
    }

    testing::RunningServer server;
    int port = -1;
    size_t waits = 0;
};

std::string expand(std::string text, int id) {
    const std::string marker = "{id}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), std::to_string(id));
    return text;
}

struct RequestCase {
    const char *name;
    std::string request;
    std::vector<std::string> replies;  // "{id}" stands for the client's id
    std::string lines;                 // written while the request is served
    int requests = 1;                  // requests that the bytes hold
};

std::vector<RequestCase> request_cases() {
    const std::string status = "{\"handler\": \"status\", \"id\": {id}, \"params\": 0}\n";
    const auto fails = [](int line, const char *message) {
        // The client thread counts the failure after the dispatch's own lines.
        return failure_lines(-1, line, message) +
               "Erreur dans le fichier crateclashers_server ligne 65, Erreur lors de la "
               "reception d'une requete du client\n";
    };
    // A POST of exactly 2048 bytes, followed by a second request in the same write.
    const std::string head = "POST echo\n{\"key\": \"";
    const size_t value_length = 2048 - head.size() - 2;
    const std::string full = head + std::string(value_length, 'v') + "\"}";

    std::vector<RequestCase> cases = {
        {"get", "GET status", {status}, ""},
        // What follows the newline of a GET is the next request.
        {"get_newline_then_next_request",
         "GET status\n{\"key\": 1}",
         {status, kBadRequest},
         kWaiting + fails(229, "Methode incorrect"),
         2},
        {"get_text_ends_at_nul", std::string("GET status\0\nxx", 14), {status}, ""},
        {"post_params",
         "POST test\n{\"key\": \"value\"}",
         {"{\"handler\": \"test\", \"id\": {id}, \"key\": \"value\", \"count\": 1}\n"},
         ""},
        {"post_newline_last_byte",
         "POST test\n",
         {"{\"handler\": \"test\", \"id\": {id}, \"key\": \"\", \"count\": 0}\n"},
         ""},
        {"only_byte_zero_names_method",
         "Pxxxxtest\n{}",
         {"{\"handler\": \"test\", \"id\": {id}, \"key\": \"\", \"count\": 0}\n"},
         ""},
        {"post_without_newline",
         "POST test",
         {kBadRequest},
         fails(249, "Absence de parametre en POST")},
        {"single_g", "G", {kBadRequest}, fails(239, "Aucune ressource demandée")},
        {"get_and_space_only", "GET ", {kBadRequest}, fails(239, "Aucune ressource demandée")},
        {"post_newline_at_resource",
         "POST \n{}",
         {kBadRequest},
         fails(239, "Aucune ressource demandée")},
        {"nul_before_resource",
         std::string("GET\0status\n", 11),
         {kBadRequest},
         fails(239, "Aucune ressource demandée")},
        {"lower_case", "get status", {kBadRequest}, fails(229, "Methode incorrect")},
        {"two_spaces",
         "GET  status",
         {kBadRequest},
         fails(265, "Impossible d'executer le callback")},
        {"carriage_return",
         "GET status\r\n",
         {kBadRequest},
         fails(265, "Impossible d'executer le callback")},
        {"no_handler",
         "GET nothing",
         {kBadRequest},
         fails(265, "Impossible d'executer le callback")},
        {"get_only_resource_by_post",
         "POST status\n{}",
         {kBadRequest},
         fails(265, "Impossible d'executer le callback")},
        {"lower_case_method_registered_nothing",
         "POST lower\n{}",
         {kBadRequest},
         fails(265, "Impossible d'executer le callback")},
        {"handler_gives_minus_one",
         "GET fail",
         {testing::fail_reply(), kBadRequest},
         fails(265, "Impossible d'executer le callback")},
        {"params_not_json",
         "POST test\n{\"a\": null}",
         {kBadRequest},
         fails(256, "Impossible de parser le JSON")},
        {"request_of_2048_bytes",
         full + "GET status",
         {testing::echo_reply(value_length), status},
         kWaiting,
         2},
    };
    // A reply is made after the bytes its request connection holds, in the
    // rest of the 2048 the stream has room for, or else on the heap. A lone
    // POST of 21 + k bytes leaves 2027 - k; its reply takes 51 + k bytes and
    // the id's digits with its newline: k of 984 to 992 gives, for ids of one
    // to three digits, the longest replies made in that room and the
    // shortest made on the heap, all whole. The same with the 11 bytes of a
    // second request held behind it: k of 977 to 985 (the 2048-byte POST
    // above leaves no room).
    struct RoomBound {
        const char *name;
        size_t first_key;
        const char *behind;  // a request held behind the POST
    };
    for (const RoomBound &bound : {RoomBound{"reply_near_the_bound_of_the_room", 984, ""},
                                   RoomBound{"reply_near_the_room_left_by_a_request_behind", 977,
                                             "GET status\n"}}) {
        const bool second = *bound.behind != '\0';
        for (size_t length = bound.first_key; length < bound.first_key + 9; ++length) {
            const std::string key(length, 'k');
            std::vector<std::string> replies = {
                "{\"handler\": \"test\", \"id\": {id}, \"key\": \"" + key + "\", \"count\": 1}\n"};
            if (second)
                replies.push_back(status);
            cases.push_back({bound.name, "POST test\n{\"key\": \"" + key + "\"}" + bound.behind,
                             replies, second ? kWaiting : "", second ? 2 : 1});
        }
    }
    return cases;
}

// What one case produced, compared once the capture is over so that failure
// messages don't land in the captured output.
struct Outcome {
    std::vector<std::string> replies;
    std::string lines;
    std::string extra_request;
    std::string extra_notify;
    int id;
};

TEST_F(DispatchTest, RequestTable) {
    const std::vector<RequestCase> cases = request_cases();
    std::vector<std::unique_ptr<GameClient>> clients;  // kept open: each case its own client
    std::vector<Outcome> outcomes;
    {
        OutputCapture out;
        for (const RequestCase &c : cases) {
            clients.push_back(connect(out));
            GameClient &client = *clients.back();
            const size_t mark = out.text().size();
            Outcome outcome;
            outcome.id = client.id();
            client.send(c.request);
            for (size_t i = 0; i < c.replies.size(); ++i)
                outcome.replies.push_back(client.read_line(GameClient::kRequest));
            waits += static_cast<size_t>(c.requests);
            out.wait_count(kWaiting, waits);
            outcome.lines = out.text().substr(mark);
            outcome.extra_request = client.drain(GameClient::kRequest, 20);
            outcome.extra_notify = client.drain(GameClient::kNotify, 0);
            outcomes.push_back(outcome);
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const RequestCase &c = cases[i];
        const Outcome &o = outcomes[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (const std::string &reply : c.replies)
            expected.push_back(expand(reply, o.id));
        EXPECT_EQ(o.replies, expected);
        std::string lines = c.lines;
        const std::string anonymous = "Erreur client -1 :";
        if (size_t at = lines.find(anonymous); at != std::string::npos)
            lines.replace(at, anonymous.size(), "Erreur client " + std::to_string(o.id) + " :");
        EXPECT_EQ(o.lines, lines + kWaiting);
        EXPECT_EQ(o.extra_request, "");
        EXPECT_EQ(o.extra_notify, "");
    }
}

TEST_F(DispatchTest, ErrorReplyWithIndexZero) {
    std::string reply, lines;
    {
        OutputCapture out;
        auto client = connect(out);
        const size_t mark = out.text().size();
        send_err_client(client->id(), 0);
        reply = client->read_line(GameClient::kRequest);
        out.wait_count("Erreur envoyée\n", 1);
        lines = out.text().substr(mark);
        client->close();
    }
    EXPECT_EQ(reply, "{\"statut\": \"520\", \"message\": \"Unknown error\"}\n");
    EXPECT_EQ(lines, "Erreur client 0 : 0\nEnvoi erreur client\nErreur envoyée\n");
}

TEST_F(DispatchTest, SendToUnknownOrRemovedClientSendsNothing) {
    GameClient client;
    const int cid = client.connect(port);
    ASSERT_EQ(cid, 0);
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "n", 1);
    std::string lines;
    int unknown, negative, removed;
    {
        OutputCapture out;
        remove_client(cid);
        // Its thread ends without a word: the server closed the connections.
        EXPECT_TRUE(client.wait_closed(GameClient::kRequest));
        // Its thread's last progress line, still queued, goes before the mark.
        progress_flush();
        const size_t mark = out.text().size();
        unknown = send_client(1, &reply);
        negative = send_client(-1, &reply);
        removed = send_client(cid, &reply);
        lines = out.finish().substr(mark);
    }
    clean_json_encoder(&reply);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(negative, 0);
    EXPECT_EQ(removed, 0);
    const std::string line =
        "Erreur dans le fichier crateclashers_server ligne 283, Le client n'existe pas\n";
    EXPECT_EQ(lines, line + line + line);
    // The removal closed both connections and nothing was sent before.
    EXPECT_TRUE(client.wait_closed(GameClient::kNotify));
}

TEST_F(DispatchTest, NotificationGoesOnNotifyConnectionOnly) {
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    JsonEncoder object;
    ini_encoder(&object);
    add_string(&object, "etat", "ok");
    add_integer(&object, "value", 42);
    EXPECT_EQ(notify_client(get_client(0), "POST", "test", &object), 1);
    clean_json_encoder(&object);
    EXPECT_EQ(client.read_line(GameClient::kNotify), "POST test\n");
    EXPECT_EQ(client.read_line(GameClient::kNotify), "{\"etat\": \"ok\", \"value\": 42}\n");
    EXPECT_EQ(client.drain(GameClient::kRequest, 50), "");
}

// A newline in the method or the resource would end the head line early and
// shift every later notification by a line: such a notification goes to
// nobody, and the connection's framing stays whole.
TEST_F(DispatchTest, NotificationWithANewlineInItsHeadLineIsRefused) {
    const std::pair<const char *, const char *> heads[] = {
        {"PO\nST", "test"}, {"POST", "te\nst"}, {"POST", "test\n"}, {"\n", "\n"}};
    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "n", 1);
    std::vector<int> results;
    std::string lines;
    std::unique_ptr<GameClient> connected;
    {
        OutputCapture out;
        // Its thread's waiting line is written before the mark.
        connected = connect(out);
        const size_t mark = out.text().size();
        for (const auto &[method, resource] : heads) {
            results.push_back(notify_client(get_client(0), method, resource, &object));
            results.push_back(notify_all(method, resource, &object));
        }
        results.push_back(notify_client(get_client(0), "POST", "after", &object));
        lines = out.finish().substr(mark);
    }
    GameClient &client = *connected;
    ASSERT_EQ(client.id(), 0);
    clean_json_encoder(&object);
    std::vector<int> expected(2 * std::size(heads), 0);
    expected.push_back(1);
    EXPECT_EQ(results, expected);
    const std::string line =
        "Erreur dans le fichier crateclashers_server ligne 315, Impossible de notifier le client\n";
    std::string refused;
    for (size_t i = 0; i < 2 * std::size(heads); ++i)
        refused += line;
    EXPECT_EQ(lines, refused);
    EXPECT_EQ(client.read_line(GameClient::kNotify), "POST after\n");
    EXPECT_EQ(client.read_line(GameClient::kNotify), "{\"n\": 1}\n");
    EXPECT_EQ(client.drain(GameClient::kNotify, 20), "");
    EXPECT_NE(get_client(0), nullptr);
}

TEST_F(DispatchTest, NotifyAllWithNobodyRegisteredSucceeds) {
    JsonEncoder object;
    ini_encoder(&object);
    EXPECT_EQ(notify_all("POST", "test", &object), 1);
}

TEST_F(DispatchTest, NotifyAllSkipsRemovedAndGoesOnPastDeadClient) {
    GameClient clients[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(clients[i].connect(port), i);
    remove_client(0);
    // Client 2 is still registered, but its notification peer is gone.
    clients[2].close_channel(GameClient::kNotify, true);

    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "round", 7);
    std::string lines;
    int result;
    {
        OutputCapture out;
        result = notify_all("POST", "tick", &object);
        lines = out.finish();
    }
    clean_json_encoder(&object);
    EXPECT_EQ(result, 0);
    EXPECT_NE(lines.find("ligne 315, Impossible de notifier le client\n"), std::string::npos)
        << lines;
    for (int i : {1, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clients[i].read_line(GameClient::kNotify), "POST tick\n");
        EXPECT_EQ(clients[i].read_line(GameClient::kNotify), "{\"round\": 7}\n");
    }
    EXPECT_TRUE(clients[0].wait_closed(GameClient::kNotify));
}

// Broadcasts to many clients are split between the caller and the fan-out
// threads. A failure in any part reaches the result, and every live client
// gets every message whole, each broadcaster's in its order, also while two
// threads broadcast at once (one of them then sends alone).
TEST_F(DispatchTest, SplitBroadcastsReachEveryClientWholeAndInOrder) {
    constexpr int kClients = 40;
    constexpr int kDead[] = {3, 20, 37};  // in different chunks of the split
    constexpr int kPerThread = 50;
    std::vector<std::unique_ptr<GameClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(clients.back()->connect(port), i);
    }
    for (int i : kDead)
        clients[i]->close_channel(GameClient::kNotify, true);

    const auto broadcast = [](int from, int n) {
        JsonEncoder object;
        ini_encoder(&object);
        add_integer(&object, "from", from);
        add_integer(&object, "n", n);
        const int result = notify_all("POST", "tick", &object);
        clean_json_encoder(&object);
        return result;
    };
    const std::string failed = "ligne 315, Impossible de notifier le client\n";
    std::string lines;
    size_t failures;
    int first;
    {
        OutputCapture out;
        first = broadcast(0, -1);
        failures = out.count(failed);
        lines = out.finish();
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(failures, std::size(kDead)) << lines;
    for (int i : kDead)
        EXPECT_EQ(get_client(i), nullptr) << i;

    int results[2] = {-1, -1};
    {
        std::thread threads[2];
        for (int from = 0; from < 2; ++from)
            threads[from] = std::thread([&, from] {
                int all = 1;
                for (int n = 0; n < kPerThread; ++n)
                    all &= broadcast(from, n);
                results[from] = all;
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);

    for (int i = 0; i < kClients; ++i) {
        if (std::find(std::begin(kDead), std::end(kDead), i) != std::end(kDead))
            continue;
        SCOPED_TRACE(i);
        GameClient &client = *clients[i];
        ASSERT_EQ(client.read_line(GameClient::kNotify), "POST tick\n");
        ASSERT_EQ(client.read_line(GameClient::kNotify), "{\"from\": 0, \"n\": -1}\n");
        int next[2] = {0, 0};
        for (int k = 0; k < 2 * kPerThread; ++k) {
            ASSERT_EQ(client.read_line(GameClient::kNotify), "POST tick\n");
            const std::string body = client.read_line(GameClient::kNotify);
            int from = -1, n = -1;
            char end = 0;
            ASSERT_EQ(sscanf(body.c_str(), "{\"from\": %d, \"n\": %d}%c", &from, &n, &end), 3)
                << body;
            ASSERT_EQ(end, '\n');
            ASSERT_TRUE(from == 0 || from == 1) << body;
            ASSERT_EQ(n, next[from]++) << body;
        }
    }
}

// A removed client's descriptors are closed; the numbers go to the next
// socket opened. A Client pointer kept from before must not reach it.
TEST_F(DispatchTest, RemovedClientNeverReachesReusedDescriptor) {
    GameClient client;
    ASSERT_EQ(client.connect(port), 0);
    Client *kept = get_client(0);
    ASSERT_NE(kept, nullptr);
    const int request_fd = kept->request_server->socket_client;
    const int notify_fd = kept->notify_server->socket_client;
    remove_client(0);
    EXPECT_TRUE(client.wait_closed(GameClient::kRequest));

    int pair[2];
    ASSERT_TRUE(testing::net::socket_pair(pair));
    const bool reused = (pair[0] == request_fd || pair[0] == notify_fd) &&
                        (pair[1] == request_fd || pair[1] == notify_fd);
    JsonEncoder object;
    ini_encoder(&object);
    add_integer(&object, "secret", 1);
    std::string lines;
    int notified, sent;
    {
        OutputCapture out;
        notified = notify_client(kept, "POST", "test", &object);
        sent = send_client(0, &object);
        lines = out.finish();
    }
    // The removed client's thread may still write its last progress line
    // while the capture runs; only the lines of the two sends count here.
    for (size_t at; (at = lines.find(kWaiting)) != std::string::npos;)
        lines.erase(at, strlen(kWaiting));
    clean_json_encoder(&object);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(lines,
              "Erreur dans le fichier crateclashers_server ligne 315, Impossible de notifier le "
              "client\n"
              "Erreur dans le fichier crateclashers_server ligne 283, Le client n'existe pas\n");
    char byte;
    EXPECT_EQ(testing::net::receive_nowait(pair[0], &byte, 1), -1);
    EXPECT_EQ(testing::net::receive_nowait(pair[1], &byte, 1), -1);
    testing::net::close_socket(pair[0]);
    testing::net::close_socket(pair[1]);
    if (!reused)
        GTEST_SKIP() << "the system did not hand the closed numbers out again";
}

}  // namespace
}  // namespace crateclashers
