/*
 * Keeps one process-wide set of limits in atomics, which the setter overwrites field by field
 * after replacing values below 1, and which the getter copies into a plain struct for callers such
 * as the send path and the peer log.
 */
#include "crateclashers/server/limits.hpp"

#include <atomic>

namespace crateclashers {

namespace {

// Each field its own atomic: readers on the request path take one load, and
// a change made while the server runs is seen by the next check.
struct LimitsState {
    std::atomic<int> clients_per_address{kDefaultClientsPerAddress};
    std::atomic<int> clients_total{kDefaultClientsTotal};
    std::atomic<int> peer_lines_per_second{kDefaultPeerLinesPerSecond};
    std::atomic<int> peer_lines_burst{kDefaultPeerLinesBurst};
    std::atomic<int> send_buffer{kDefaultSendBuffer};
    std::atomic<size_t> outbound_budget{kDefaultOutboundBudget};
};

// Built on the first call, so a caller running during static initialisation already finds the
// defaults.
LimitsState &limits_state() {
    static LimitsState state;
    return state;
}

// For the unsigned size_t only 0 gives the fallback; for an int, -5 does too, while 1 is kept.
template <typename T>
T or_default(T value, T fallback) {
    return value < 1 ? fallback : value;
}

}  // namespace

void set_server_limits(const ServerLimits *limits) {
    const ServerLimits defaults;
    // Null puts every field back to its default.
    const ServerLimits &l = limits != nullptr ? *limits : defaults;
    LimitsState &s = limits_state();
    s.clients_per_address.store(or_default(l.clients_per_address, kDefaultClientsPerAddress));
    s.clients_total.store(or_default(l.clients_total, kDefaultClientsTotal));
    s.peer_lines_per_second.store(or_default(l.peer_lines_per_second, kDefaultPeerLinesPerSecond));
    s.peer_lines_burst.store(or_default(l.peer_lines_burst, kDefaultPeerLinesBurst));
    s.send_buffer.store(or_default(l.send_buffer, kDefaultSendBuffer));
    s.outbound_budget.store(or_default(l.outbound_budget, kDefaultOutboundBudget));
}

// Six separate loads, not one snapshot: during a set_server_limits the result may mix old and new
// fields.
ServerLimits server_limits() {
    const LimitsState &s = limits_state();
    ServerLimits l;
    l.clients_per_address = s.clients_per_address.load();
    l.clients_total = s.clients_total.load();
    l.peer_lines_per_second = s.peer_lines_per_second.load();
    l.peer_lines_burst = s.peer_lines_burst.load();
    l.send_buffer = s.send_buffer.load();
    l.outbound_budget = s.outbound_budget.load();
    return l;
}

}  // namespace crateclashers
