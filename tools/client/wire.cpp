/*
 * Does the socket work over IPv4: opening a pair of TCP connections, sending text, splitting
 * received bytes into lines, and a UDP probe that collects answering addresses. Functions that can
 * fail for several reasons return the reason as text, empty on success. Descriptors are held by
 * UniqueFd, so an early return closes them. Waits with a limit compute a deadline once and poll
 * for what is left of it, so interruptions and partial data do not lengthen them.
 */
#include "client/wire.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace crateclashers {

// Both arrays end in a NUL that does not belong on the wire, hence the "sizeof - 1" where they are
// used: 33 bytes for the probe and 26 for the announcement.
const char kProbe[] = "looking for crateclashers servers";
const char kAnnouncement[] = "i'm a crateclashers server";

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int errnum) {
    return std::strerror(errnum);
}

// Milliseconds left until deadline, at least 0.
int remaining_ms(Clock::time_point deadline) {
    // The cast drops fractions, so with 0.6 ms left the result is 0 and the deadline counts as
    // reached.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string connect_tcp(const std::string &host, int port, UniqueFd &out) {
    sockaddr_in address{};
    if (std::string problem = resolve_ipv4(host, port, address); !problem.empty())
        return problem;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return "cannot open a socket: " + system_text(errno);
    int result;
    do {
        result = connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved at once, because the calls that build the message may change errno before it is
        // turned into text.
        const int connect_errno = errno;
        return "cannot connect to " + address_text(address) + ": " + system_text(connect_errno);
    }
    out = std::move(fd);
    return {};
}

}  // namespace

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and then keep
    // the closed number.
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        close(fd_);
}

// Leaves -1 behind, which the destructor skips, so after a move just one object closes the
// descriptor.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string resolve_ipv4(const std::string &host, int port, sockaddr_in &address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A dotted address is done here without a name lookup; other text goes on to getaddrinfo.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1)
        return {};
    addrinfo hints{};
    // Limits the results to IPv4, which is what makes the cast to sockaddr_in below valid. The
    // first result is used, and just its address is copied, so the port set above survives.
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || found == nullptr)
        return "unknown host '" + host + "': " + gai_strerror(status);
    address.sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return {};
}

std::string address_text(const sockaddr_in &address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// port may be at most 65534, since the second connection needs port + 1. If that one fails,
// request is still open and belongs to the caller.
std::string connect_client(const std::string &host, int port, UniqueFd &request, UniqueFd &notify) {
    if (std::string problem = connect_tcp(host, port, request); !problem.empty())
        return problem;
    return connect_tcp(host, port + 1, notify);
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL: a server that went away gives an error, not SIGPIPE.
        const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // send may take just a part: if 60 of 100 bytes went out, the next round sends the
        // remaining 40.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

LineReader::Result LineReader::next(std::string &line, int timeout_ms) {
    // Fixed once per call, so data trickling in without a newline cannot extend the wait. A
    // negative timeout does not use it, as poll then gets -1.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // Looks at kept bytes before touching the socket, because one read can bring several
        // lines: after "a\nb\nc" arrives, this call returns "a", the next "b" without reading, and
        // "c" waits for its newline.
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return Result::kLine;
        }
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = poll(&waiting, 1, timeout_ms < 0 ? -1 : remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            errno_ = errno;
            return Result::kError;
        }
        if (ready == 0)
            return Result::kTimeout;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            errno_ = errno;
            return Result::kError;
        }
        // The peer closed the connection; a last piece without a newline stays in pending_ and is
        // not handed out as a line.
        if (n == 0)
            return Result::kClosed;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

// Appends to servers without clearing it, and adds a sender again for each announcement it sends.
std::string discover(const std::string &host, bool broadcast, int port, int timeout_ms,
                     std::vector<sockaddr_in> &servers) {
    sockaddr_in target{};
    if (broadcast) {
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else if (std::string problem = resolve_ipv4(host, port, target); !problem.empty()) {
        return problem;
    }
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return "cannot open a socket: " + system_text(errno);
    const int on = 1;
    // Without this option the system refuses to send to the broadcast address.
    if (broadcast && setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return "cannot allow broadcast: " + system_text(errno);
    if (sendto(fd.get(), kProbe, sizeof kProbe - 1, 0, reinterpret_cast<const sockaddr *>(&target),
               sizeof target) < 0) {
        const int send_errno = errno;
        return "cannot send the probe to " + address_text(target) + ": " + system_text(send_errno);
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Keeps listening until the deadline even after an answer, as several servers may reply.
    // Running out of time is the normal end and counts as success.
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left == 0)
            return {};
        pollfd waiting{fd.get(), POLLIN, 0};
        const int ready = poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR)
            return "cannot wait for answers: " + system_text(errno);
        // Covers both a timeout and an interrupted poll; the top of the loop then works out the
        // time left and ends at 0.
        if (ready <= 0)
            continue;
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        // The buffer is much larger than the announcement, so a longer datagram that merely begins
        // with the same text shows a different length and is not counted.
        const ssize_t n = recvfrom(fd.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr *>(&sender), &length);
        // Only the exact announcement counts; an unreachable port (ICMP) or
        // another datagram is passed over.
        if (n == static_cast<ssize_t>(sizeof kAnnouncement - 1) &&
            std::memcmp(buffer, kAnnouncement, sizeof kAnnouncement - 1) == 0)
            servers.push_back(sender);
    }
}

}  // namespace crateclashers
