// poll_sockets, wait_streams and the Waker on Windows: WSAPoll, and a connected pair of
// loopback sockets (Windows has no pipe that WSAPoll can wait on).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <vector>

#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/win32_errors.hpp"

namespace crateclashers::platform {

namespace {

short events_of(unsigned watch) {
    short events = 0;
    // WSAPoll refuses any flag beyond these two; the peer's close reads as
    // the end of the stream.
    if ((watch & (kReadable | kPeerClosed)) != 0)
        events |= POLLRDNORM;
    if ((watch & kWritable) != 0)
        events |= POLLWRNORM;
    return events;
}

unsigned found_of(Socket s, unsigned watch, short revents) {
    if ((revents & POLLNVAL) != 0)
        return kFailed;
    unsigned found = 0;
    if ((revents & POLLERR) != 0)
        found |= kFailed;
    if ((revents & POLLHUP) != 0)
        found |= kPeerClosed;
    if ((revents & POLLWRNORM) != 0 && (watch & kWritable) != 0)
        found |= kWritable;
    if ((revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0 && (watch & kReadable) != 0)
        found |= kReadable;
    else if ((revents & POLLRDNORM) != 0 && (watch & kPeerClosed) != 0)
        found |= socket_peer_closed(s) ? kPeerClosed : kReadable;
    return found;
}

}  // namespace

int poll_sockets(PollEntry *entries, int count, int timeout_ms) {
    std::vector<WSAPOLLFD> polled;
    std::vector<int> index;
    for (int i = 0; i < count; ++i) {
        entries[i].found = 0;
        if (entries[i].socket == kNoSocket)
            continue;
        polled.push_back(WSAPOLLFD{entries[i].socket, events_of(entries[i].watch), 0});
        index.push_back(i);
    }
    if (polled.empty()) {
        // WSAPoll refuses an empty set: a wait on nothing is a sleep.
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    const int ready = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
    if (ready == SOCKET_ERROR) {
        errno = errno_of_wsa(WSAGetLastError());
        return -1;
    }
    if (ready == 0)
        return 0;
    int found = 0;
    for (size_t j = 0; j < polled.size(); ++j) {
        if (polled[j].revents == 0)
            continue;
        PollEntry &entry = entries[index[j]];
        entry.found = found_of(entry.socket, entry.watch, polled[j].revents);
        if (entry.found != 0)
            ++found;
    }
    return found;
}

// Windows waits for no room in a pipe, a console or a file: a wait for a
// stream is a wait for the waker of at most kStreamRetryMillis.
void wait_streams(const int *, int count, Socket wake, int timeout_ms) {
    const int wait_ms = count > 0 && (timeout_ms < 0 || timeout_ms > kStreamRetryMillis)
                            ? kStreamRetryMillis
                            : timeout_ms;
    PollEntry entry{wake, kReadable, 0};
    poll_sockets(&entry, 1, wait_ms);
}

Waker::~Waker() {
    close();
}

bool Waker::open() {
    close();
    // A listener on a port of the loopback that the system picks, one
    // connection to it, and the listener closed at once. The accepted
    // connection must be the one made here, not another program's.
    struct Owned {
        Socket s = kNoSocket;
        ~Owned() {
            if (s != kNoSocket)
                socket_close(s);
        }
    } listener, writer, reader;
    Ipv4 at{};
    Ipv4 mine{};
    Ipv4 peer{};
    listener.s = socket_open(SocketKind::kTcp);
    if (listener.s == kNoSocket || !socket_bind(listener.s, Ipv4{kLoopback, 0}) ||
        !socket_listen(listener.s) || !socket_local_address(listener.s, &at))
        return false;
    writer.s = socket_open(SocketKind::kTcp);
    if (writer.s == kNoSocket || !socket_connect(writer.s, at) ||
        !socket_local_address(writer.s, &mine))
        return false;
    PollEntry entry{listener.s, kReadable, 0};
    if (poll_sockets(&entry, 1, 10000) != 1)
        return false;
    reader.s = socket_accept(listener.s, &peer);
    if (reader.s == kNoSocket)
        return false;
    if (peer.address != mine.address || peer.port != mine.port) {
        errno = ECONNREFUSED;
        return false;
    }
    socket_no_delay(writer.s);
    read_ = reader.s;
    write_ = writer.s;
    reader.s = writer.s = kNoSocket;
    return true;
}

void Waker::close() {
    if (read_ != kNoSocket)
        socket_close(read_);
    if (write_ != kNoSocket)
        socket_close(write_);
    read_ = write_ = kNoSocket;
}

void Waker::raise() {
    const int err = errno;
    // A full connection is raised already.
    const char byte = 1;
    send(write_, &byte, 1, 0);
    errno = err;
}

void Waker::clear() {
    char bytes[64];
    while (recv(read_, bytes, sizeof bytes, 0) == static_cast<int>(sizeof bytes)) {
    }
}

}  // namespace crateclashers::platform
