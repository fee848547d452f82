/*
 * Finds servers by sending UDP probes to a list of targets and gathering answers until a deadline
 * or a wanted count. The targets are resolved first, then one socket sends the probes and receives
 * the answers. A details answer is JSON that the helpers check and copy into an entry, while a
 * plain announcement gives an entry with the sender's address alone. Entries are matched by
 * address and discovery port, so repeated answers from one server do not add to the count.
 */
#include "crateclashers/client/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "crateclashers/client/address.hpp"
#include "crateclashers/client/owned_socket.hpp"
#include "crateclashers/client/value.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/socket.hpp"

namespace crateclashers::client {

namespace {

// The integer of a member that is one within [low, high].
bool integer_member(const Value &object, const char *key, int low, int high, int &out) {
    const Value *member = object.find(key);
    // The range test must come before the cast, because converting a number outside int is
    // undefined. The last test refuses fractions: 80.5 passes a range of 1 to 65535 but casts to
    // 80, which differs.
    if (member == nullptr || member->kind != ValueKind::kNumber || member->number < low ||
        member->number > high || member->number != static_cast<int>(member->number))
        return false;
    out = static_cast<int>(member->number);
    return true;
}

// Fills the details of server from a details answer: true when the datagram
// is one (an object with the required members of their kinds).
bool read_details(std::string_view datagram, FoundServer &server) {
    Value object;
    if (!parse_value(datagram, object) || object.kind != ValueKind::kObject)
        return false;
    const Value *name = object.find("name");
    // The chain stops at the first bad member, and those read before it stay written in server.
    // After false the entry is partly filled, and discover drops it.
    if (name == nullptr || name->kind != ValueKind::kString ||
        !integer_member(object, "port", 1, 65535, server.port) ||
        !integer_member(object, "players", 0, INT_MAX, server.players) ||
        !integer_member(object, "max_players", 0, INT_MAX, server.max_players) ||
        !integer_member(object, "version", 0, INT_MAX, server.version))
        return false;
    server.name = name->text;
    server.extras.clear();
    for (const Member &member : object.members) {
        const std::string &key = member.key;
        if (key == "port" || key == "name" || key == "players" || key == "max_players" ||
            key == "version")
            continue;
        const Value &value = member.value;
        // Nulls, arrays and objects are left out of the extras without failing the answer.
        if (value.kind == ValueKind::kString || value.kind == ValueKind::kNumber)
            server.extras.emplace_back(key, value.text);
        else if (value.kind == ValueKind::kBoolean)
            server.extras.emplace_back(key, value.boolean ? "true" : "false");
    }
    server.detailed = true;
    return true;
}

}  // namespace

// The list is not emptied first: entries already in servers count toward options.count and can be
// replaced. After an error while waiting, the servers found so far stay in it.
Error discover(const DiscoverOptions &options, std::vector<FoundServer> &servers) {
    std::vector<Ipv4Endpoint> targets;
    for (const auto &target : options.targets) {
        if (target.port < 1 || target.port > 65535)
            return make_error(ErrorKind::kRefused,
                              "port " + std::to_string(target.port) + " is not from 1 to 65535");
        Ipv4Endpoint address{};
        if (Error error = resolve_ipv4(target.address, target.port, address))
            return error;
        targets.push_back(address);
    }
    OwnedSocket fd(platform::socket_open(platform::SocketKind::kUdp));
    if (!fd)
        return system_error(ErrorKind::kSystem, "cannot open a socket", errno);
    // Needed for a broadcast target; it changes nothing for the others.
    if (!platform::socket_broadcast(fd.get()))
        return system_error(ErrorKind::kSystem, "cannot allow broadcast", errno);
    if (!options.local_address.empty()) {
        Ipv4Endpoint local{};
        if (Error error = resolve_ipv4(options.local_address, 0, local))
            return error;
        if (!platform::socket_bind(fd.get(), platform::Ipv4{local.address, local.port}))
            return system_error(ErrorKind::kSystem, "cannot bind to " + options.local_address,
                                errno);
    }
    // The details probe first: a server answers in order, so its details
    // come before its announcement and a count is reached with them.
    char details[kDetailsProbeSize] = {};
    // The probe goes out at its full kDetailsProbeSize, with zeros after the first
    // kDetailsProbeLength bytes.
    std::memcpy(details, kDetailsProbe, kDetailsProbeLength);
    for (const auto &target : targets) {
        for (const bool detailed : {true, false}) {
            if (detailed && !options.details)
                continue;
            if (platform::socket_send_to(fd.get(), detailed ? details : kProbe,
                                         detailed ? kDetailsProbeSize : kProbeLength,
                                         platform::Ipv4{target.address, target.port}) < 0)
                return system_error(ErrorKind::kSystem,
                                    "cannot send the probe to " + address_text(target) + ":" +
                                        std::to_string(target.port),
                                    errno);
        }
    }

    using Clock = std::chrono::steady_clock;
    // Fixed once, after the last probe, so arriving answers never extend the wait.
    const auto deadline = Clock::now() + options.timeout;
    // A count of 0 sets no limit and collects until the deadline. With a count of 1 the loop ends
    // at the first server added, and anything it sends later is not read.
    while (options.count == 0 || servers.size() < options.count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        platform::PollEntry waiting{fd.get(), platform::kReadable, 0};
        // The cap keeps the wait within an int. With 1500000 ms left, poll waits at most 1000000,
        // returns 0, and the next turn waits for the rest.
        const int ready =
            platform::poll_sockets(&waiting, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return system_error(ErrorKind::kSystem, "cannot wait for answers", errno);
        if (ready <= 0)
            continue;
        char buffer[2048];
        platform::Ipv4 sender{};
        const long long n =
            platform::socket_receive_from(fd.get(), buffer, sizeof buffer, &sender, false);
        if (n < 0)
            continue;
        // The entry takes the sender's address, not the probed one, so one broadcast can yield
        // several servers.
        FoundServer found{address_text(Ipv4Endpoint{sender.address, sender.port}), sender.port};
        // Only the exact announcement and a well-formed details answer
        // count; any other datagram is passed over.
        const bool announcement = n == static_cast<long long>(kAnnouncementLength) &&
                                  std::memcmp(buffer, kAnnouncement, kAnnouncementLength) == 0;
        if (!announcement &&
            !(options.details &&
              read_details(std::string_view(buffer, static_cast<size_t>(n)), found)))
            continue;
        auto known = std::find_if(servers.begin(), servers.end(), [&](const FoundServer &server) {
            return server.address == found.address && server.discovery_port == found.discovery_port;
        });
        // Details replace an entry in place, whereas a late announcement changes nothing and so
        // cannot wipe details already held.
        if (known == servers.end())
            servers.push_back(std::move(found));
        else if (found.detailed)
            *known = std::move(found);
    }
    // Running out of time is no error, even when no server answered.
    return {};
}

}  // namespace crateclashers::client
