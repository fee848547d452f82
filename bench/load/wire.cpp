#include "wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace crateclashers::bench {

UniqueFd connect_local(int port, int max_segment) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (max_segment > 0)
        setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return UniqueFd();
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

UniqueFd listen_local(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), SOMAXCONN) != 0)
        return UniqueFd();
    return fd;
}

int listen_local_pair(UniqueFd &request, UniqueFd &notify) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd first = listen_local(0);
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        if (!first || getsockname(first.get(), reinterpret_cast<sockaddr *>(&addr), &length) != 0)
            continue;
        const int port = ntohs(addr.sin_port);
        if (port >= 65535)
            continue;
        UniqueFd second = listen_local(port + 1);
        if (!second)
            continue;
        request = std::move(first);
        notify = std::move(second);
        return port;
    }
    return 0;
}

bool accept_pair(int request_listener, int notify_listener, UniqueFd &request, UniqueFd &notify) {
    UniqueFd first(accept4(request_listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!first)
        return false;
    UniqueFd second(accept4(notify_listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!second)
        return false;
    request = std::move(first);
    notify = std::move(second);
    return true;
}

bool left_body_ok(const std::string &line) {
    static const std::string head = "{\"id\": ";
    if (line.size() < head.size() + 2 || line.compare(0, head.size(), head) != 0 ||
        line.back() != '}')
        return false;
    for (size_t i = head.size(); i + 1 < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return true;
}

ssize_t LineReader::fill(int fd) {
    char buffer[4096];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        pending_.append(buffer, static_cast<size_t>(n));
    return n;
}

bool LineReader::next_line(std::string &line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos)
        return false;
    line.assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    return true;
}

LineWait wait_line(int fd, LineReader &reader, std::string &line, Clock::time_point deadline) {
    while (!reader.next_line(line)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return LineWait::kTimeout;
        pollfd ready = {fd, POLLIN, 0};
        const int events = poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (events < 0 && errno != EINTR)
            return LineWait::kClosed;
        if (events > 0 && reader.fill(fd) <= 0)
            return LineWait::kClosed;
    }
    return LineWait::kLine;
}

}  // namespace crateclashers::bench
