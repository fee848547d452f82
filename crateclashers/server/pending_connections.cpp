#include "crateclashers/server/pending_connections.hpp"

#include <algorithm>

namespace crateclashers {

std::optional<PendingConnection> PendingList::add(const PendingConnection &connection) {
    std::optional<PendingConnection> pushed_out;
    const auto same_address = [&](const PendingConnection &p) {
        return p.address == connection.address;
    };
    const size_t same =
        static_cast<size_t>(std::count_if(list_.begin(), list_.end(), same_address));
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
    const PendingConnection taken = *partner;
    list_.erase(partner);
    return taken;
}

}  // namespace crateclashers
