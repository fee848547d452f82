// Private to the library (not installed): how the bytes of a client's
// request connection are cut into requests, whatever segments they came in.
//
// A request carries no length, so its end is what it visibly needs: a POST
// ends where its object's opening brace is matched (the newline right after
// it is its own), a GET at its newline or with the reception that brought a
// byte of its resource. A request still visibly incomplete waits for more
// bytes, up to kRequestMax in all and kRequestWait after the last byte; it is
// then read as it stands. Bytes after a complete request begin the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "crateclashers/server/client.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers {

// How long a request that is still incomplete waits for its next bytes,
// counted from the last byte received: a lost segment is sent again after at
// least 200 ms.
inline constexpr auto kRequestWait = std::chrono::milliseconds(1000);

// The bytes received on one request connection and not served yet: the
// current request from bytes[0] on, and whatever follows it. It lives on the
// stack of the thread that reads the connection.
struct RequestStream {
    Client *client = nullptr;  // whose bytes these are
    size_t length = 0;         // bytes held
    // The last request was a POST that ended at its closing brace with
    // nothing after it yet: a newline that comes first is that request's own.
    bool after_post = false;
    // A NUL ended the last reception (the rest of that reception was not
    // kept): the request in progress ends with the bytes held.
    bool nul_ended = false;
    // The client was paired by address before its request connection sent
    // a byte: its first bytes may be a join line that came too late for the
    // acceptor, which its thread checks before they are served.
    bool join_line_open = false;
    // While join_line_open: until when the notification connection is
    // looked at for a join line, and whether it began one.
    std::chrono::steady_clock::time_point join_deadline{};
    bool notify_began = false;
    char bytes[kRequestMax + 1];
};

// Where the request at the start of bytes ends.
struct RequestFrame {
    bool complete = false;
    size_t end = 0;           // its text is bytes[0, end)
    bool after_post = false;  // it ended at its closing brace, the last byte held
};

// The request at the start of the length bytes held. With final set no more
// bytes can belong to it (a NUL, the request limit, a deadline, the peer's
// close): an incomplete request is then complete with every byte held.
RequestFrame frame_request(const char *bytes, size_t length, bool final);

// The stream of the calling thread for client, for readers other than the
// client's own thread (which keeps one on its stack): emptied when the
// thread last read another client. Null when it cannot be made.
RequestStream *thread_request_stream(Client *client);

// What reassembly has done since the process started, for tests and
// diagnosis: receptions after which a request was incomplete and waited for
// more, and requests whose bytes came in more than one reception.
struct ReassemblyCounts {
    uint64_t waits;
    uint64_t reassembled;
};
ReassemblyCounts reassembly_counts();
void count_request_wait();
void count_reassembled_request();

}  // namespace crateclashers
