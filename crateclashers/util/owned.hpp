// Private helpers of the library, its tools, benchmarks and tests (not
// installed): ownership of heap texts and descriptors, the heap text
// formatter, and the loops that write and read a whole buffer.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace crateclashers {

// Releases what malloc gave, for std::unique_ptr.
struct FreeDeleter {
    void operator()(void *pointer) const { free(pointer); }
};

// A heap text owned by its holder, released with free.
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A descriptor owned by its holder, closed when it goes; -1 holds nothing.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, then holds fd.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// New heap text formatted from format and args, or null when memory runs out.
inline HeapText vformat_text(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    HeapText text;
    if (length >= 0)
        text.reset(static_cast<char *>(malloc(static_cast<size_t>(length) + 1)));
    if (text != nullptr)
        vsnprintf(text.get(), static_cast<size_t>(length) + 1, format, again);
    va_end(again);
    return text;
}

// New heap text formatted from format, or null when memory runs out.
__attribute__((format(printf, 1, 2))) inline HeapText format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    HeapText text = vformat_text(format, args);
    va_end(args);
    return text;
}

// Writes all length bytes of text on fd, repeating for what the system did
// not take and after an interruption: true once all are written, false on
// the first other failure (errno tells it).
inline bool write_all(int fd, const void *text, size_t length) {
    const char *rest = static_cast<const char *>(text);
    while (length > 0) {
        const ssize_t written = write(fd, rest, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        rest += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Reads from fd into buffer until length bytes came or the end of the file,
// repeating after a short read and after an interruption: the number of bytes
// read, or -1 on the first other failure (errno tells it). One read asks for
// at most 1 GiB: Windows' read takes its count as an unsigned int (a larger
// one would be cut) and refuses one above INT_MAX.
inline ssize_t read_all(int fd, void *buffer, size_t length) {
    constexpr size_t kReadMax = size_t{1} << 30;
    char *rest = static_cast<char *>(buffer);
    size_t got = 0;
    while (got < length) {
        const size_t asked = length - got < kReadMax ? length - got : kReadMax;
        const ssize_t n = read(fd, rest + got, asked);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace crateclashers
