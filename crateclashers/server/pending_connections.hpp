// Private to the library (not installed): the connections an acceptor holds
// until their other half arrives, kept as plain numbers (a handle, an IPv4
// address and port) with what each has sent so far, so that pairing (by the
// token of a join line, or by address), bounds and expiry are tested
// without sockets. The list never closes anything: what it gives up it
// hands back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "crateclashers/server/crateclashers_server.hpp"

namespace crateclashers {

// A silent connection may be a token connection whose join line is in
// flight: at an address that joins by token, pairing by address waits this
// long after the later of the two accepts.
inline constexpr auto kTokenHold = std::chrono::milliseconds(10);

// What a pending connection has sent so far: nothing, the first bytes of a
// request (a client that pairs by address), or its whole join line.
enum class Opening { kSilent, kPlain, kToken };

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
    Opening opening = Opening::kSilent;
    std::string line = {};   // the join line read so far ('#' first), while the rest is in flight
    std::string token = {};  // kToken: its token
    std::string name = {};   // kToken: the player name of its line, when one was given
    bool doomed = false;     // its token came twice on its port: closed, never paired
};

// Pending connections in arrival order, bounded per peer address and in all.
class PendingList {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PendingList(size_t per_address = kPendingPerAddress, size_t max = kPendingMax,
                         Clock::duration expiry = std::chrono::seconds(kPendingExpirySeconds),
                         Clock::duration hold = kTokenHold)
        : per_address_(per_address), max_(max), expiry_(expiry), hold_(hold) {}

    // The bound per address from now on (the clients per address may change).
    void set_per_address(size_t per_address) { per_address_ = per_address; }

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

    // Gives p, a connection of the list whose join line has just been read,
    // its token and name. False when a connection of its port carries that
    // token already (sent twice: which of them is whose cannot be told):
    // both are then doomed, for the caller to take off and close.
    bool claim_token(PendingConnection &p, std::string token, std::string name);

    // Forms every pair that may be formed now, the oldest connections first,
    // each with the oldest partner it has, and hands each to paired (request
    // half first), off the list. Only: just the pair of the connection at
    // that index. Partners are one on each port from one address, with the
    // same token or neither with a token. A token or plain connection may
    // pair at once; a silent one at once when its address shows no sign of
    // joining by token (no join line begun or read among the pending, and
    // token_recent(address) false), else once the hold has passed since its
    // accept and while no token connection of its address waits on the
    // other port (it may be that one's other half, its line in flight). A
    // partner that is_open finds closed is taken off and handed to discard.
    void match(Clock::time_point now, const std::function<bool(uint32_t)> &token_recent,
               const std::function<bool(const PendingConnection &)> &is_open,
               const std::function<void(const PendingConnection &)> &discard,
               const std::function<void(PendingConnection, PendingConnection)> &paired,
               size_t only = SIZE_MAX);

    // When the hold of a silent connection ends next (a pairing may become
    // possible then); max when none is held.
    Clock::time_point next_hold_end(Clock::time_point now) const;

    // When the oldest connection expires; max when none waits.
    Clock::time_point next_expiry() const {
        return list_.empty() ? Clock::time_point::max() : list_.front().arrived + expiry_;
    }

    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    std::deque<PendingConnection>::const_iterator begin() const { return list_.begin(); }
    std::deque<PendingConnection>::const_iterator end() const { return list_.end(); }
    std::deque<PendingConnection>::iterator begin() { return list_.begin(); }
    std::deque<PendingConnection>::iterator end() { return list_.end(); }
    PendingConnection &back() { return list_.back(); }

  private:
    size_t per_address_;
    size_t max_;
    Clock::duration expiry_;
    Clock::duration hold_;
    std::deque<PendingConnection> list_;
};

}  // namespace crateclashers
