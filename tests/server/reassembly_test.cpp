// Requests whose bytes arrive in pieces, driven through a real server on
// 127.0.0.1: each is served exactly once it is whole, and the next reply is
// the next request's own. A piece that leaves a request incomplete is
// followed by the next one only once the server has taken it and waits for
// more, so every split really reaches the server as a reception of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/server/request_stream.hpp"
#include "support/deadline.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;
using testing::kBadRequest;

// One write, and what follows it before the next write.
struct Piece {
    std::string bytes;
    std::vector<std::string> replies;  // read after the write, in order
    bool incomplete = false;           // the server is left waiting for more bytes
    int pause_ms = 0;                  // before the write
};

struct PiecesCase {
    const char *name;
    std::vector<Piece> pieces;
};

std::vector<Piece> split(const std::string &bytes, size_t at, std::vector<std::string> replies) {
    return {{bytes.substr(0, at), {}, true}, {bytes.substr(at), std::move(replies)}};
}

// The request one byte a write, its last byte bringing the reply, then the
// bytes of after one a write too.
std::vector<Piece> byte_by_byte(const std::string &request, const std::string &reply,
                                const std::string &after = "") {
    std::vector<Piece> pieces;
    for (size_t i = 0; i + 1 < request.size(); ++i)
        pieces.push_back({request.substr(i, 1), {}, true});
    pieces.push_back({request.substr(request.size() - 1), {reply}});
    for (const char c : after)
        pieces.push_back({std::string(1, c), {}});
    return pieces;
}

std::vector<PiecesCase> pieces_cases() {
    const std::string status = testing::status_reply(0, false);  // id fixed below
    const std::string say_text(1480, 's');
    const std::string say = "POST echo\n{\"key\": \"" + say_text + "\"}\n";
    const std::string tag(1600, 't');
    const std::string tags =
        "POST mirror\n{\"text\": \"hi\", \"tags\": [\"" + tag + "\", \"last\"]}\n";
    const std::string tags_reply =
        "{\"text\": \"hi\", \"tags\": \"[\"" + tag + "\", \"last\"]\"}\n";
    // Of 1449 bytes with its final newline: the first 1448 end at the brace.
    const std::string at_brace_text(1449 - 22, 'b');
    const std::string at_brace = "POST echo\n{\"key\": \"" + at_brace_text + "\"}\n";
    // Still open at the request limit: read as it stands, as one reception of
    // 2048 bytes is.
    const std::string open_object = "POST test\n{\"key\": \"" + std::string(2048, 'o');
    return {
        {"say_in_two_segments", split(say, 1000, {testing::echo_reply(say_text.size())})},
        {"array_split_inside_it", split(tags, 1000, {tags_reply})},
        {"post_one_byte_at_a_time", byte_by_byte("POST test\n{\"key\": \"value\", \"n\": 1}",
                                                 testing::test_reply(-1, "value", 2), "\n")},
        {"method_word_split",
         {{"G", {}, true},
          {"E", {}, true},
          {"T status\n", {status}},
          {"PO", {}, true},
          {"S", {}, true},
          {"T test\n{}\n", {testing::test_reply(-1, "", 0)}}}},
        {"request_line_then_parameters",
         {{"POST test", {}, true},
          {"\n", {}, true},
          {"{\"key\": \"k\"}\n", {testing::test_reply(-1, "k", 1)}}}},
        {"final_newline_alone_after_a_pause",
         {{"POST test\n{\"key\": \"v\"}", {testing::test_reply(-1, "v", 1)}},
          {"\n", {}, false, 1200}}},
        {"segment_ends_at_the_closing_brace",
         {{at_brace.substr(0, 1448), {testing::echo_reply(at_brace_text.size())}},
          {"\nGET status", {status}}}},
        {"next_request_in_the_same_write",
         {{"GET status\nPOST test\n{\"key\": \"a\"}\nPOST test\n{\"key\": \"b\"}GET status\n",
           {status, testing::test_reply(-1, "a", 1), testing::test_reply(-1, "b", 1), status}}}},
        {"next_request_begun_in_the_same_write",
         {{"GET status\nPOST test\n{\"ke", {status}, true},
          {"y\": \"c\"}\n", {testing::test_reply(-1, "c", 1)}}}},
        {"request_limit_ends_an_open_object",
         {{open_object.substr(0, 1000), {}, true},
          {open_object.substr(1000, 1048), {kBadRequest}},
          {open_object.substr(2048) + "\"}\n", {kBadRequest}}}},
    };
}

// The reply lines with this client's id.
std::string with_id(std::string line, int id) {
    for (const char *marker : {"\"id\": 0,", "\"id\": -1,"}) {
        const size_t at = line.find(marker);
        if (at != std::string::npos)
            line.replace(at, strlen(marker), "\"id\": " + std::to_string(id) + ",");
    }
    return line;
}

// Waits until the server has taken what was written and waits for more.
bool server_waits_beyond(uint64_t waits) {
    return testing::within_deadline([waits] { return reassembly_counts().waits > waits; });
}

// What one case produced, compared once the capture is over so that failure
// messages don't land in the captured output.
struct Outcome {
    std::vector<std::string> replies;
    std::vector<std::string> expected;
    std::string problems;  // waits that never came, writes that failed
    std::string extra;     // bytes after the last reply
    bool split = false;
    bool reassembled = false;
};

Outcome play(const PiecesCase &c, int port) {
    Outcome o;
    GameClient client;
    const int id = client.connect(port);
    if (id < 0) {
        o.problems = "no connection";
        return o;
    }
    const uint64_t reassembled = reassembly_counts().reassembled;
    for (const Piece &piece : c.pieces) {
        if (piece.pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.pause_ms));
        const uint64_t waits = reassembly_counts().waits;
        if (!client.send(piece.bytes))
            o.problems += "a write failed; ";
        for (const std::string &reply : piece.replies) {
            o.expected.push_back(with_id(reply, id));
            o.replies.push_back(client.read_line(GameClient::kRequest));
        }
        if (piece.incomplete) {
            if (!server_waits_beyond(waits))
                o.problems +=
                    "the server never waited after \"" + piece.bytes.substr(0, 20) + "\"; ";
            o.split = true;
        }
    }
    // Nothing of the pieces is read as a request of its own: the next reply
    // is the next request's.
    client.send("GET status\n");
    o.expected.push_back(testing::status_reply(id, false));
    o.replies.push_back(client.read_line(GameClient::kRequest));
    o.extra = client.drain(GameClient::kRequest, 20) + client.drain(GameClient::kNotify, 0);
    o.reassembled = reassembly_counts().reassembled > reassembled;
    return o;
}

TEST(Reassembly, RequestsWrittenInPiecesAreServedWhole) {
    testing::register_test_handlers();
    testing::RunningServer server;
    const int port = server.start_tcp();
    ASSERT_GT(port, 0);
    const std::vector<PiecesCase> cases = pieces_cases();
    std::vector<Outcome> outcomes;
    {
        testing::OutputCapture out;  // the failures' lines stay out of the test's output
        for (const PiecesCase &c : cases)
            outcomes.push_back(play(c, port));
        EXPECT_EQ(server.stop(), 1);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Outcome &o = outcomes[i];
        EXPECT_EQ(o.problems, "");
        EXPECT_EQ(o.replies, o.expected);
        EXPECT_EQ(o.extra, "");
        EXPECT_EQ(o.reassembled, o.split);
    }
}

}  // namespace
}  // namespace crateclashers
