#include "support/server_harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "crateclashers/server/crateclashers_server.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int start_tcp_server() {
    // A pair probed free may be taken before the server binds it: try another.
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
    ADD_FAILURE() << "no free UDP port for the discovery responder";
    return -1;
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

bool GameClient::send(const std::string &bytes) {
    return ::send(fds_[kRequest], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string GameClient::read_line(Channel channel, int timeout_ms) {
    return lines_[channel].read_line(fds_[channel], timeout_ms);
}

bool GameClient::wait_closed(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!net::readable(fds_[channel], remaining_ms(deadline)))
            return false;
        char buffer[65536];
        const ssize_t n = recv(fds_[channel], buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

std::string GameClient::drain(Channel channel, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    LineReader &lines = lines_[channel];
    while (lines.read_from(fds_[channel], remaining_ms(deadline)) == LineReader::kData) {
    }
    return lines.take_all();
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
    net::UniqueFd fd = net::udp_peer();
    port_ = fd ? net::local_port(fd.get()) : 0;
    fd_ = fd.release();
}

Prober::~Prober() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool Prober::send(int port, const std::string &bytes) {
    return net::udp_send(fd_, port, bytes);
}

bool Prober::receive(std::string &datagram, int timeout_ms) {
    const std::optional<std::string> answer = net::recv_within(fd_, timeout_ms, 4096);
    if (!answer)
        return false;
    datagram = *answer;
    return true;
}

}  // namespace crateclashers::testing
