// Fan-out load: one client broadcasts with POST say, which the server writes
// to every client's notification connection; N listener clients timestamp
// each notification, and K stalled clients never read theirs. Broadcasts go
// one at a time: the next leaves once every listener has the last one.
#pragma once

#include <cstdint>
#include <string>

#include "histogram.hpp"

namespace crateclashers::bench {

struct FanoutConfig {
    int port = 0;  // request port P on 127.0.0.1; notifications on P + 1
    int listeners = 64;
    int stalled = 0;
    // Says per broadcast: each later one is sent as soon as the reply to the
    // one before it has come, so its notification follows the last within
    // a round trip of the request connection.
    int burst = 1;
    // The says of a burst are sent at once instead, by as many broadcasters,
    // each written before any reply is read: their notifications leave the
    // server within microseconds of each other.
    bool together = false;
    // Above 0: the listeners read their connections only at frame ticks this
    // many milliseconds apart, as a game client that reads once per frame.
    int frame_ms = 0;
    double seconds = 3;           // length of the measured window
    uint64_t max_broadcasts = 0;  // 0: only the window bounds the loop
    int timeout_ms = 5000;        // longest wait for one reply or notification
    std::string say_text = "crates incoming";
};

struct FanoutResult {
    int connected = 0;        // clients registered: broadcasters, listeners, stalled
    uint64_t broadcasts = 0;  // bursts answered and received whole by every listener
    // Replies and notifications: none of one came before the timeout; part of
    // one came; other bytes came (a cut or wrong one is not missing too).
    uint64_t missing = 0;
    uint64_t cut = 0;
    uint64_t wrong = 0;
    // Whole notifications that the stalled clients found on their connections
    // at the end, and how many of those connections the server had closed.
    uint64_t stalled_notifications = 0;
    int stalled_closed = 0;
    double seconds = 0;  // from the first broadcast until the last was received
    // Broadcaster's send to the last listener's receipt, in ns: of the first
    // say of each burst, and of each later one.
    Histogram last;
    Histogram follow;
    Histogram reply;  // broadcaster's send to its whole reply, in ns

    // True when every client registered and nothing was missing, cut or wrong.
    bool clean(const FanoutConfig &config) const;
};

// Clients that broadcast: one, or one per say of a burst sent together.
int senders_of(const FanoutConfig &config);

// Opens the broadcasters, then the listeners with the stalled clients spread
// evenly among them (so a server that walks its clients in order meets a
// stalled one midway), and broadcasts, a burst of says at a time, until the
// window ends, max_broadcasts were sent, or a broadcast was not received
// whole by every listener within the timeout. Nothing runs once this returns.
FanoutResult run_fanout(const FanoutConfig &config);

}  // namespace crateclashers::bench
