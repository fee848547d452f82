// Listening sockets on 127.0.0.1 at ports P and P + 1 (or P alone), for
// tests that play the server themselves: a silent one, one that sends
// chosen bytes, or one whose notification port refuses.
#pragma once

#include "support/net_peer.hpp"

namespace crateclashers::testing {

class ListeningPorts {
  public:
    // Listens on P and, when both, on P + 1. A port probed free can be taken
    // by a parallel test before it is bound: then other ports are tried.
    explicit ListeningPorts(bool both = true) {
        for (int attempt = 0; attempt < 10 && !bound_; ++attempt) {
            port_ = free_tcp_port_pair();
            bound_ = port_ > 0 && listen_on(0, port_) && (!both || listen_on(1, port_ + 1));
            if (!bound_) {
                fds_[0].reset();
                fds_[1].reset();
            }
        }
    }

    bool bound() const { return bound_; }
    int port() const { return port_; }
    // The next connection to P (slot 0) or P + 1 (slot 1), waiting for it;
    // empty on failure.
    net::UniqueFd accept(int slot) const {
        return net::accept_connection(fds_[slot].get());
    }

  private:
    bool listen_on(int slot, int port) {
        fds_[slot] = net::bind_loopback(net::kStream, port);
        return fds_[slot] && net::listen_socket(fds_[slot].get(), 4);
    }

    net::UniqueFd fds_[2];
    int port_ = 0;
    bool bound_ = false;
};

}  // namespace crateclashers::testing
