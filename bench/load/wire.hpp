// The client end of the game protocol as the load tool speaks it: loopback
// connections and the bytes of one connection taken line by line, on the
// sockets of the platform layer.
#pragma once

#include <chrono>
#include <string>

#include "crateclashers/client/owned_socket.hpp"
#include "crateclashers/platform/socket.hpp"

namespace crateclashers::bench {

using platform::Socket;
// A socket closed when its holder goes.
using OwnedSocket = client::OwnedSocket;

// A connection to 127.0.0.1:port with TCP_NODELAY (a request is one whole
// write: nothing is gained by holding it back); holds nothing on failure.
// A positive max_segment is set as TCP_MAXSEG before connecting, where the
// system has it, so the connection announces that segment size to the server.
OwnedSocket connect_local(int port, int max_segment = 0);

// A socket listening on 127.0.0.1:port (0: a free port) with SO_REUSEADDR;
// holds nothing on failure.
OwnedSocket listen_local(int port);

// Sockets listening on 127.0.0.1:P (request) and P + 1 (notify), for a P the
// system chose; P, or 0 with nothing held when no pair could be had.
int listen_local_pair(OwnedSocket &request, OwnedSocket &notify);

// The next connection on each listener, the request one first: one client's
// two connections, paired in arrival order; false, with nothing held, when
// either accept fails or stop (a Waker's socket; kNoSocket: none) is raised
// while it waits.
bool accept_pair(Socket request_listener, Socket notify_listener, OwnedSocket &request,
                 OwnedSocket &notify, Socket stop = platform::kNoSocket);

// Sends all length bytes, waiting for room: false on the first failure.
bool send_all(Socket s, const void *data, size_t length);
inline bool send_all(Socket s, const std::string &text) {
    return send_all(s, text.data(), text.size());
}

// Waits until s is readable (bytes, the peer's close or a failure) or
// timeout_ms passes (-1: no limit): true when readable.
bool wait_readable(Socket s, int timeout_ms);

// One reception that never waits: the byte count, 0 at the end, -1 when
// nothing waits or on a failure.
long long receive_now(Socket s, void *buffer, size_t length);

// The host tells the others when a client leaves (a stalled one it cut off,
// or the clients of a run before on a host that goes on running): {"id": N}
// under this head. Such a notification is no say and no fault.
inline constexpr char kLeftHead[] = "POST left";
bool left_body_ok(const std::string &line);

// The bytes of one connection, handed out line by line.
class LineReader {
  public:
    // One reception of what is there: the byte count, 0 at the end, -1 on error.
    long long fill(Socket s);
    // Takes the next whole line, without its newline.
    bool next_line(std::string &line);
    bool empty() const { return pending_.empty(); }
    void clear() { pending_.clear(); }

  private:
    std::string pending_;
};

using Clock = std::chrono::steady_clock;

enum class LineWait { kLine, kTimeout, kClosed };

// Reads s into reader until it holds a whole line, which goes into line:
// kLine; kTimeout when the deadline passed first, kClosed when the connection
// ended or failed first (reader.empty() then tells a missing line from a cut one).
LineWait wait_line(Socket s, LineReader &reader, std::string &line, Clock::time_point deadline);

}  // namespace crateclashers::bench
