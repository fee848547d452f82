// Client side of the load tool: N threads, each a game client with its
// request and notification connections, running a closed loop of one request
// and its whole reply line, and checking every byte it receives.
#pragma once

#include <cstdint>
#include <string>

#include "histogram.hpp"

namespace crateclashers::bench {

enum class Mode { kPing, kPost, kSay, kFanout };

// "ping", "post", "say", "fanout"; false for another name.
bool parse_mode(const std::string &name, Mode &mode);
const char *mode_name(Mode mode);

// The request a client sends in a mode (a say for fanout), and the reply line
// (newline included) that the host sends back to each.
std::string request_text(Mode mode, const std::string &say_text);
extern const char *const kOkReply;

// A say notification is the line "POST say", then this body line: true when
// line is {"id": <digits>, "text": "<text>"}.
bool say_body_ok(const std::string &line, const std::string &text);

struct LoadConfig {
    int port = 0;  // request port P on 127.0.0.1; notifications on P + 1
    Mode mode = Mode::kPing;
    int clients = 1;
    double seconds = 3;         // length of the measured window
    uint64_t max_requests = 0;  // per client; 0: only the window bounds the loop
    int timeout_ms = 5000;      // longest wait for one reply or notification
    std::string say_text = "crates incoming";
};

struct LoadResult {
    int connected = 0;     // clients that opened both connections and got a first reply
    uint64_t replies = 0;  // whole and correct reply lines in the measured loop
    uint64_t missing = 0;  // no byte of the reply came before the timeout or the end
    uint64_t cut = 0;      // part of a reply line came, then the timeout or the end
    uint64_t wrong = 0;    // a whole line with other bytes, or bytes nobody asked for
    double seconds = 0;    // from the start of the loop until the last client stopped
    Histogram latency;     // request written to whole reply read, in nanoseconds

    // say: notifications counted by every client together, and what they
    // should add up to (every say answered, times the clients registered).
    uint64_t notifications = 0;
    uint64_t notifications_expected = 0;
    uint64_t notifications_wrong = 0;  // a cut, malformed or unexpected notification
    double notify_seconds = 0;         // from the start until the last notification came

    double requests_per_second() const { return seconds > 0 ? replies / seconds : 0; }
    double notifications_per_second() const {
        return notify_seconds > 0 ? notifications / notify_seconds : 0;
    }
    // True when every client connected and nothing was missing, cut or wrong.
    bool clean(int clients) const;
};

// Runs the clients against the server on 127.0.0.1:port and port + 1. The
// loop of each client ends after the window, after max_requests, or at its
// first missing or cut reply; nothing runs once this returns.
LoadResult run_load(const LoadConfig &config);

}  // namespace crateclashers::bench
