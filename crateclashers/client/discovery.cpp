#include "crateclashers/client/discovery.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "crateclashers/client/address.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers::client {

Error discover(const DiscoverOptions &options, std::vector<FoundServer> &servers) {
    std::vector<sockaddr_in> targets;
    for (const auto &target : options.targets) {
        if (target.port < 1 || target.port > 65535)
            return make_error(ErrorKind::kRefused,
                              "port " + std::to_string(target.port) + " is not from 1 to 65535");
        sockaddr_in address{};
        if (Error error = resolve_ipv4(target.address, target.port, address))
            return error;
        targets.push_back(address);
    }
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return system_error(ErrorKind::kSystem, "cannot open a socket", errno);
    // Needed for a broadcast target; it changes nothing for the others.
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return system_error(ErrorKind::kSystem, "cannot allow broadcast", errno);
    if (!options.local_address.empty()) {
        sockaddr_in local{};
        if (Error error = resolve_ipv4(options.local_address, 0, local))
            return error;
        if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            return system_error(ErrorKind::kSystem, "cannot bind to " + options.local_address,
                                errno);
    }
    for (const auto &target : targets) {
        if (sendto(fd.get(), kProbe, kProbeLength, 0, reinterpret_cast<const sockaddr *>(&target),
                   sizeof target) < 0)
            return system_error(ErrorKind::kSystem,
                                "cannot send the probe to " + address_text(target) + ":" +
                                    std::to_string(ntohs(target.sin_port)),
                                errno);
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeout;
    while (options.count == 0 || servers.size() < options.count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd waiting{fd.get(), POLLIN, 0};
        const int ready = poll(&waiting, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return system_error(ErrorKind::kSystem, "cannot wait for answers", errno);
        if (ready <= 0)
            continue;
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = recvfrom(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&sender), &length);
        // Only the exact announcement counts; any other datagram is passed over.
        if (n != static_cast<ssize_t>(kAnnouncementLength) ||
            std::memcmp(buffer, kAnnouncement, kAnnouncementLength) != 0)
            continue;
        FoundServer found{address_text(sender), ntohs(sender.sin_port)};
        bool known = false;
        for (const auto &server : servers)
            known = known || (server.address == found.address &&
                              server.discovery_port == found.discovery_port);
        if (!known)
            servers.push_back(std::move(found));
    }
    return {};
}

}  // namespace crateclashers::client
