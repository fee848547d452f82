// examples/server, the README's first server: shown in the README as it is,
// and serving what its comments say, up to its stop from a handler.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

std::filesystem::path source_root() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string example_program() {
    return (std::filesystem::path(testing::host_program()).parent_path().parent_path() /
            "examples/server/example_server")
        .string();
}

TEST(ExampleServerTest, ReadmeOpensItsServerSectionWithTheExampleVerbatim) {
    const std::string readme = read_file((source_root() / "README.md").string());
    const std::string example = read_file((source_root() / "examples/server/main.cpp").string());
    ASSERT_FALSE(example.empty());
    const size_t section = readme.find("## Writing your own server");
    ASSERT_NE(section, std::string::npos);
    const size_t open = readme.find("```cpp\n", section);
    ASSERT_NE(open, std::string::npos);
    // The first code of the section, before the C-style interface's.
    EXPECT_LT(open, readme.find("### The C-style interface", section));
    const size_t start = open + 7;
    const size_t close = readme.find("```\n", start);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(readme.substr(start, close - start), example);
}

TEST(ExampleServerTest, ServesItsResourcesAndStopsOnQuit) {
    ASSERT_TRUE(std::filesystem::exists(example_program()))
        << example_program() << " is built with CRATECLASHERS_EXAMPLES=ON";
    testing::TempDir files;
    const auto out = [&] { return read_file(files.path() + "/out"); };
    std::unique_ptr<testing::Process> example;
    int port = 0;
    bool started = false;
    // A port probed free may be taken before the example binds it.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = testing::free_tcp_port_pair();
        const int discovery = testing::free_udp_port();
        example = std::make_unique<testing::Process>(
            example_program(),
            std::vector<std::string>{std::to_string(port), std::to_string(discovery)}, files.path(),
            files.path() + "/out", files.path() + "/err");
        for (int wait = 0; wait < 1500 && !started; ++wait) {
            started = out().find('\n') != std::string::npos;
            if (!started && example->wait(milliseconds(10)) != -2)
                break;
        }
    }
    ASSERT_TRUE(started) << read_file(files.path() + "/err");

    Connection first, second;
    ASSERT_FALSE(first.open("127.0.0.1", port, {.local_address = "127.0.0.2"}));
    Reply reply;
    ASSERT_FALSE(first.get("ping", reply));
    EXPECT_EQ(reply.text, R"({"etat": "ok"})");
    ASSERT_FALSE(second.open("127.0.0.1", port, {.local_address = "127.0.0.3"}));
    ASSERT_FALSE(second.get("ping", reply));
    Notification note;
    ASSERT_FALSE(first.next_notification(note, milliseconds(20000)));
    EXPECT_EQ(note.resource, "joined");
    EXPECT_EQ(note.text, R"({"id": 1})");

    ASSERT_FALSE(first.post_text("add", R"({"n": 3000000000})", reply));
    EXPECT_EQ(reply.text, R"({"yours": 3000000000, "game": 3000000000})");
    ASSERT_FALSE(second.post_text("add", R"({"n": -1})", reply));
    EXPECT_EQ(reply.text, R"({"yours": -1, "game": 2999999999})");
    for (const char *bad : {"{}", R"({"n": 1.5})", R"({"nn": 1})", R"({"n": "1"})"}) {
        EXPECT_EQ(second.post_text("add", bad, reply).kind, ErrorKind::kErrorReply) << bad;
        EXPECT_EQ(reply.text, R"({"statut": "422", "message": "n is missing or no integer"})");
    }
    ASSERT_FALSE(second.post_text("quit", "{}", reply));
    EXPECT_EQ(reply.text, "{}");
    for (Connection *player : {&first, &second}) {
        ASSERT_FALSE(player->next_notification(note, milliseconds(20000)));
        EXPECT_EQ(note.resource, "bye");
        EXPECT_EQ(note.text, R"({"by": 1})");
    }
    EXPECT_EQ(example->wait(milliseconds(20000)), 0) << read_file(files.path() + "/err");
    EXPECT_NE(out().find("\nstopped\n"), std::string::npos) << out();
}

}  // namespace
}  // namespace crateclashers
