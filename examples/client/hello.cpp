// The shortest game client: says hello, prints the reply and the notification
// that the sample host sends every client for it.
//   hello_client [PORT]
#include <cstdio>
#include <cstdlib>

#include "crateclashers/client/client.hpp"

namespace cc = crateclashers::client;

int main(int argc, char **argv) {
    // The game's own request port P (discovery's details name a server's);
    // the notifications come on P + 1.
    const int port = argc > 1 ? std::atoi(argv[1]) : crateclashers::kDefaultPort;
    cc::Connection game;
    if (cc::Error error = game.open("127.0.0.1", port)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    cc::Object say;  // refuses what the server could not read back exactly
    say.add_string("text", "hello");
    cc::Reply reply;
    // One request at a time, in one write; the error tells a timeout, a
    // closed connection or the error reply.
    if (cc::Error error = game.post("say", say, reply)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    std::printf("%s\n", reply.text.c_str());
    // Or game.on_notification(handler), called on a thread of its own.
    cc::Notification note;
    if (cc::Error error = game.next_notification(note, std::chrono::seconds(5))) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    std::printf("%s %s %s\n", note.method.c_str(), note.resource.c_str(), note.text.c_str());
}
