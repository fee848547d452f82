#include "support/capture.hpp"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "crateclashers/log/progress.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32

// A copy of fd that a started program does not inherit.
int duplicate(int fd) {
    return _dup(fd);
}

int open_null() {
    return _open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

void close_fd(int fd) {
    _close(fd);
}

// A new scratch file, written only at its end, and its name: Windows reads
// it by its name (a second descriptor of its own, so that no read moves the
// writers' position) and removes it once closed.
UniqueFd scratch_file(std::string &path) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = (std::filesystem::temp_directory_path() /
                ("crateclashers-capture-" + std::to_string(random() % 1000000000000ULL)))
                   .string();
        UniqueFd fd(_open(path.c_str(),
                          _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE));
        if (fd)
            return fd;
    }
    throw std::runtime_error("no scratch file for the capture");
}

std::string read_capture(int, const std::string &path) {
    return read_file(path);
}

void remove_capture(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

#else

// A copy of fd that a started program does not inherit.
int duplicate(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int open_null() {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

void close_fd(int fd) {
    close(fd);
}

// A new, already unlinked scratch file, written only at its end (path stays
// empty: it has no name).
UniqueFd scratch_file(std::string &path) {
    char name[] = "/tmp/crateclashers-capture-XXXXXX";
    UniqueFd fd(mkostemp(name, O_CLOEXEC | O_APPEND));
    if (!fd)
        throw std::runtime_error("mkostemp failed");
    unlink(name);
    path.clear();
    return fd;
}

// The bytes of fd from its start, read without moving its offset.
std::string read_capture(int fd, const std::string &) {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

void remove_capture(const std::string &) {}

#endif

}  // namespace

std::string system_text(int err) {
    char buffer[256];
    return platform::error_text(err, buffer, sizeof buffer);
}

OutputCapture::OutputCapture(bool discard) : OutputCapture({1, 2}, discard) {}

OutputCapture::OutputCapture(std::initializer_list<int> fds, bool discard) {
    UniqueFd file = discard ? UniqueFd(open_null()) : scratch_file(path_);
    if (!file)
        throw std::runtime_error("no file for the capture");
    // Lines queued before the capture go where the descriptors point now.
    progress_flush();
    fflush(stdout);
    fflush(stderr);
    size_t i = 0;
    for (const int fd : fds) {
        saved_[i] = duplicate(fd);
        fds_[i++] = fd;
        if (saved_[i - 1] < 0 || dup2(file.get(), fd) < 0) {
            finish();  // puts back what was already redirected
            throw std::runtime_error("cannot redirect a descriptor for the capture");
        }
    }
    if (!discard)
        file_ = file.release();
}

OutputCapture::~OutputCapture() {
    finish();
}

std::string OutputCapture::text() {
    if (finished_)
        return text_;
    // The queued lines reach the file now (a file takes them all at once).
    progress_flush();
    return file_ >= 0 ? read_capture(file_, path_) : std::string();
}

size_t OutputCapture::count(const std::string &needle) {
    return occurrences(text(), needle);
}

bool OutputCapture::wait_count(const std::string &needle, size_t wanted, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Server threads write when they will: look again until the lines are
    // there or the deadline has passed.
    while (count(needle) < wanted) {
        if (finished_ || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string OutputCapture::finish() {
    if (finished_)
        return text_;
    progress_flush();
    fflush(stdout);
    fflush(stderr);
    for (size_t i = 0; i < 2; ++i) {
        if (saved_[i] < 0)
            continue;
        dup2(saved_[i], fds_[i]);
        close_fd(saved_[i]);
        saved_[i] = -1;
    }
    text_ = text();
    finished_ = true;
    if (file_ >= 0)
        close_fd(file_);
    file_ = -1;
    remove_capture(path_);
    return text_;
}

#ifndef _WIN32

ChildResult run_child(const std::function<int()> &body, bool drop_privileges) {
    std::string unnamed;
    const UniqueFd out = scratch_file(unnamed);
    const UniqueFd err = scratch_file(unnamed);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out.get(), STDOUT_FILENO);
        dup2(err.get(), STDERR_FILENO);
        if (drop_privileges && geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
        }
        const int status = body();
        fflush(stdout);
        progress_flush();
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_capture(out.get(), unnamed),
            read_capture(err.get(), unnamed)};
}

#endif  // !_WIN32

std::string read_until(int fd, const std::string &marker, int timeout_ms) {
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
#ifndef _WIN32
        // Windows has no poll of a pipe: there the read waits for bytes or
        // the end of the stream.
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 1000) <= 0)
            continue;
#endif
        char buffer[65536];
        const auto n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace crateclashers::testing
