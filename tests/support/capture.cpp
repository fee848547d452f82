#include "support/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace crateclashers::testing {

namespace {
std::string read_all(int fd) {
    std::string bytes;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

int scratch_file() {
    char name[] = "/tmp/crateclashers-child-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
}
}  // namespace

FdCapture::FdCapture(int fd) : fd_(fd) {
    fflush(stdout);
    file_ = scratch_file();
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

FdCapture::~FdCapture() {
    finish();
}

std::string FdCapture::finish() {
    if (saved_ < 0)
        return {};
    fflush(stdout);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    const int file = file_;
    file_ = -1;
    return read_all(file);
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
    const int out = scratch_file();
    const int err = scratch_file();
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (drop_privileges && geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
        }
        const int status = body();
        fflush(stdout);
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
}

}  // namespace crateclashers::testing
