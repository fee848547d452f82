// The Poller and the Waker on Linux: epoll, level-triggered, and an eventfd.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "crateclashers/platform/poller.hpp"

namespace crateclashers::platform {

// Wraps an epoll instance behind the Poller and an eventfd behind the Waker. Each socket is
// registered with the caller's 64-bit tag, which the kernel hands back with its events, so wait
// needs no table of sockets. open must have succeeded before add, modify, remove or wait, as these
// go straight through backend_.
struct Poller::Backend {
    int epoll = -1;
};

namespace {

std::uint32_t events_of(unsigned watch) {
    std::uint32_t events = 0;
    if ((watch & kReadable) != 0)
        events |= EPOLLIN;
    if ((watch & kWritable) != 0)
        events |= EPOLLOUT;
    if ((watch & kPeerClosed) != 0)
        events |= EPOLLRDHUP;
    return events;
}

// epoll reports only what was asked for, besides a hang-up and a failure.
unsigned found_of(std::uint32_t events) {
    unsigned found = 0;
    if ((events & EPOLLERR) != 0)
        found |= kFailed;
    // A hang-up and a peer's half close share one bit; EPOLLIN | EPOLLRDHUP gives kPeerClosed |
    // kReadable, so bytes still unread show beside the close.
    if ((events & (EPOLLHUP | EPOLLRDHUP)) != 0)
        found |= kPeerClosed;
    if ((events & EPOLLOUT) != 0)
        found |= kWritable;
    if ((events & EPOLLIN) != 0)
        found |= kReadable;
    return found;
}

bool control(int epoll, int operation, Socket s, unsigned watch, std::uint64_t tag) {
    epoll_event event{};
    event.events = events_of(watch);
    event.data.u64 = tag;
    return epoll_ctl(epoll, operation, s, &event) == 0;
}

}  // namespace

Poller::~Poller() {
    close();
}

bool Poller::open() {
    close();
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return false;
    backend_ = new (std::nothrow) Backend{epoll};
    if (backend_ == nullptr) {
        ::close(epoll);
        // Set after ::close, which may change errno itself.
        errno = ENOMEM;
        return false;
    }
    return true;
}

void Poller::close() {
    if (backend_ == nullptr)
        return;
    ::close(backend_->epoll);
    delete backend_;
    backend_ = nullptr;
}

bool Poller::add(Socket s, unsigned watch, std::uint64_t tag) {
    return control(backend_->epoll, EPOLL_CTL_ADD, s, watch, tag);
}

// Replaces the whole watch set and the tag: passing kWritable alone ends an earlier kReadable.
bool Poller::modify(Socket s, unsigned watch, std::uint64_t tag) {
    return control(backend_->epoll, EPOLL_CTL_MOD, s, watch, tag);
}

bool Poller::remove(Socket s) {
    epoll_event unused{};
    return epoll_ctl(backend_->epoll, EPOLL_CTL_DEL, s, &unused) == 0;
}

int Poller::wait(PollEvent *events, int capacity, int timeout_ms) {
    epoll_event ready[64];
    // One call reports at most 64 sockets. With capacity 200 and 100 ready it gives 64;
    // level-triggered, the others are reported later while they stay ready.
    const int asked = capacity < 64 ? capacity : 64;
    const int count = epoll_wait(backend_->epoll, ready, asked > 0 ? asked : 1, timeout_ms);
    // 0 is a timeout; -1 leaves errno to the caller, EINTR included, with no retry here.
    if (count <= 0)
        return count;
    for (int i = 0; i < count; ++i)
        events[i] = PollEvent{ready[i].data.u64, found_of(ready[i].events)};
    return count;
}

Waker::~Waker() {
    close();
}

bool Waker::open() {
    close();
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return false;
    read_ = write_ = fd;
    return true;
}

// Both fields hold the same descriptor, so it is closed once, through read_.
void Waker::close() {
    if (read_ != kNoSocket)
        ::close(read_);
    read_ = write_ = kNoSocket;
}

void Waker::raise() {
    const int err = errno;  // a signal handler's caller keeps its errno
    const std::uint64_t one = 1;
    if (write(write_, &one, sizeof one) < 0) {
        // Only a counter at its limit refuses, and that one is raised.
    }
    errno = err;
}

void Waker::clear() {
    // One read takes the whole count to zero, so three raises need one clear.
    std::uint64_t count;
    if (read(read_, &count, sizeof count) < 0) {
        // Not raised: nothing to take back.
    }
}

}  // namespace crateclashers::platform
