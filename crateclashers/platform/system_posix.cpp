// Streams, error texts and directories on Linux and the other POSIX systems.
// Linux's pwritev2 and the GNU strerror_r are used when the build has them
// in view; otherwise POSIX's poll then write and the XSI strerror_r.
// File offsets have 64 bits also where off_t would have 32 (32-bit glibc).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "crateclashers/platform/system.hpp"
#include "crateclashers/platform/mutex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace crateclashers::platform {

namespace {

// A write to a terminal or another stream without a non-blocking write takes
// at most this much once poll said it has room.
constexpr size_t kPolledChunk = 512;

bool ready_now(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// The XSI strerror_r fills buffer; the GNU one returns its text, which may
// or may not be the buffer. Overloads take whichever the library declares.
[[maybe_unused]] const char *text_of(int result, const char *buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *text_of(const char *result, const char *) {
    return result;
}

// Owns what scandir gave: every entry and the array.
class Scanned {
  public:
    Scanned() = default;
    Scanned(const Scanned &) = delete;
    Scanned &operator=(const Scanned &) = delete;
    ~Scanned() {
        for (int i = 0; i < count_; ++i)
            free(entries_[i]);
        free(entries_);
    }
    bool scan(const char *path) {
        count_ = scandir(path, &entries_, nullptr, alphasort);
        if (count_ >= 0)
            return true;
        entries_ = nullptr;
        count_ = 0;
        return false;
    }
    int count() const { return count_; }
    const dirent *operator[](int i) const { return entries_[i]; }

  private:
    dirent **entries_ = nullptr;
    int count_ = 0;
};

// By the type the directory reports where it reports one, else by the
// entry's own status, a link not followed, so both give the same answer.
bool is_regular(const char *path, const dirent *entry) {
#ifdef DT_UNKNOWN
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_REG;
#endif
    std::string full(path);
    full += '/';
    full += entry->d_name;
    struct stat status;
    return lstat(full.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

long long stream_write_nowait(int fd, const void *bytes, std::size_t length) {
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    for (;;) {
#ifdef RWF_NOWAIT
        const iovec part{const_cast<void *>(bytes), length};
        const ssize_t written = regular ? write(fd, bytes, length)
                                        : pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
#else
        const ssize_t written = regular ? write(fd, bytes, length) : -1;
        if (!regular)
            errno = EOPNOTSUPP;
#endif
        if (written >= 0)
            return written;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return kStreamWouldBlock;
        if (regular || (errno != EOPNOTSUPP && errno != EINVAL))
            return kStreamBroken;
        // Streams without a non-blocking write (terminals, older kernels'
        // pipes, other systems) are asked first whether they take bytes now,
        // and then get no more than the room poll promises: PIPE_BUF bytes
        // in a pipe or socket.
        if (!ready_now(fd))
            return kStreamWouldBlock;
        const size_t chunk = std::min(length, S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)
                                                  ? static_cast<size_t>(PIPE_BUF)
                                                  : kPolledChunk);
        const ssize_t plain = write(fd, bytes, chunk);
        if (plain >= 0)
            return plain;
        if (errno != EINTR)
            return errno == EAGAIN ? kStreamWouldBlock : kStreamBroken;
    }
}

QueueMutex::QueueMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
#if defined(__GLIBC__) && defined(__USE_GNU)
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

bool same_stream_file(int a, int b) {
    struct stat first;
    struct stat second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

const char *error_text(int err, char *buffer, std::size_t size) {
    if (size > 0)
        buffer[0] = '\0';
    return text_of(strerror_r(err, buffer, size), buffer);
}

int list_directory(const char *path, std::vector<DirectoryEntry> &entries) {
    entries.clear();
    Scanned scanned;
    if (!scanned.scan(path))
        return -1;
    try {
        entries.reserve(static_cast<size_t>(scanned.count()));
        for (int i = 0; i < scanned.count(); ++i) {
            const char *name = scanned[i]->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            entries.push_back(DirectoryEntry{name, is_regular(path, scanned[i])});
        }
    } catch (const std::bad_alloc &) {
        entries.clear();
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int open_file(const char *path, bool write, int mode) {
    return open(path, (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

int duplicate_descriptor(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

long long seek_file(int fd, long long offset, int whence) {
    return lseek(fd, static_cast<off_t>(offset), whence);
}

long long descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<long long>(limit.rlim_cur);
}

int reserve_descriptor() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void release_descriptor(int reserved) {
    if (reserved >= 0)
        close(reserved);
}

void give_back_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace crateclashers::platform
