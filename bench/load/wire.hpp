// The client end of the game protocol as the load tool speaks it: loopback
// connections and the bytes of one connection taken line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "crateclashers/util/owned.hpp"

namespace crateclashers::bench {

// A connection to 127.0.0.1:port with TCP_NODELAY (a request is one whole
// write: nothing is gained by holding it back); holds nothing on failure.
// A positive max_segment is set as TCP_MAXSEG before connecting, so the
// connection announces that segment size to the server.
UniqueFd connect_local(int port, int max_segment = 0);

// A socket listening on 127.0.0.1:port (0: a free port) with SO_REUSEADDR;
// holds nothing on failure.
UniqueFd listen_local(int port);

// Sockets listening on 127.0.0.1:P (request) and P + 1 (notify), for a P the
// system chose; P, or 0 with nothing held when no pair could be had.
int listen_local_pair(UniqueFd &request, UniqueFd &notify);

// The next connection on each listener, the request one first: one client's
// two connections, paired in arrival order; false, with nothing held, when
// either accept fails.
bool accept_pair(int request_listener, int notify_listener, UniqueFd &request, UniqueFd &notify);

// The host tells the others when a client leaves (a stalled one it cut off,
// or the clients of a run before on a host that goes on running): {"id": N}
// under this head. Such a notification is no say and no fault.
inline constexpr char kLeftHead[] = "POST left";
bool left_body_ok(const std::string &line);

// The bytes of one connection, handed out line by line.
class LineReader {
  public:
    // One read of what is there: the byte count, 0 at the end, -1 on error.
    ssize_t fill(int fd);
    // Takes the next whole line, without its newline.
    bool next_line(std::string &line);
    bool empty() const { return pending_.empty(); }
    void clear() { pending_.clear(); }

  private:
    std::string pending_;
};

using Clock = std::chrono::steady_clock;

enum class LineWait { kLine, kTimeout, kClosed };

// Reads fd into reader until it holds a whole line, which goes into line:
// kLine; kTimeout when the deadline passed first, kClosed when the connection
// ended or failed first (reader.empty() then tells a missing line from a cut one).
LineWait wait_line(int fd, LineReader &reader, std::string &line, Clock::time_point deadline);

}  // namespace crateclashers::bench
