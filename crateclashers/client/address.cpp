#include "crateclashers/client/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <memory>

namespace crateclashers::client {

Error resolve_ipv4(const std::string &host, int port, sockaddr_in &address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        return {};
    }
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    if (status != 0 || found == nullptr)
        return make_error(ErrorKind::kConnect,
                          "unknown host '" + host + "': " + gai_strerror(status));
    address.sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    return {};
}

std::string address_text(const sockaddr_in &address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

}  // namespace crateclashers::client
