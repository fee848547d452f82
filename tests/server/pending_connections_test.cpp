// The acceptor's list of connections waiting for their other half, on plain
// handles and addresses: pairing by address and kind, the bounds per address
// and in all, expiry and removal; pairing by the token of a join line, and
// the hold of silent connections at addresses that join by token.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// A connection of the list that has sent token (empty: a plain request;
// "..." alone: a join line begun, the rest in flight).
void opened(PendingList &list, int handle, const std::string &token) {
    for (PendingConnection &p : list) {
        if (p.handle != handle)
            continue;
        if (token.empty())
            p.opening = Opening::kPlain;
        else if (token == "...")
            p.line = "#join ab";
        else
            ASSERT_TRUE(list.claim_token(p, token, ""));
    }
}

// The pairs match forms at now, request half first, each as (request, notify).
std::vector<std::pair<int, int>> pairs_at(PendingList &list, Clock::time_point now,
                                          bool token_recent, std::vector<int> *closed = nullptr,
                                          size_t only = SIZE_MAX) {
    std::vector<std::pair<int, int>> formed;
    list.match(
        now, [&](uint32_t) { return token_recent; },
        [&](const PendingConnection &p) { return closed == nullptr || p.handle != 99; },
        [&](const PendingConnection &p) {
            if (closed != nullptr)
                closed->push_back(p.handle);
        },
        [&](PendingConnection request, PendingConnection notify) {
            EXPECT_FALSE(request.notification);
            EXPECT_TRUE(notify.notification);
            formed.emplace_back(request.handle, notify.handle);
        },
        only);
    return formed;
}

TEST(PendingList, JoinLinesPairByTokenAndSilentConnectionsAreHeldOnlyWhereTokensAre) {
    const auto held_past = kStart + kTokenHold;
    const auto within_hold = kStart + kTokenHold / 2;
    struct Case {
        const char *name;
        const char *request;  // what the request half sent: null silent, "" a request, or a token
        const char *notify;   // the same for the notification half
        bool token_recent;    // the address joined by token lately
        Clock::time_point at;
        bool paired;
    };
    const Case cases[] = {
        {"silent halves of a plain address pair at once", nullptr, nullptr, false, kStart, true},
        {"silent halves of a token address wait for the hold", nullptr, nullptr, true, within_hold,
         false},
        {"silent halves of a token address pair after it", nullptr, nullptr, true, held_past, true},
        {"plain request with a silent half of a plain address", "", nullptr, false, kStart, true},
        {"same token at once", "tokentoken", "tokentoken", false, kStart, true},
        {"same token at once, at a token address too", "tokentoken", "tokentoken", true, kStart,
         true},
        {"two tokens never", "tokentoken", "othertoken", false, held_past, false},
        {"a token never with a silent half", "tokentoken", nullptr, false, held_past, false},
        {"a token never with a plain request", "", "tokentoken", false, held_past, false},
        {"a line in flight is never paired", "...", nullptr, false, held_past, false},
        {"a silent half waits while a line is in flight on the other port", nullptr, "...", false,
         held_past, false},
    };
    for (const Case &c : cases) {
        PendingList list;
        list.add(connection(1, kMachineA, false));
        list.add(connection(2, kMachineA, true));
        if (c.request != nullptr)
            opened(list, 1, c.request);
        if (c.notify != nullptr)
            opened(list, 2, c.notify);
        const auto formed = pairs_at(list, c.at, c.token_recent);
        if (c.paired) {
            EXPECT_EQ(formed, (std::vector<std::pair<int, int>>{{1, 2}})) << c.name;
            EXPECT_TRUE(list.empty()) << c.name;
        } else {
            EXPECT_TRUE(formed.empty()) << c.name;
            EXPECT_EQ(list.size(), 2U) << c.name;
        }
    }
}

TEST(PendingList, TokensOfOneAddressFindTheirOwnHalvesWhateverTheOrder) {
    PendingList list;
    // Three clients of one machine, their halves interleaved.
    list.add(connection(1, kMachineA, false));
    list.add(connection(2, kMachineA, false));
    list.add(connection(3, kMachineA, true));
    list.add(connection(4, kMachineA, false));
    list.add(connection(5, kMachineA, true));
    list.add(connection(6, kMachineA, true));
    const char *tokens[] = {"", "client-one", "client-two", "client-two", "client-six", "client-one",
                            "client-six"};
    for (int handle = 1; handle <= 6; ++handle)
        opened(list, handle, tokens[handle]);
    EXPECT_EQ(pairs_at(list, kStart, true),
              (std::vector<std::pair<int, int>>{{1, 5}, {2, 3}, {4, 6}}));
    // A token sent twice on one port: both holders are doomed, none pairs.
    list.add(connection(7, kMachineB, false));
    list.add(connection(8, kMachineB, false));
    auto at = list.begin();
    ASSERT_TRUE(list.claim_token(*at, "twicetwice", ""));
    EXPECT_FALSE(list.claim_token(*(at + 1), "twicetwice", ""));
    EXPECT_TRUE(list.begin()->doomed);
    EXPECT_TRUE((list.begin() + 1)->doomed);
}

TEST(PendingList, ClosedPartnerIsDiscardedAndTheNextOneTaken) {
    PendingList list;
    list.add(connection(99, kMachineA, true));  // closed by its peer meanwhile
    list.add(connection(2, kMachineA, true));
    list.add(connection(3, kMachineA, false));
    std::vector<int> closed;
    // Only the new connection (the last) looks for its partner.
    EXPECT_EQ(pairs_at(list, kStart, false, &closed, 2),
              (std::vector<std::pair<int, int>>{{3, 2}}));
    EXPECT_EQ(closed, std::vector<int>{99});
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.next_hold_end(kStart), Clock::time_point::max());
    list.add(connection(4, kMachineA, false));
    EXPECT_EQ(list.next_hold_end(kStart), kStart + kTokenHold);
}

}  // namespace
}  // namespace crateclashers
