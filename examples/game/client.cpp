// A client of the example game on crateclashers::client: it takes a seat
// and plays by itself (win, block, centre, corners), or only watches, and
// prints what it is told until the game is over.
//
//   game_client [--host H] [--port P] [--local ADDRESS] [--watch]
//
// Lines it prints: "mark X" once seated (or "watching"), "board <cells>"
// after each move, and "over <winner> <cells>" at the end; it then exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board.hpp"
#include "crateclashers/client/client.hpp"

namespace cc = crateclashers::client;

namespace {

void print_line(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The text of member key of value, or "" when it is none.
std::string text_of(const cc::Value &value, std::string_view key) {
    const cc::Value *member = value.find(key);
    return member != nullptr && member->kind == cc::ValueKind::kString ? member->text : "";
}

int fail(const std::string &what, const cc::Error &error) {
    std::fprintf(stderr, "game_client: %s: %s\n", what.c_str(), error.message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = "127.0.0.1";
    int port = crateclashers::kDefaultPort;
    cc::ConnectOptions options;
    bool watch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--watch") {
            watch = true;
        } else if (arg == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--local" && i + 1 < argc) {
            options.local_address = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: game_client [--host H] [--port P] [--local ADDRESS] [--watch]\n");
            return 2;
        }
    }

    cc::Connection connection;
    if (const cc::Error error = connection.open(host, port, options))
        return fail("cannot connect to " + host, error);
    cc::Reply reply;
    char mark = 0;
    if (watch) {
        if (const cc::Error error = connection.get("state", reply))
            return fail("GET state", error);
        print_line("watching");
    } else {
        if (const cc::Error error = connection.post("sit", cc::Object(), reply))
            return fail("POST sit", error);
        mark = text_of(reply.value, "mark")[0];
        print_line(std::string("mark ") + mark);
    }

    for (;;) {
        cc::Notification note;
        if (const cc::Error error =
                connection.next_notification(note, std::chrono::milliseconds(-1)))
            return fail("the game ended before it was over", error);
        const std::string board = text_of(note.value, "board");
        if (note.resource == "over") {
            print_line("over " + text_of(note.value, "winner") + " " + board);
            return 0;
        }
        if (note.resource == "board")
            print_line("board " + board);
        if (mark != 0 && board.size() == 9 && text_of(note.value, "turn") == std::string(1, mark)) {
            cc::Object move;
            move.add_integer("cell", game::choose(board, mark));
            if (const cc::Error error = connection.post("move", move, reply))
                return fail("POST move", error);
        }
    }
}
