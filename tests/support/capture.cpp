#include "support/capture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "crateclashers/log/progress.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The bytes of fd from its start, read without moving its offset.
std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

// A new, already unlinked scratch file, written only at its end.
UniqueFd scratch_file() {
    char name[] = "/tmp/crateclashers-capture-XXXXXX";
    UniqueFd fd(mkostemp(name, O_CLOEXEC | O_APPEND));
    if (!fd)
        throw std::runtime_error("mkostemp failed");
    unlink(name);
    return fd;
}

}  // namespace

OutputCapture::OutputCapture(bool discard) : OutputCapture({STDOUT_FILENO, STDERR_FILENO}, discard) {}

OutputCapture::OutputCapture(std::initializer_list<int> fds, bool discard) {
    UniqueFd file = discard ? UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC)) : scratch_file();
    if (!file)
        throw std::runtime_error("no file for the capture");
    // Lines queued before the capture go where the descriptors point now.
    progress_flush();
    fflush(stdout);
    fflush(stderr);
    size_t i = 0;
    for (const int fd : fds) {
        saved_[i] = fcntl(fd, F_DUPFD_CLOEXEC, 0);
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
    return file_ >= 0 ? read_all(file_) : std::string();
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
        close(saved_[i]);
        saved_[i] = -1;
    }
    text_ = text();
    finished_ = true;
    if (file_ >= 0)
        close(file_);
    file_ = -1;
    return text_;
}

ChildResult run_child(const std::function<int()> &body, bool drop_privileges) {
    const UniqueFd out = scratch_file();
    const UniqueFd err = scratch_file();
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
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out.get()), read_all(err.get())};
}

}  // namespace crateclashers::testing
