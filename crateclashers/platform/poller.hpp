// Private to the library (not installed): waiting on sockets. A Poller for
// a large set that changes while a thread waits on it (epoll on Linux, poll
// on the other POSIX systems, WSAPoll on Windows), poll_sockets for the few
// sockets of one wait, and a Waker that a thread raises to end another's
// wait. A thread is never woken by closing the socket it waits on: the next
// accept may reuse the number, and the woken thread would act on another
// connection.
#pragma once

#include <cstdint>

#include "crateclashers/platform/socket.hpp"

namespace crateclashers::platform {

// What a wait watches for and what it found. Level-triggered on every
// system: a socket is reported at each wait while its condition holds.
inline constexpr unsigned kReadable = 1;     // bytes, a connection, or the peer's close
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kPeerClosed = 4;   // the peer closed or reset
inline constexpr unsigned kFailed = 8;       // the socket has failed (found only)
// Where the system has no peer-close event (POSIX poll, WSAPoll), a socket
// watched for kPeerClosed alone is watched for reading: once its peer has
// closed it is found kPeerClosed, and while bytes wait it is found
// kReadable at every wait, so its watcher reads them or stops watching.

// One socket of poll_sockets: the socket (kNoSocket: skipped), what to
// watch for; found is filled by the wait.
struct PollEntry {
    Socket socket;
    unsigned watch;
    unsigned found;
};

// Waits until an entry is ready or timeout_ms passes (-1: no limit): the
// number of entries found ready, 0 at the timeout, -1 with errno (EINTR:
// interrupted, the caller looks again).
int poll_sockets(PollEntry *entries, int count, int timeout_ms);

// Waits until one of the count descriptors at fds (standard streams, pipes,
// files; -1 entries skipped) would take bytes, wake is readable (kNoSocket:
// none), or timeout_ms passes (-1: no limit). Where the system cannot wait
// for room in a stream (a pipe on Windows), the wait ends after at most
// kStreamRetryMillis, and the caller tries its write again.
inline constexpr int kStreamRetryMillis = 10;
void wait_streams(const int *fds, int count, Socket wake, int timeout_ms);

// A found socket of a Poller, with the tag it was added with.
struct PollEvent {
    std::uint64_t tag;
    unsigned found;
};

// A set of sockets, each with a tag, that any thread may change while one
// thread waits on it; a change is seen by the wait in progress. After a
// removal the wait in progress may still report an event of that socket
// found before it: tags name what the caller can look up safely, never
// memory that the removal frees.
class Poller {
  public:
    Poller() = default;
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    ~Poller();

    // False with errno when the system gives no poller.
    bool open();
    void close();
    // Adds s, watching for watch; false with errno (EEXIST when s is in it).
    bool add(Socket s, unsigned watch, std::uint64_t tag);
    // Watches s, in the set, for watch with tag from now on.
    bool modify(Socket s, unsigned watch, std::uint64_t tag);
    // Takes s out of the set; do it before closing s.
    bool remove(Socket s);
    // Waits for at most capacity events or timeout_ms (-1: no limit): the
    // number of events, 0 at the timeout, -1 with errno (EINTR: look again).
    int wait(PollEvent *events, int capacity, int timeout_ms);

  private:
    struct Backend;
    Backend *backend_ = nullptr;
};

// Ends another thread's wait: raised, its socket is readable until cleared.
// An eventfd on Linux, a pipe on the other POSIX systems, a loopback socket
// pair on Windows.
class Waker {
  public:
    Waker() = default;
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    ~Waker();

    // False with errno when it cannot be made.
    bool open();
    void close();
    // Makes socket() readable; never waits, from any thread (on POSIX also
    // from a signal handler).
    void raise();
    // Takes back every raise so far; never waits.
    void clear();
    // What to watch for kReadable; kNoSocket before open.
    Socket socket() const { return read_; }

  private:
    Socket read_ = kNoSocket;
    Socket write_ = kNoSocket;  // the same as read_ for an eventfd
};

}  // namespace crateclashers::platform
