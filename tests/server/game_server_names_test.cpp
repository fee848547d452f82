// The object's header beside `using namespace crateclashers;` and a game's
// own names that the free functions' header declares for the whole process:
// were any of them declared by game_server.hpp, this file would not compile
// (the unqualified uses below would be ambiguous).
#include "crateclashers/server/game_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace crateclashers;

// In the global namespace, where the using directive puts the library's
// names for unqualified lookup; static, as they are this file's own.
static int id = 1;
static std::string error = "none";
static int clist = 3;
static bool end = false;

static int add(int a, int b) {
    return a + b;
}
static std::string encode(const Value &value) {
    return value.text();
}
static std::optional<Params> parse(const std::string &text) {
    return Params::parse(text);
}
static void handler(Request &request) {
    request.reply({{"id", id}});
}
static void notify(GameServer &server) {
    server.broadcast("tick", {{"clist", clist}});
}
static GameServer::Handler get = handler;
static GameServer::Handler post = handler;

TEST(GameServerHeader, LeavesTheGamesOwnNamesUnambiguous) {
    EXPECT_EQ(add(id, clist), 4);
    EXPECT_EQ(encode({{"error", error}, {"end", end}}), R"({"error": "none", "end": false})");
    EXPECT_EQ(parse(R"({"a": 7})")->integer("a"), 7);
    GameServer server;
    EXPECT_TRUE(server.get("get", get));
    EXPECT_TRUE(server.post("post", post));
    // Not running: the broadcast reaches nobody and says so.
    notify(server);
    EXPECT_FALSE(server.broadcast("tick", {}));
}
