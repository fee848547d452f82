#include "support/lines.hpp"

#include <chrono>
#include <utility>

#include "support/net_peer.hpp"

namespace crateclashers::testing {

bool LineReader::take_line(std::string &line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos)
        return false;
    line = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    return true;
}

bool LineReader::take_notification(std::string &head, std::string &body) {
    const size_t first = pending_.find('\n');
    if (first == std::string::npos)
        return false;
    const size_t second = pending_.find('\n', first + 1);
    if (second == std::string::npos)
        return false;
    head = pending_.substr(0, first + 1);
    body = pending_.substr(first + 1, second - first);
    pending_.erase(0, second + 1);
    return true;
}

LineReader::Read LineReader::read_from(int fd, int timeout_ms) {
    if (!net::readable(fd, timeout_ms))
        return kTimeout;
    char buffer[65536];
    const long long n = net::receive(fd, buffer, sizeof buffer);
    if (n <= 0)
        return kClosed;
    pending_.append(buffer, static_cast<size_t>(n));
    return kData;
}

std::string LineReader::read_line(int fd, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (!take_line(line)) {
        if (read_from(fd, remaining_ms(deadline)) != kData)
            return "";
    }
    return line;
}

std::string LineReader::take_all() {
    return std::exchange(pending_, std::string());
}

}  // namespace crateclashers::testing
