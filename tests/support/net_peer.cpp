#include "support/net_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace crateclashers::testing::net {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

int local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int free_port(int type) {
    UniqueFd fd(socket(AF_INET, type, 0));
    const sockaddr_in address = loopback(0);
    if (fd.get() < 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("no free port");
    return local_port(fd.get());
}

UniqueFd bind_port(int type, int port) {
    UniqueFd fd(socket(AF_INET, type, 0));
    const int reuse = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

UniqueFd tcp_connect(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    if (fd.get() < 0 ||
        connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to 127.0.0.1 failed");
    return fd;
}

UniqueFd udp_peer() {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in address = loopback(0);
    if (fd.get() < 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("no UDP socket on 127.0.0.1");
    return fd;
}

bool udp_send(int fd, int port, const std::string &bytes) {
    const sockaddr_in address = loopback(port);
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr *>(&address), sizeof address);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> recv_within(int fd, int timeout_ms, size_t max) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) != 1)
        return std::nullopt;
    std::string bytes(max, '\0');
    const ssize_t n = recv(fd, bytes.data(), max, 0);
    if (n < 0)
        return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

std::string read_until_closed(int fd, int timeout_ms) {
    std::string all;
    for (;;) {
        const std::optional<std::string> part = recv_within(fd, timeout_ms);
        if (!part || part->empty())
            return all;
        all += *part;
    }
}

}  // namespace crateclashers::testing::net
