/*
 * Keeps half-open clients in one arrival-ordered deque until the connection from the other port
 * turns up. Joined lines pass through claim_token, which settles whose token it is; match then
 * decides from a snapshot of the addresses using tokens who may pair, and hands finished pairs to
 * a callback. The list closes no handle: whatever add, take_partner or match removes goes back to
 * the caller.
 */
#include "crateclashers/server/pending_connections.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace crateclashers {

using Clock = PendingList::Clock;

std::optional<PendingConnection> PendingList::add(const PendingConnection &connection) {
    std::optional<PendingConnection> pushed_out;
    const auto same_address = [&](const PendingConnection &p) {
        return p.address == connection.address;
    };
    const size_t same =
        static_cast<size_t>(std::count_if(list_.begin(), list_.end(), same_address));
    // An address at its bound gives up its own oldest entry, so it cannot push out others, and the
    // total stays the same. Testing same > 0 keeps a bound of zero from erasing end().
    if (same > 0 && same >= per_address_) {
        const auto oldest = std::find_if(list_.begin(), list_.end(), same_address);
        pushed_out = *oldest;
        list_.erase(oldest);
    } else if (list_.size() >= max_) {
        pushed_out = list_.front();
        list_.pop_front();
    }
    list_.push_back(connection);
    return pushed_out;
}

std::optional<PendingConnection> PendingList::take_partner(uint32_t address, bool notification) {
    const auto partner =
        std::find_if(list_.begin(), list_.end(), [&](const PendingConnection &p) {
            return p.notification != notification && p.address == address;
        });
    if (partner == list_.end())
        return std::nullopt;
    // Copied first, because erase invalidates the iterator.
    const PendingConnection taken = *partner;
    list_.erase(partner);
    return taken;
}

// p must be an element of the list, since it is told from the others by its address in memory. The
// same token on the other port is no clash: that is the partner.
bool PendingList::claim_token(PendingConnection &p, std::string token, std::string name) {
    for (PendingConnection &other : list_) {
        if (&other != &p && other.opening == Opening::kToken &&
            other.notification == p.notification && other.token == token) {
            other.doomed = true;
            p.doomed = true;
            return false;
        }
    }
    p.opening = Opening::kToken;
    p.token = std::move(token);
    p.name = std::move(name);
    return true;
}

namespace {

// The port takes the lowest bit: address 5 gives 10 for requests and 11 for notifications.
uint64_t side_key(uint32_t address, bool notification) {
    return (static_cast<uint64_t>(address) << 1) | (notification ? 1U : 0U);
}

// Connections that began or sent a join line, by address and port.
using TokenSides = std::unordered_set<uint64_t>;

bool ready(const PendingConnection &p, Clock::time_point now, Clock::duration hold,
           const TokenSides &tokens, const std::function<bool(uint32_t)> &token_recent) {
    if (p.doomed)
        return false;
    if (p.opening != Opening::kSilent)
        return true;
    // A join line has begun, so the connection waits for its end however long the hold has passed.
    if (!p.line.empty())
        return false;
    const bool other_side = tokens.count(side_key(p.address, !p.notification)) != 0;
    const bool tokens_here = other_side || tokens.count(side_key(p.address, p.notification)) != 0 ||
                             token_recent(p.address);
    // With a 10 ms hold at an address using tokens, a silent connection is ready 10 ms after its
    // accept, unless the other port shows a token.
    return !tokens_here || (now - p.arrived >= hold && !other_side);
}

bool partners(const PendingConnection &a, const PendingConnection &b) {
    if (a.notification == b.notification || a.address != b.address)
        return false;
    const bool token = a.opening == Opening::kToken;
    // Silent and plain connections may pair with each other; a token one needs an equal token.
    return token == (b.opening == Opening::kToken) && (!token || a.token == b.token);
}

}  // namespace

void PendingList::match(Clock::time_point now, const std::function<bool(uint32_t)> &token_recent,
                        const std::function<bool(const PendingConnection &)> &is_open,
                        const std::function<void(const PendingConnection &)> &discard,
                        const std::function<void(PendingConnection, PendingConnection)> &paired,
                        size_t only) {
    // Taken once per call: pairs formed below do not shrink it, so a silent connection may stay
    // held until a later call.
    TokenSides tokens;
    for (const PendingConnection &p : list_) {
        if ((p.opening == Opening::kToken || !p.line.empty()) && !p.doomed)
            tokens.insert(side_key(p.address, p.notification));
    }
    for (size_t i = only == SIZE_MAX ? 0 : only; i < list_.size();) {
        if (!ready(list_[i], now, hold_, tokens, token_recent)) {
            if (only != SIZE_MAX)
                return;
            ++i;
            continue;
        }
        size_t j = 0;
        while (j < list_.size()) {
            if (j == i || !partners(list_[i], list_[j]) ||
                !ready(list_[j], now, hold_, tokens, token_recent)) {
                ++j;
                continue;
            }
            if (is_open(list_[j]))
                break;
            discard(list_[j]);
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(j));
            // Removing an entry before i shifts it down: with i = 3 and j = 1, the same connection
            // is now at 2.
            if (j < i)
                --i;
        }
        if (j >= list_.size()) {
            if (only != SIZE_MAX)
                return;
            ++i;
            continue;
        }
        PendingConnection first = std::move(list_[i]);
        PendingConnection second = std::move(list_[j]);
        // The higher index goes first, so the lower one still names its entry.
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(std::max(i, j)));
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(std::min(i, j)));
        if (j < i)
            --i;
        if (first.notification)
            std::swap(first, second);
        paired(std::move(first), std::move(second));
        if (only != SIZE_MAX)
            return;
    }
}

Clock::time_point PendingList::next_hold_end(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const PendingConnection &p : list_) {
        // Holds already over are left out, so the result is always later than now.
        if (p.opening == Opening::kSilent && p.line.empty() && p.arrived + hold_ > now)
            next = std::min(next, p.arrived + hold_);
    }
    return next;
}

}  // namespace crateclashers
