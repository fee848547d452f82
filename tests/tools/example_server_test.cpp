// examples/server, the README's first server: shown in the README as it is,
// and serving what its comments say, up to its stop from a handler or by its
// user (Ctrl-C; on Windows the console's event).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "crateclashers/client/connection.hpp"
#include "support/capture.hpp"
#include "support/net_peer.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

using client::Connection;
using client::ErrorKind;
using client::Notification;
using client::Reply;
using std::chrono::milliseconds;
using testing::read_file;

std::string example_program() {
    return testing::example_program("server", "example_server");
}

TEST(ExampleServerTest, ReadmeOpensItsServerSectionWithTheExampleVerbatim) {
    const std::string example =
        read_file((testing::source_root() / "examples/server/main.cpp").string());
    // Without this check, an empty example and an empty README excerpt would compare equal and the
    // test would pass on nothing.
    ASSERT_FALSE(example.empty());
    // The first code of the section, before the C-style interface's.
    EXPECT_EQ(testing::readme_code_after("## Writing your own server"), example);
}

TEST(ExampleServerTest, ServesItsResourcesAndStopsOnQuit) {
    ASSERT_TRUE(std::filesystem::exists(example_program()))
        << example_program() << " is built with CRATECLASHERS_EXAMPLES=ON";
    testing::TempDir files;
    // Reads the output file afresh at each call, so the check after the exit sees lines written
    // since the start.
    const auto out = [&] { return testing::example_lines(read_file(files.path() + "/out")); };
    int port = 0;
    int discovery = 0;
    const auto example = testing::start_example(example_program(), files, port, discovery);
    ASSERT_TRUE(example) << read_file(files.path() + "/err");

    Connection first, second;
    // Open and the requests give a result that is true on failure, hence ASSERT_FALSE. Each client
    // takes a loopback address of its own because the server pairs a client's two connections by
    // address.
    ASSERT_FALSE(first.open("127.0.0.1", port, {.local_address = "127.0.0.2"}));
    Reply reply;
    // The reply shows that first is registered before second connects. This order fixes the ids
    // the test relies on: 0 for first, 1 for second.
    ASSERT_FALSE(first.get("ping", reply));
    EXPECT_EQ(reply.text, R"({"etat": "ok"})");
    ASSERT_FALSE(second.open("127.0.0.1", port, {.local_address = "127.0.0.3"}));
    ASSERT_FALSE(second.get("ping", reply));
    Notification note;
    ASSERT_FALSE(first.next_notification(note, milliseconds(20000)));
    EXPECT_EQ(note.resource, "joined");
    EXPECT_EQ(note.text, R"({"id": 1})");

    // 3000000000 is above 2147483647, so a sum kept in 32 signed bits would fail here. The total
    // is shared by the players: second's -1 then gives 3000000000 - 1 = 2999999999.
    ASSERT_FALSE(first.post_text("add", R"({"n": 3000000000})", reply));
    EXPECT_EQ(reply.text, R"({"yours": 3000000000, "game": 3000000000})");
    ASSERT_FALSE(second.post_text("add", R"({"n": -1})", reply));
    EXPECT_EQ(reply.text, R"({"yours": -1, "game": 2999999999})");
    // No member, a fraction, a misspelt name and a string. These are four refusals in a row, yet
    // second must still be served, as its quit below shows.
    for (const char *bad : {"{}", R"({"n": 1.5})", R"({"nn": 1})", R"({"n": "1"})"}) {
        EXPECT_EQ(second.post_text("add", bad, reply).kind, ErrorKind::kErrorReply) << bad;
        EXPECT_EQ(reply.text, R"({"statut": "422", "message": "n is missing or no integer"})");
    }
    ASSERT_FALSE(second.post_text("quit", "{}", reply));
    EXPECT_EQ(reply.text, "{}");
    // Both players are told, the one who quit included, and "by" holds second's id. For second
    // this is the first notification it reads, so its own join must not have been announced to it.
    for (Connection *player : {&first, &second}) {
        ASSERT_FALSE(player->next_notification(note, milliseconds(20000)));
        EXPECT_EQ(note.resource, "bye");
        EXPECT_EQ(note.text, R"({"by": 1})");
    }
    EXPECT_EQ(example->wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    EXPECT_NE(out().find("\nstopped\n"), std::string::npos) << out();
}

// Ctrl-C with a player connected: the player's connections close with the
// stop and main returns 0.
TEST(ExampleServerTest, StopsOnInterrupt) {
    testing::TempDir files;
    int port = 0;
    int discovery = 0;
    const auto example = testing::start_example(example_program(), files, port, discovery);
    ASSERT_TRUE(example) << read_file(files.path() + "/err");
    Connection player;
    ASSERT_FALSE(player.open("127.0.0.1", port, {.local_address = "127.0.0.2"}));
    Reply reply;
    // Waits until the player is registered, so that the signal finds a connected client.
    ASSERT_FALSE(player.get("ping", reply));

    example->signal(SIGINT);
    EXPECT_EQ(example->wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    Notification note;
    // A notification sent at the stop would be returned here instead of kClosed: unlike quit, the
    // interrupt says no "bye".
    EXPECT_EQ(player.next_notification(note, milliseconds(20000)).kind, ErrorKind::kClosed);
    const std::string out = testing::example_lines(read_file(files.path() + "/out"));
    EXPECT_TRUE(out.ends_with("\nstopped\n")) << out;
}

}  // namespace
}  // namespace crateclashers
