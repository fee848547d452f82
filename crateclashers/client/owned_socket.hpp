// Private to the client library (not installed): a socket of the platform
// layer that is closed when its holder goes.
#pragma once

#include <utility>

#include "crateclashers/platform/socket.hpp"

namespace crateclashers::client {

class OwnedSocket {
  public:
    OwnedSocket() = default;
    explicit OwnedSocket(platform::Socket s) : s_(s) {}
    OwnedSocket(OwnedSocket &&other) noexcept : s_(other.release()) {}
    OwnedSocket &operator=(OwnedSocket &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwnedSocket(const OwnedSocket &) = delete;
    OwnedSocket &operator=(const OwnedSocket &) = delete;
    ~OwnedSocket() { reset(); }

    platform::Socket get() const { return s_; }
    explicit operator bool() const { return s_ != platform::kNoSocket; }
    // Gives the socket up to the caller, who closes it.
    platform::Socket release() { return std::exchange(s_, platform::kNoSocket); }
    void reset(platform::Socket s = platform::kNoSocket) {
        if (s_ != platform::kNoSocket)
            platform::socket_close(s_);
        s_ = s;
    }

  private:
    platform::Socket s_ = platform::kNoSocket;
};

}  // namespace crateclashers::client
