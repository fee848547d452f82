// Helpers for the load tests: the process's own thread and descriptor counts,
// handlers that tell each client who it is and broadcast, and a client loop
// that checks every reply and notification line it reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/capture.hpp"
#include "support/lines.hpp"
#include "support/server_harness.hpp"

namespace crateclashers::testing {


// While it lives, every failed assertion is also written at once to the
// standard output that the test had when this was made: tests that capture
// their output (the server's progress lines) still show why they failed.
class EchoFailures {
  public:
    EchoFailures();
    EchoFailures(const EchoFailures &) = delete;
    EchoFailures &operator=(const EchoFailures &) = delete;
    ~EchoFailures();

  private:
    class Listener;
    Listener *listener_;
};

// Raises the soft limit of open descriptors to at least count (up to the
// hard limit); false when even the hard limit is lower.
bool raise_open_file_limit(uint64_t count);

// Threads of this process (the Threads line of /proc/self/status) and its
// open descriptors (the entries of /proc/self/fd).
int thread_count();
int open_fd_count();

// Polls until thread_count() and open_fd_count() are back to the given values
// (they may be above them for a while, as server threads finish); false after
// timeout_ms.
bool wait_for_counts(int threads, int fds, int timeout_ms);

// release_handlers, then GET who (replies who_reply(id)), GET ping (replies
// kPingReply) and POST say (notify_all "POST" "say" of {"id": <sender>,
// "text": <say_payload()>}, then kPingReply).
void register_load_handlers();
std::string who_reply(int id);
extern const char *const kPingReply;
// The text of every say notification: large, so that a client that does not
// read is soon stalled.
const std::string &say_payload();
// The two lines of a say notification from sender, newlines included.
std::string say_notification(int sender);

// A request and reply loop on a connected GameClient that also reads, checks
// and counts what arrives on the notification connection: each notification
// must be a whole say notification; anything else counts as bad.
class CheckedClient {
  public:
    explicit CheckedClient(GameClient &client) : client_(client) {}
    // Sends request in one write and returns the reply line (newline
    // included), or "" after timeout_ms or the end of the connection; any
    // byte after the line counts as bad.
    std::string exchange(const std::string &request, int timeout_ms = 10000);
    // Reads notifications only, until count have come in total or timeout_ms.
    void await_notifications(uint64_t count, int timeout_ms);
    uint64_t notifications() const { return notifications_; }
    uint64_t bad() const { return bad_; }

  private:
    void take_notifications();

    GameClient &client_;
    LineReader replies_;
    LineReader notices_;
    uint64_t notifications_ = 0;
    uint64_t bad_ = 0;
    bool notify_open_ = true;
};

// What every load test sets up first, as a fixture: the open descriptor
// limit raised to OpenFiles (when above 0), failures echoed past the
// capture, the server's output captured and dropped, the load handlers
// registered (and a suite's own, from add_handlers), the footprint taken,
// the client events recorded and the TCP side started on port. Name a suite
// after it with `using Scale = testing::LoadTest<8192>;` and write
// TEST_F(Scale, ...).
template <uint64_t OpenFiles = 0>
class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (OpenFiles > 0) {
            ASSERT_TRUE(raise_open_file_limit(OpenFiles))
                << "the hard limit of open descriptors is below " << OpenFiles;
        }
        echo_.emplace();
        output.emplace(true);
        register_load_handlers();
        add_handlers();
        before = Footprint::first();
        events.emplace();  // after ini_server, which clears the event handlers
        port = server.start_tcp();
        ASSERT_GT(port, 0);
    }
    // A suite's own handlers, registered after the load handlers (a suite
    // that calls ini_server here has its handlers in their place).
    virtual void add_handlers() {}

    int port = -1;
    Footprint before{};  // before the server started

  private:
    std::optional<EchoFailures> echo_;

  protected:
    std::optional<OutputCapture> output;  // finish() it to print past the capture
    std::optional<ClientEvents> events;
    RunningServer server;  // stopped first, while events and the capture still live
};

}  // namespace crateclashers::testing
