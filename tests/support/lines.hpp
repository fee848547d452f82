// Test helper: the bytes that arrive on one connection, taken off a line at
// a time. Replies are one line; a notification is two (the method and the
// resource, then the object), and is taken only once both are whole, so
// that a reader never mistakes half of one for a bad notification.
#pragma once

#include <string>

namespace crateclashers::testing {

class LineReader {
  public:
    enum Read { kData, kTimeout, kClosed };

    // Takes the next whole line already read, newline included; false when
    // none is complete yet.
    bool take_line(std::string &line);
    // Takes the next whole notification already read: its first line and
    // its second, newlines included; false while one of them is incomplete.
    bool take_notification(std::string &head, std::string &body);
    // One reception from fd into the reader, waiting at most timeout_ms for
    // data: kData, kTimeout, or kClosed at the end of the stream or on an error.
    Read read_from(int fd, int timeout_ms);
    // The next line from fd within timeout_ms, newline included; "" after a
    // timeout or at the end of the stream.
    std::string read_line(int fd, int timeout_ms);

    // The bytes read and not taken yet.
    const std::string &pending() const { return pending_; }
    // Gives the bytes not taken yet and forgets them.
    std::string take_all();

  private:
    std::string pending_;
};

}  // namespace crateclashers::testing
