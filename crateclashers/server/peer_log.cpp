#include "crateclashers/server/peer_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "crateclashers/log/progress.hpp"
#include "crateclashers/platform/socket.hpp"
#include "crateclashers/server/limits.hpp"

namespace crateclashers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSummaryPeriod = std::chrono::seconds(1);
// Addresses kept at most before those with a full budget and nothing to
// summarise are forgotten (they would start again with a full budget).
constexpr size_t kAddressesKept = 4096;

struct Budget {
    double lines;  // lines that may be written now
    Clock::time_point refilled;
    size_t suppressed = 0;  // counted since window
    Clock::time_point window;
};

struct PeerLog {
    std::mutex lock;  // everything below; a leaf, only lines are queued under it
    std::unordered_map<uint32_t, Budget> budgets;
    Clock::time_point next_due = Clock::time_point::max();
};

// Never destroyed: client threads may still write while the process exits.
PeerLog &peer_log() {
    static PeerLog *instance = new PeerLog;
    return *instance;
}

// Needs the lock.
void summarise(uint32_t address, Budget &budget) {
    char text[16];
    platform::ipv4_text(platform::ipv4_host_order(address), text);
    char line[128];
    const int length =
        snprintf(line, sizeof line, "%zu lignes de diagnostic de l'adresse %s non écrites\n",
                 budget.suppressed, text);
    diag_queue(line, static_cast<size_t>(length));
    budget.suppressed = 0;
}

// Needs the lock: the summaries whose second has passed (all with force),
// and the next time one is due.
void summarise_due(PeerLog &p, Clock::time_point now, bool force) {
    if (!force && now < p.next_due)
        return;
    p.next_due = Clock::time_point::max();
    for (auto &[address, budget] : p.budgets) {
        if (budget.suppressed == 0)
            continue;
        if (force || now - budget.window >= kSummaryPeriod)
            summarise(address, budget);
        else
            p.next_due = std::min(p.next_due, budget.window + kSummaryPeriod);
    }
}

// Needs the lock.
void forget_quiet(PeerLog &p, Clock::time_point now, double rate, double burst) {
    for (auto it = p.budgets.begin(); it != p.budgets.end();) {
        const Budget &b = it->second;
        const double seconds = std::chrono::duration<double>(now - b.refilled).count();
        if (b.suppressed == 0 && b.lines + seconds * rate >= burst)
            it = p.budgets.erase(it);
        else
            ++it;
    }
}

// Installed with the library's server code: every line in a peer's scope
// goes through the budget.
const bool g_installed = [] {
    set_diag_gate(peer_line_allowed);
    return true;
}();

}  // namespace

bool peer_line_allowed(uint32_t address) {
    const ServerLimits limits = server_limits();
    const double rate = limits.peer_lines_per_second;
    const double burst = limits.peer_lines_burst;
    const auto now = Clock::now();
    PeerLog &p = peer_log();
    std::lock_guard guard(p.lock);
    summarise_due(p, now, false);
    if (p.budgets.size() >= kAddressesKept && p.budgets.find(address) == p.budgets.end())
        forget_quiet(p, now, rate, burst);
    auto [it, added] = p.budgets.try_emplace(address, Budget{burst, now, 0, now});
    Budget &b = it->second;
    if (!added) {
        const double seconds = std::chrono::duration<double>(now - b.refilled).count();
        b.lines = std::min(burst, b.lines + seconds * rate);
        b.refilled = now;
    }
    if (b.lines >= 1) {
        b.lines -= 1;
        return true;
    }
    if (b.suppressed++ == 0) {
        b.window = now;
        p.next_due = std::min(p.next_due, now + kSummaryPeriod);
    }
    return false;
}

void peer_log_flush() {
    PeerLog &p = peer_log();
    std::lock_guard guard(p.lock);
    summarise_due(p, Clock::now(), true);
}

}  // namespace crateclashers
