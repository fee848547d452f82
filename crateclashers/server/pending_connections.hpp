// Private to the library (not installed): the connections an acceptor holds
// until their other half arrives, kept as plain numbers (a handle, an IPv4
// address and port), so that pairing, bounds and expiry are tested without
// sockets. The list never closes anything: what it gives up it hands back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "crateclashers/server/crateclashers_server.hpp"

namespace crateclashers {

// A connection accepted on either port, waiting for its other half.
struct PendingConnection {
    int handle;        // the accepted connection
    uint32_t address;  // the peer's IPv4 address, network order
    uint16_t port;     // the peer's port, network order
    std::chrono::steady_clock::time_point arrived;
    bool notification;  // accepted on the notification port
    // Watched for its peer's close; false once bytes wait on it where the
    // system only tells a close through readability.
    bool watched = true;
};

// Pending connections in arrival order, bounded per peer address and in all.
class PendingList {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PendingList(size_t per_address = kPendingPerAddress, size_t max = kPendingMax,
                         Clock::duration expiry = std::chrono::seconds(kPendingExpirySeconds))
        : per_address_(per_address), max_(max), expiry_(expiry) {}

    // Adds connection behind the others. When its address already has
    // per_address waiting, the oldest of them goes to make room, else when
    // max wait in all, the oldest of all: the one pushed out, for the caller
    // to close.
    std::optional<PendingConnection> add(const PendingConnection &connection);

    // The oldest connection of the other kind (notification or not) from
    // address, taken off the list; none when none waits.
    std::optional<PendingConnection> take_partner(uint32_t address, bool notification);

    // Takes off every connection that has waited the expiry at now, oldest
    // first, handing each to discard.
    template <typename Discard>
    void expire(Clock::time_point now, Discard discard) {
        while (!list_.empty() && now - list_.front().arrived >= expiry_) {
            const PendingConnection gone = list_.front();
            list_.pop_front();
            discard(gone);
        }
    }

    // Takes off every connection for which drop(connection, index) is
    // true, index counting in arrival order before the removal; drop may
    // change what the list keeps of a connection it leaves.
    template <typename Drop>
    void remove_if(Drop drop) {
        size_t index = 0;
        for (auto it = list_.begin(); it != list_.end(); ++index) {
            if (drop(*it, index))
                it = list_.erase(it);
            else
                ++it;
        }
    }

    // When the oldest connection expires; max when none waits.
    Clock::time_point next_expiry() const {
        return list_.empty() ? Clock::time_point::max() : list_.front().arrived + expiry_;
    }

    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    std::deque<PendingConnection>::const_iterator begin() const { return list_.begin(); }
    std::deque<PendingConnection>::const_iterator end() const { return list_.end(); }

  private:
    size_t per_address_;
    size_t max_;
    Clock::duration expiry_;
    std::deque<PendingConnection> list_;
};

}  // namespace crateclashers
