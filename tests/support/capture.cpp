#include "support/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "crateclashers-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restore permissions that a test may have taken away, so that removal works.
    for (auto &entry : std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored)) {
        if (!entry.is_symlink())
            chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string &name, const std::string &bytes) const {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::mkdir(const std::string &name) const {
    std::filesystem::create_directories(path_ + "/" + name);
}

ScopedCwd::ScopedCwd(const std::string &path) : saved_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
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
