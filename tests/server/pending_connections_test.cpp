// The acceptor's list of connections waiting for their other half, on plain
// handles and addresses: pairing by address and kind, the bounds per address
// and in all, expiry and removal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "crateclashers/server/pending_connections.hpp"

namespace crateclashers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr uint32_t kMachineA = 0x0100007f;  // 127.0.0.1, network order
constexpr uint32_t kMachineB = 0x0200007f;  // 127.0.0.2

const Clock::time_point kStart = Clock::now();

PendingConnection connection(int handle, uint32_t address, bool notification, int at_second = 0) {
    return {handle, address, static_cast<uint16_t>(40000 + handle), kStart + seconds(at_second),
            notification};
}

std::vector<int> handles(const PendingList &list) {
    std::vector<int> result;
    for (const PendingConnection &p : list)
        result.push_back(p.handle);
    return result;
}

TEST(PendingList, PartnerIsOldestOfOtherKindFromSameAddress) {
    PendingList list;
    EXPECT_FALSE(list.add(connection(1, kMachineA, false)));
    EXPECT_FALSE(list.add(connection(2, kMachineB, true)));
    EXPECT_FALSE(list.add(connection(3, kMachineA, true)));
    EXPECT_FALSE(list.add(connection(4, kMachineA, true)));

    struct Case {
        uint32_t address;
        bool notification;  // the kind of the connection looking for its half
        std::optional<int> partner;
    };
    // Taken in turn from the same list: each pairing removes its partner.
    const Case cases[] = {
        {kMachineA, true, 1},              // the request half of machine A
        {kMachineA, true, std::nullopt},   // none left of that kind
        {kMachineA, false, 3},             // oldest notification half first
        {kMachineB, true, std::nullopt},   // B only has a notification half
        {kMachineB, false, 2},
        {kMachineA, false, 4},
        {kMachineA, false, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<PendingConnection> taken = list.take_partner(c.address, c.notification);
        ASSERT_EQ(taken.has_value(), c.partner.has_value())
            << "address " << c.address << " notification " << c.notification;
        if (taken) {
            EXPECT_EQ(taken->handle, *c.partner);
            EXPECT_EQ(taken->port, 40000 + *c.partner);
            EXPECT_EQ(taken->address, c.address);
        }
    }
    EXPECT_TRUE(list.empty());
}

TEST(PendingList, FullAddressPushesOutItsOwnOldest) {
    PendingList list(2, 10, seconds(5));
    EXPECT_FALSE(list.add(connection(1, kMachineA, false)));
    EXPECT_FALSE(list.add(connection(2, kMachineB, false)));
    EXPECT_FALSE(list.add(connection(3, kMachineA, false)));
    // A's third pushes out A's oldest, never B's older one.
    const std::optional<PendingConnection> out = list.add(connection(4, kMachineA, true));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->handle, 1);
    EXPECT_EQ(handles(list), (std::vector<int>{2, 3, 4}));
}

TEST(PendingList, FullListPushesOutOldestOfAll) {
    PendingList list(5, 3, seconds(5));
    for (int handle = 1; handle <= 3; ++handle)
        EXPECT_FALSE(list.add(connection(handle, handle == 2 ? kMachineB : kMachineA, false)));
    const std::optional<PendingConnection> out = list.add(connection(4, kMachineB, true));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->handle, 1);
    EXPECT_EQ(list.size(), 3U);
    EXPECT_EQ(handles(list), (std::vector<int>{2, 3, 4}));
}

TEST(PendingList, ExpiresOldestFirstAtTheExpiry) {
    PendingList list(10, 10, seconds(5));
    EXPECT_EQ(list.next_expiry(), Clock::time_point::max());
    list.add(connection(1, kMachineA, false, 0));
    list.add(connection(2, kMachineB, true, 2));
    list.add(connection(3, kMachineA, true, 4));
    EXPECT_EQ(list.next_expiry(), kStart + seconds(5));

    std::vector<int> expired;
    const auto discard = [&](const PendingConnection &p) { expired.push_back(p.handle); };
    list.expire(kStart + seconds(5) - std::chrono::nanoseconds(1), discard);
    EXPECT_TRUE(expired.empty());
    // Exactly at the expiry of the second: the first two go, in arrival order.
    list.expire(kStart + seconds(7), discard);
    EXPECT_EQ(expired, (std::vector<int>{1, 2}));
    EXPECT_EQ(handles(list), (std::vector<int>{3}));
    EXPECT_EQ(list.next_expiry(), kStart + seconds(9));
}

TEST(PendingList, RemoveIfSeesArrivalIndexes) {
    PendingList list;
    for (int handle = 1; handle <= 5; ++handle)
        list.add(connection(handle, kMachineA, handle % 2 == 0));
    std::vector<size_t> seen;
    list.remove_if([&](const PendingConnection &p, size_t index) {
        seen.push_back(index);
        return p.handle == 2 || p.handle == 5;
    });
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(handles(list), (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace crateclashers
