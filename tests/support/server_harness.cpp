#include "support/server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "crateclashers/server/crateclashers_server.hpp"
#include "support/net_peer.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Binds a new socket of type to 127.0.0.1:port (0: any free one); returns the
// descriptor and stores the port, or -1.
int bind_local(int type, int port, int *bound_port) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = net::loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    if (bound_port != nullptr)
        *bound_port = ntohs(address.sin_port);
    return fd;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for fd to be readable; false on a timeout.
bool readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, timeout_ms);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

}  // namespace

int free_tcp_port_pair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int port = 0;
        const int first = bind_local(SOCK_STREAM, 0, &port);
        if (first < 0)
            continue;
        if (port >= 65535) {
            ::close(first);
            continue;
        }
        const int second = bind_local(SOCK_STREAM, port + 1, nullptr);
        ::close(first);
        if (second >= 0) {
            ::close(second);
            return port;
        }
    }
    return -1;
}

int free_udp_port() {
    int port = 0;
    const int fd = bind_local(SOCK_DGRAM, 0, &port);
    if (fd < 0)
        return -1;
    ::close(fd);
    return port;
}

int start_tcp_server() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = free_tcp_port_pair();
        if (port > 0 && launch_tcp_server(port) == 1)
            return port;
    }
    ADD_FAILURE() << "no free pair of TCP ports for the server";
    return -1;
}

int start_udp_server() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = free_udp_port();
        if (port > 0 && launch_udp_server(port) == 1)
            return port;
    }
    return -1;
}

int connect_local(int port, const char *source) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (source != nullptr) {
        sockaddr_in local = net::loopback(0);
        inet_pton(AF_INET, source, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address = net::loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_for_clients(int count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (get_number_client() < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

GameClient::~GameClient() {
    close();
}

int GameClient::connect(int port, bool notify_first, bool wait, const char *source) {
    const int before = get_number_client();
    if (notify_first) {
        fds_[kNotify] = connect_local(port + 1, source);
        fds_[kRequest] = connect_local(port, source);
    } else {
        fds_[kRequest] = connect_local(port, source);
        fds_[kNotify] = connect_local(port + 1, source);
    }
    if (fds_[kRequest] < 0 || fds_[kNotify] < 0)
        return -1;
    if (!wait)
        return 0;
    if (!wait_for_clients(before + 1))
        return -1;
    id_ = get_number_client() - 1;
    return id_;
}

bool GameClient::open(Channel channel, int port, const char *source) {
    close_channel(channel);
    fds_[channel] = connect_local(port, source);
    pending_[channel].clear();
    return fds_[channel] >= 0;
}

bool GameClient::send(const std::string &bytes) {
    return ::send(fds_[kRequest], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string GameClient::read_line(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string &pending = pending_[channel];
    for (;;) {
        const size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending.substr(0, newline + 1);
            pending.erase(0, newline + 1);
            return line;
        }
        if (!readable(fds_[channel], remaining_ms(deadline)))
            return "";
        char buffer[65536];
        const ssize_t n = recv(fds_[channel], buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        pending.append(buffer, static_cast<size_t>(n));
    }
}

bool GameClient::wait_closed(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!readable(fds_[channel], remaining_ms(deadline)))
            return false;
        char buffer[65536];
        const ssize_t n = recv(fds_[channel], buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

std::string GameClient::drain(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string bytes = std::move(pending_[channel]);
    pending_[channel].clear();
    while (readable(fds_[channel], remaining_ms(deadline))) {
        char buffer[65536];
        const ssize_t n = recv(fds_[channel], buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void GameClient::close(bool reset) {
    close_channel(kRequest, reset);
    close_channel(kNotify, reset);
}

void GameClient::close_channel(Channel channel, bool reset) {
    int &fd = fds_[channel];
    if (fd < 0)
        return;
    if (reset) {
        linger option{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    ::close(fd);
    fd = -1;
}

Prober::Prober() {
    fd_ = bind_local(SOCK_DGRAM, 0, &port_);
}

Prober::~Prober() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool Prober::send(int port, const std::string &bytes) {
    sockaddr_in address = net::loopback(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&address),
                  sizeof address) == static_cast<ssize_t>(bytes.size());
}

bool Prober::receive(std::string &datagram, int timeout_ms) {
    if (!readable(fd_, timeout_ms))
        return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0)
        return false;
    datagram.assign(buffer, static_cast<size_t>(n));
    return true;
}

OutputCapture::OutputCapture(bool discard) : discard_(discard) {
    fflush(stdout);
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
    read_end_ = ends[0];
    for (int fd = 1; fd <= 2; ++fd) {
        saved_[fd - 1] = dup(fd);
        dup2(ends[1], fd);
    }
    ::close(ends[1]);
    reader_ = std::thread([this] { run(); });
}

OutputCapture::~OutputCapture() {
    finish();
}

void OutputCapture::run() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(read_end_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard guard(mutex_);
        if (n <= 0) {
            finished_ = true;
            changed_.notify_all();
            return;
        }
        if (!discard_)
            text_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::string OutputCapture::text() {
    std::lock_guard guard(mutex_);
    return text_;
}

size_t OutputCapture::count(const std::string &needle) {
    std::lock_guard guard(mutex_);
    return occurrences(text_, needle);
}

bool OutputCapture::wait_count(const std::string &needle, size_t wanted, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline,
                        [&] { return finished_ || occurrences(text_, needle) >= wanted; });
    return occurrences(text_, needle) >= wanted;
}

std::string OutputCapture::finish() {
    if (saved_[0] < 0)
        return text();
    fflush(stdout);
    for (int fd = 1; fd <= 2; ++fd) {
        dup2(saved_[fd - 1], fd);
        ::close(saved_[fd - 1]);
        saved_[fd - 1] = -1;
    }
    reader_.join();
    ::close(read_end_);
    read_end_ = -1;
    return text();
}

}  // namespace crateclashers::testing
