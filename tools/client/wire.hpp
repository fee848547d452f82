// Sockets of crateclashers-client: IPv4 addresses, the two TCP connections of
// a game client, line reading with a deadline and the discovery exchange.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

namespace crateclashers {

extern const char kProbe[];         // the discovery probe, without a NUL
extern const char kAnnouncement[];  // what a server answers to it

// An owned descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release();

  private:
    int fd_ = -1;
};

// The IPv4 address of host (a dotted address or a name) with port; the empty
// text on success, else the reason.
std::string resolve_ipv4(const std::string &host, int port, sockaddr_in &address);

// "ADDRESS:PORT" of an IPv4 socket address.
std::string address_text(const sockaddr_in &address);

// The request connection to port and the notification connection to port + 1,
// opened in this order, as the server pairs them. Empty text on success.
std::string connect_client(const std::string &host, int port, UniqueFd &request, UniqueFd &notify);

// Writes all of text in one send (repeated only for a rest the system did
// not take); false on failure.
bool send_all(int fd, std::string_view text);

// Reads the connection and splits it into lines.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Result { kLine, kClosed, kTimeout, kError };
    // The next line, without its newline. A negative timeout waits for ever.
    Result next(std::string &line, int timeout_ms);
    // The system error number of the last kError.
    int error_number() const { return errno_; }

  private:
    int fd_;
    int errno_ = 0;
    std::string pending_;
};

// Sends the probe to host (or the broadcast address) on port and gathers
// the senders of the announcements that arrive within timeout_ms. Empty text
// on success, also when nobody answered.
std::string discover(const std::string &host, bool broadcast, int port, int timeout_ms,
                     std::vector<sockaddr_in> &servers);

}  // namespace crateclashers
