// Test helpers: capture what a descriptor receives, scratch directories.
#pragma once

#include <functional>
#include <string>

namespace crateclashers::testing {

// Sends everything written on fd (1 or 2) into a temporary file until
// finish(), which restores fd and returns the captured bytes. Standard output
// is flushed at both ends so that stdio buffering cannot leak across.
class FdCapture {
  public:
    explicit FdCapture(int fd);
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    ~FdCapture();
    std::string finish();

  private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    // Writes a file (relative to the directory, parents made) with the given bytes.
    void write(const std::string &name, const std::string &bytes) const;
    void mkdir(const std::string &name) const;

  private:
    std::string path_;
};

// Changes the working directory for its lifetime.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::string &path);
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;
    ~ScopedCwd();

  private:
    std::string saved_;
};

// What a child process gave: its exit status (or -1 when it did not exit
// normally) and what it wrote on standard output and standard error.
struct ChildResult {
    int status;
    std::string out;
    std::string err;
};

// Runs body in a forked child whose result becomes its exit status. With
// drop_privileges, a child running as root first becomes the unprivileged
// user 65534, so that file permissions apply to it.
ChildResult run_child(const std::function<int()> &body, bool drop_privileges = false);

}  // namespace crateclashers::testing
