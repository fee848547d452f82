// poll_sockets and wait_streams on Linux and the other POSIX systems: poll,
// with Linux's POLLRDHUP for the peer's close where the build has it in view.
#include <poll.h>

#include <cerrno>
#include <vector>

#include "crateclashers/platform/poller.hpp"

namespace crateclashers::platform {

namespace {

short events_of(unsigned watch) {
    short events = 0;
    if ((watch & kReadable) != 0)
        events |= POLLIN;
    if ((watch & kWritable) != 0)
        events |= POLLOUT;
    if ((watch & kPeerClosed) != 0) {
#ifdef POLLRDHUP
        events |= POLLRDHUP;
#else
        events |= POLLIN;  // the close reads as the end of the stream
#endif
    }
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
#ifdef POLLRDHUP
    if ((revents & POLLRDHUP) != 0)
        found |= kPeerClosed;
#endif
    if ((revents & POLLOUT) != 0 && (watch & kWritable) != 0)
        found |= kWritable;
    // A reader reads the end of the stream or the failure.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (watch & kReadable) != 0)
        found |= kReadable;
#ifndef POLLRDHUP
    else if ((revents & POLLIN) != 0 && (watch & kPeerClosed) != 0)
        found |= socket_peer_closed(s) ? kPeerClosed : kReadable;
#else
    (void)s;
#endif
    return found;
}

}  // namespace

int poll_sockets(PollEntry *entries, int count, int timeout_ms) {
    std::vector<pollfd> polled(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        entries[i].found = 0;
        polled[static_cast<size_t>(i)] = pollfd{entries[i].socket, events_of(entries[i].watch), 0};
    }
    const int ready = poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout_ms);
    if (ready <= 0)
        return ready;
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const short revents = polled[static_cast<size_t>(i)].revents;
        if (revents == 0 || entries[i].socket == kNoSocket)
            continue;
        entries[i].found = found_of(entries[i].socket, entries[i].watch, revents);
        if (entries[i].found != 0)
            ++found;
    }
    return found;
}

void wait_streams(const int *fds, int count, Socket wake, int timeout_ms) {
    pollfd entries[8];
    nfds_t used = 0;
    for (int i = 0; i < count && used < 7; ++i) {
        if (fds[i] >= 0)
            entries[used++] = pollfd{fds[i], POLLOUT, 0};
    }
    if (wake != kNoSocket)
        entries[used++] = pollfd{wake, POLLIN, 0};
    if (poll(entries, used, timeout_ms) < 0) {
        // Interrupted: the caller looks again.
    }
}

}  // namespace crateclashers::platform
