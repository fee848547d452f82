// The Waker on the POSIX systems without an eventfd: a pipe, both ends
// non-blocking and close-on-exec. A full pipe is raised already.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "crateclashers/platform/poller.hpp"

namespace crateclashers::platform {

namespace {

bool set_flags(int fd) {
    const int descriptor = fcntl(fd, F_GETFD);
    const int status = fcntl(fd, F_GETFL);
    return descriptor >= 0 && status >= 0 && fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0 &&
           fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0;
}

}  // namespace

Waker::~Waker() {
    close();
}

bool Waker::open() {
    close();
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    if (!set_flags(ends[0]) || !set_flags(ends[1])) {
        const int err = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = err;
        return false;
    }
    read_ = ends[0];
    write_ = ends[1];
    return true;
}

void Waker::close() {
    if (read_ != kNoSocket)
        ::close(read_);
    if (write_ != kNoSocket)
        ::close(write_);
    read_ = write_ = kNoSocket;
}

void Waker::raise() {
    const int err = errno;  // a signal handler's caller keeps its errno
    const char byte = 1;
    while (write(write_, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = err;
}

void Waker::clear() {
    char bytes[64];
    for (;;) {
        const ssize_t got = read(read_, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < static_cast<ssize_t>(sizeof bytes))
            return;
    }
}

}  // namespace crateclashers::platform
