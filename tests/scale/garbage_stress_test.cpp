// Malformed traffic from several clients at once: the server answers each
// reception as the protocol says, keeps every client whose failures do not
// reach three in a row, and serves a correct ping afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crateclashers/server/protocol.hpp"
#include "support/load_support.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers {
namespace {

using testing::GameClient;
using testing::kBadRequest;

constexpr int kClients = 8;
constexpr int kRandomRequests = 300;

// One write and the reply lines it must bring, in order.
struct Step {
    std::string bytes;
    std::vector<std::string> replies;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

std::string with_nul(const std::string &before, const std::string &after) {
    return before + std::string(1, '\0') + after;
}

std::vector<Case> cases(int id) {
    const std::string who = testing::who_reply(id);
    const std::string ping = testing::kPingReply;
    return {
        {"2048 bytes of GET without newline, then a request in the same write",
         {{"GET " + std::string(kRequestMax - 4, 'x') + "GET who\n", {kBadRequest, who}}}},
        {"2048 bytes of POST without newline",
         {{"POST " + std::string(kRequestMax - 5, 'y'), {kBadRequest}}}},
        {"a known resource run on to 2048 bytes",
         {{"GET who" + std::string(kRequestMax - 7, 'z'), {kBadRequest}}}},
        {"NUL padding up to 2048 bytes ends the text",
         {{"GET who" + std::string(kRequestMax - 7, '\0'), {who}}}},
        {"bytes after a NUL are never read", {{with_nul("GET who\n", "POST say\n"), {who}}}},
        {"a NUL first makes an empty text", {{with_nul("", "GET who\n"), {kBadRequest}}}},
        {"a NUL inside the resource cuts it", {{with_nul("GET w", "ho\n"), {kBadRequest}}}},
        {"only NUL bytes", {{std::string(64, '\0'), {kBadRequest}}}},
        {"a GET split over two writes is two requests",
         {{"GET wh", {kBadRequest}}, {"o\n", {kBadRequest}}}},
        {"a POST split before its parameters is one request",
         {{"POST nothing", {}}, {"\n{}", {kBadRequest}}}},
        {"requests packed into one write are each served",
         {{"GET who\nGET who\nGET who\nGET ping\n", {who, who, who, ping}}}},
        {"a POST packed behind a GET is served after it",
         {{"GET ping\nPOST nothing\n{}\n", {ping, kBadRequest}}}},
        {"a lower-case method", {{"get who\n", {kBadRequest}}}},
        {"a carriage return belongs to the resource", {{"GET who\r\n", {kBadRequest}}}},
    };
}

// What the server answers to one reception of bytes (at most 2048), or ""
// when a handler would run with parameters parsed from random bytes: such
// bytes are not sent.
std::string expected_reply(const std::string &bytes, int id) {
    const std::string text = bytes.substr(0, bytes.find('\0'));
    if (text.empty() || (text[0] != 'G' && text[0] != 'P'))
        return kBadRequest;
    const size_t start = text[0] == 'G' ? 4 : 5;
    if (text.size() <= start || text[start] == '\n')
        return kBadRequest;
    const size_t newline = text.find('\n', start);
    const std::string resource = text.substr(start, newline - start);
    if (text[0] == 'G') {
        if (resource == "who")
            return testing::who_reply(id);
        if (resource == "ping")
            return testing::kPingReply;
        return kBadRequest;
    }
    if (newline == std::string::npos || resource != "say")
        return kBadRequest;
    return "";
}

// Cuts bytes to the one request that their beginning makes: a GET up to its
// newline, and a POST's parameters kept from starting an object, so that
// nothing after them is read as a request of its own. After a NUL nothing is
// read anyway.
std::string single_request(std::string bytes) {
    const size_t nul = bytes.find('\0');
    if (bytes[0] == 'G') {
        const size_t newline = bytes.find('\n', 4);
        if (newline != std::string::npos && newline < nul)
            bytes.resize(newline + 1);
    } else if (bytes[0] == 'P') {
        size_t at = bytes.find('\n', 5);
        if (at != std::string::npos && at < nul) {
            at = bytes.find_first_not_of(" \t", at + 1);
            if (at != std::string::npos && bytes[at] == '{')
                bytes[at] = '(';
        }
    }
    return bytes;
}

// Random requests: a third begin as a GET, a third as a POST, newlines and
// NUL bytes are common, and the length runs up to the reception size.
std::string random_request(std::mt19937 &random) {
    std::uniform_int_distribution<size_t> length(1, kRequestMax);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(length(random), '\0');
    for (char &c : bytes) {
        const int b = byte(random);
        c = static_cast<char>(b < 16 ? '\n' : b);
    }
    const int kind = byte(random) % 3;
    if (kind == 0)
        bytes.replace(0, std::min<size_t>(4, bytes.size()), "GET ");
    else if (kind == 1)
        bytes.replace(0, std::min<size_t>(5, bytes.size()), "POST ");
    return single_request(bytes.substr(0, kRequestMax));
}

using Garbage = testing::LoadTest<0>;

TEST_F(Garbage, ServerAnswersAsTheProtocolSaysAndStaysUp) {
    std::vector<std::unique_ptr<GameClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<GameClient>());
        ASSERT_EQ(clients.back()->connect(port), i);
    }

    std::atomic<int> wrong{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            GameClient &client = *clients[static_cast<size_t>(i)];
            const std::string who = testing::who_reply(i);
            // Each malformed request is followed by a good one, so that no client
            // reaches three failures in a row and is dropped.
            auto check = [&](const std::string &bytes, const std::vector<std::string> &replies,
                             const std::string &what) {
                if (!client.send(bytes)) {
                    failures[static_cast<size_t>(i)] += what + ": write failed\n";
                    return false;
                }
                for (const std::string &expected : replies) {
                    const std::string got = client.read_line(GameClient::kRequest, 10000);
                    if (got != expected) {
                        failures[static_cast<size_t>(i)] +=
                            what + ": got \"" + got + "\", wanted \"" + expected + "\"\n";
                        return false;
                    }
                }
                return true;
            };
            for (const Case &c : cases(i)) {
                for (const Step &step : c.steps) {
                    if (!check(step.bytes, step.replies, c.name)) {
                        wrong.fetch_add(1);
                        return;
                    }
                }
                if (!check("GET who\n", {who}, std::string("after ") + c.name)) {
                    wrong.fetch_add(1);
                    return;
                }
            }
            std::mt19937 random(static_cast<unsigned>(1000 + i));
            for (int n = 0; n < kRandomRequests; ++n) {
                std::string bytes = random_request(random);
                std::string expected = expected_reply(bytes, i);
                if (expected.empty())
                    continue;
                if (!check(bytes, {expected}, "random request " + std::to_string(n)) ||
                    !check("GET who\n", {who}, "after random request " + std::to_string(n))) {
                    wrong.fetch_add(1);
                    return;
                }
            }
            if (client.drain(GameClient::kRequest, 100) != "" ||
                client.drain(GameClient::kNotify, 0) != "") {
                failures[static_cast<size_t>(i)] += "bytes that nobody asked for\n";
                wrong.fetch_add(1);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    GameClient fresh;
    const int fresh_id = fresh.connect(port);
    const std::string ping = fresh.send("GET ping\n") ? fresh.read_line(GameClient::kRequest) : "";
    EXPECT_EQ(server.stop(), 1);
    clients.clear();
    fresh.close();
    EXPECT_EQ(testing::Footprint::now(), before);
    output->finish();

    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "client " << i;
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(fresh_id, kClients);
    EXPECT_EQ(ping, testing::kPingReply);
}

}  // namespace
}  // namespace crateclashers
