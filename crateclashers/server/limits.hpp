// The bounds that keep one peer address, or all peers together, from taking
// the server's threads, descriptors, memory or log. Each has a default that
// an ordinary LAN game stays far under; a host may change them before or
// while the server runs (tests and load tools that run hundreds of clients
// from one address raise them).
#pragma once

#include <cstddef>

namespace crateclashers {

// Registered clients that one peer address may have at once.
inline constexpr int kDefaultClientsPerAddress = 64;
// Registered clients in all (lowered at launch to what the descriptor limit allows).
inline constexpr int kDefaultClientsTotal = 4096;
// Diagnostic lines that one peer address may cause: a steady rate per second
// and a burst; past them its lines are counted and summarised once a second.
inline constexpr int kDefaultPeerLinesPerSecond = 20;
inline constexpr int kDefaultPeerLinesBurst = 100;
// Send buffer asked for on every accepted connection, in bytes (the kernel
// doubles it), instead of the kernel's autotuning up to several MiB.
inline constexpr int kDefaultSendBuffer = 128 * 1024;
// Bytes queued for all clients together; past it the client whose queue has
// gone longest without progress is cut off first.
inline constexpr size_t kDefaultOutboundBudget = 32 * 1024 * 1024;

struct ServerLimits {
    int clients_per_address = kDefaultClientsPerAddress;
    int clients_total = kDefaultClientsTotal;
    int peer_lines_per_second = kDefaultPeerLinesPerSecond;
    int peer_lines_burst = kDefaultPeerLinesBurst;
    int send_buffer = kDefaultSendBuffer;
    size_t outbound_budget = kDefaultOutboundBudget;
};

// Replaces the server's limits with *limits (every field taken as it is;
// a value below 1 means the default of that field). Safe from any thread.
void set_server_limits(const ServerLimits *limits);

// The limits in force now.
ServerLimits server_limits();

}  // namespace crateclashers
