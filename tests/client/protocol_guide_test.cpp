// Plays every example of the protocol guide (docs/protocol.md) against a
// real crateclashers-host, so the guide says what the server does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "support/server_harness.hpp"
#include "support/tools_process.hpp"
#include "support/tools_programs.hpp"

namespace crateclashers {
namespace {

constexpr int kWait = 20000;  // milliseconds for anything the server sends

// The host to play against: CRATECLASHERS_HOST when set (CI points it at the
// Windows host run under Wine), else the one of this build.
std::string guide_host() {
    const char *host = std::getenv("CRATECLASHERS_HOST");
    return host != nullptr && *host != '\0' ? host : testing::host_program();
}

struct Example {
    std::string kind;  // "wire" or "datagram"
    int line;          // of the opening fence, for messages
    std::vector<std::string> lines;
};

// The fenced blocks of kind wire or datagram, their lines with the fence's
// indentation removed and the glyphs of byte 13 and byte 0 turned into those
// bytes.
std::vector<Example> guide_examples(const std::string &text) {
    std::vector<Example> examples;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    Example *open = nullptr;
    size_t indent = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(' ');
        const std::string body = first == std::string::npos ? "" : line.substr(first);
        if (open == nullptr) {
            if (body == "```wire" || body == "```datagram") {
                examples.push_back({body.substr(3), number, {}});
                open = &examples.back();
                indent = first;
            }
            continue;
        }
        if (body == "```") {
            open = nullptr;
            continue;
        }
        std::string content = line.substr(std::min(indent, line.find_first_not_of(' ')));
        for (size_t at; (at = content.find("\xe2\x90\x8d")) != std::string::npos;)
            content.replace(at, 3, "\r");
        for (size_t at; (at = content.find("\xe2\x90\x80")) != std::string::npos;)
            content.replace(at, 3, std::string(1, '\0'));
        open->lines.push_back(content);
    }
    EXPECT_EQ(open, nullptr) << "unterminated example";
    return examples;
}

std::string guide_text() {
    std::ifstream in(CRATECLASHERS_GUIDE, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string maps_dir() {
    std::string guide = CRATECLASHERS_GUIDE;
    return guide.substr(0, guide.rfind("/docs/")) + "/map";
}

// The host's extra arguments of an example whose first line is
// ". host <arguments>" (that line is then skipped).
std::vector<std::string> host_arguments(const Example &example) {
    std::vector<std::string> arguments;
    const std::string prefix = ". host ";
    if (!example.lines.front().starts_with(prefix))
        return arguments;
    std::istringstream words(example.lines.front().substr(prefix.size()));
    for (std::string word; words >> word;)
        arguments.push_back(word);
    return arguments;
}

// Opens both connections of client. A client whose first line is a join
// line writes it right after its request connection's connect, before the
// notification connection's, as a client library does: true then (the line
// at next was taken).
bool open_client(testing::GameClient &client, int port, bool notify_first,
                 const std::vector<std::string> &lines, size_t next) {
    if (!notify_first && next < lines.size() && lines[next].starts_with("> #join ")) {
        EXPECT_TRUE(client.open(testing::GameClient::kRequest, port));
        EXPECT_TRUE(client.send(lines[next].substr(2) + "\n"));
        EXPECT_TRUE(client.open(testing::GameClient::kNotify, port + 1));
        return true;
    }
    EXPECT_EQ(client.connect(port, notify_first, false), 0);
    return false;
}

void play_wire(const Example &example, int port) {
    std::deque<testing::GameClient> clients(1);
    const size_t first = example.lines.front().starts_with(". host ") ? 1 : 0;
    const bool notify_first = example.lines[first] == ". notification first";
    const size_t start = first + (notify_first ? 1 : 0);
    const bool joined = open_client(clients.back(), port, notify_first, example.lines, start);
    std::string write;
    bool closed = false, request_closed = false;
    const auto flush = [&] {
        if (!write.empty()) {
            ASSERT_TRUE(clients.back().send(write));
        }
        write.clear();
    };
    for (size_t i = start + (joined ? 1 : 0); i < example.lines.size(); ++i) {
        testing::GameClient &client = clients.back();
        const std::string &line = example.lines[i];
        const std::string marker = line.substr(0, 2);
        const std::string rest = line.size() > 2 ? line.substr(2) : "";
        // A bare ">" is an empty line (an editor may drop the trailing space).
        if (marker == "> " || line == ">") {
            write += rest + "\n";
            continue;
        }
        if (line.starts_with(">| ")) {
            write += line.substr(3);
            flush();
            continue;
        }
        flush();
        if (line.starts_with("*> ")) {
            const std::string bytes = line.substr(3) + "\n";
            ASSERT_TRUE(testing::net::send_all(client.fd(testing::GameClient::kNotify), bytes));
        } else if (line == ". new client") {
            // The lines after it are those of a second client of the same address.
            clients.emplace_back();
            if (open_client(clients.back(), port, false, example.lines, i + 1))
                ++i;
            closed = request_closed = false;
        } else if (marker == "< ") {
            EXPECT_EQ(client.read_line(testing::GameClient::kRequest, kWait), rest + "\n");
        } else if (marker == "* ") {
            EXPECT_EQ(client.read_line(testing::GameClient::kNotify, kWait), rest + "\n");
        } else if (line == ". close request") {
            client.close_channel(testing::GameClient::kRequest);
            request_closed = true;
        } else if (line == ". closed") {
            if (!request_closed) {
                EXPECT_TRUE(client.wait_closed(testing::GameClient::kRequest, kWait));
            }
            EXPECT_TRUE(client.wait_closed(testing::GameClient::kNotify, kWait));
            closed = true;
        } else {
            ADD_FAILURE() << "unknown line: " << line;
        }
    }
    flush();
    ASSERT_FALSE(request_closed && !closed) << "the example ends before the server closed";
    if (!closed) {
        // Nothing but the lines shown was answered: the next reply is this one's.
        ASSERT_TRUE(clients.back().send("GET ping\n"));
        EXPECT_EQ(clients.back().read_line(testing::GameClient::kRequest, kWait),
                  "{\"code\": 200, \"etat\": \"ok\"}\n");
    }
}

// A probe line's bytes: a trailing "␀…N" (its NUL already a byte) pads the
// datagram with NUL bytes to N bytes.
std::string datagram_bytes(std::string text) {
    const size_t at = text.rfind(std::string(1, '\0') + "\xe2\x80\xa6");
    if (at == std::string::npos)
        return text;
    const size_t size = std::stoul(text.substr(at + 4));
    text.resize(at);
    text.resize(size, '\0');
    return text;
}

// An answer's bytes: the guide's request port is the host's.
std::string answer_bytes(std::string text, int request_port) {
    const std::string shown = std::to_string(kDefaultPort);
    for (size_t at = 0; (at = text.find(shown, at)) != std::string::npos;)
        text.replace(at, shown.size(), std::to_string(request_port));
    return text;
}

void play_datagram(const Example &example, int port, int request_port) {
    testing::Prober prober;
    for (const auto &line : example.lines) {
        const std::string marker = line.substr(0, 2);
        const std::string rest = line.substr(2);
        if (marker == "> ") {
            ASSERT_TRUE(prober.send(port, datagram_bytes(rest)));
        } else if (marker == "< ") {
            std::string datagram;
            ASSERT_TRUE(prober.receive(datagram, kWait));
            EXPECT_EQ(datagram, answer_bytes(rest, request_port));
        } else {
            ADD_FAILURE() << "unknown line: " << line;
        }
    }
}

TEST(ProtocolGuide, EveryExamplePlaysAgainstTheHost) {
    const std::vector<Example> examples = guide_examples(guide_text());
    bool wire = false, datagram = false;
    for (const auto &example : examples) {
        SCOPED_TRACE("example at docs/protocol.md line " + std::to_string(example.line));
        ASSERT_FALSE(example.lines.empty());
        // A fresh host for each, so the example's client is client 0.
        testing::RunningHost host(guide_host(), maps_dir(), host_arguments(example));
        ASSERT_TRUE(host.started()) << host.err();
        if (example.kind == "wire") {
            wire = true;
            play_wire(example, host.port());
        } else {
            datagram = true;
            play_datagram(example, host.discovery_port(), host.port());
        }
    }
    EXPECT_TRUE(wire && datagram) << "the guide's examples were not found";
}

}  // namespace
}  // namespace crateclashers
