// Test helpers: capture of what the process writes on its standard output
// and error, and code run in a child process (POSIX). The scratch
// directories and files are in scratch.hpp.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "support/scratch.hpp"

namespace crateclashers::testing {

// The system's text for errno code err as the library's diagnostics give it
// (the C library's strerror knows fewer codes on Windows).
std::string system_text(int err);

// Reads the read end fd of a pipe until what it read holds marker, the
// stream ends or timeout_ms passed; what it read.
std::string read_until(int fd, const std::string &marker, int timeout_ms = 30000);

// Sends what this process writes on descriptors 1 and 2 into one scratch
// file, in the order it was written, until finish() puts the descriptors
// back. A file, not a pipe: a writer never blocks on it, and a server thread
// that still writes after the capture has ended cannot be hurt by it. The
// text can be read (and waited for) while server threads still write. With
// discard, the output goes to /dev/null and nothing is kept (long runs).
// Standard output is flushed at both ends so stdio buffering cannot leak
// across.
class OutputCapture {
  public:
    explicit OutputCapture(bool discard = false);
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    ~OutputCapture();

    // Everything captured so far.
    std::string text();
    // Number of occurrences of needle in the text so far.
    size_t count(const std::string &needle);
    // Waits until the text holds at least count occurrences of needle; false
    // when timeout_ms passed first.
    bool wait_count(const std::string &needle, size_t count, int timeout_ms = 20000);
    // Restores the descriptors, releases the file and returns the whole text
    // (again on later calls).
    std::string finish();

  protected:
    OutputCapture(std::initializer_list<int> fds, bool discard);

  private:
    int fds_[2] = {-1, -1};
    int saved_[2] = {-1, -1};
    int file_ = -1;
    std::string path_;  // the file's name where it keeps one (Windows)
    bool finished_ = false;
    std::string text_;
};

// The same capture for one descriptor alone (1 or 2).
class FdCapture : public OutputCapture {
  public:
    explicit FdCapture(int fd) : OutputCapture({fd}, false) {}
};

#ifndef _WIN32
// Runs body in a forked child whose result becomes its exit status. With
// drop_privileges, a child running as root first becomes the unprivileged
// user 65534, so that file permissions apply to it. POSIX only: Windows has
// no fork.
ChildResult run_child(const std::function<int()> &body, bool drop_privileges = false);
#endif

}  // namespace crateclashers::testing
