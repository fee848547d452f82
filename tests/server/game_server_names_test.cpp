// The object's header beside `using namespace crateclashers;` and a game's
// own names that the free functions' header declares for the whole process:
// were any of them declared by game_server.hpp, this file would not compile
// (the unqualified uses below would be ambiguous).
#include "crateclashers/server/game_server.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace crateclashers;

namespace {

int id = 1;
std::string error = "none";
int clist = 3;
bool end = false;

int add(int a, int b) {
    return a + b;
}
std::string encode(const Value &value) {
    return value.text();
}
std::optional<Params> parse(const std::string &text) {
    return Params::parse(text);
}
void handler(Request &request) {
    request.reply({{"id", id}});
}
void notify(GameServer &server) {
    server.broadcast("tick", {{"clist", clist}});
}
GameServer::Handler get = handler;
GameServer::Handler post = handler;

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

}  // namespace
