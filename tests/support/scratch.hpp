// Test helpers that every system has: scratch directories and files, the
// working directory changed for a scope, and what a child process gave.
#pragma once

#include <cstddef>
#include <string>

namespace crateclashers::testing {

// Number of non-overlapping occurrences of needle in text.
size_t occurrences(const std::string &text, const std::string &needle);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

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

}  // namespace crateclashers::testing
