/*
 * Drives a server with one thread per client and adds up what the clients saw. run_load starts the
 * Workers and steers them through the flags and counts in Shared: the workers report ready, go
 * starts their loops together, stop ends them, and drain lets them collect late notifications once
 * all have finished. During the loop a Worker counts into its own result_, so no lock is taken
 * while requests are timed; it merges its figures into the shared total at the end. The text
 * helpers above the Worker fix the bytes that are sent and expected.
 */
#include "load_client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "crateclashers/platform/poller.hpp"
#include "wire.hpp"

namespace crateclashers::bench {

const char *const kOkReply = "{\"code\": 200, \"etat\": \"ok\"}\n";

// Leaves mode as it was when the name is unknown.
bool parse_mode(const std::string &name, Mode &mode) {
    if (name == "ping")
        mode = Mode::kPing;
    else if (name == "post")
        mode = Mode::kPost;
    else if (name == "say")
        mode = Mode::kSay;
    else if (name == "fanout")
        mode = Mode::kFanout;
    else
        return false;
    return true;
}

const char *mode_name(Mode mode) {
    switch (mode) {
        case Mode::kPing:
            return "ping";
        case Mode::kPost:
            return "post";
        case Mode::kSay:
            return "say";
        case Mode::kFanout:
            return "fanout";
    }
    return "?";
}

// say_text goes into the JSON as it is, so it must hold no quote, backslash or newline.
std::string request_text(Mode mode, const std::string &say_text) {
    switch (mode) {
        case Mode::kPing:
            return "GET ping\n";
        case Mode::kPost:
            return "POST test\n{\"key\": \"value\"}";
        case Mode::kSay:
        case Mode::kFanout:
            return "POST say\n{\"text\": \"" + say_text + "\"}";
    }
    return {};
}

bool say_body_ok(const std::string &line, const std::string &text) {
    static const std::string head = "{\"id\": ";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    size_t pos = head.size();
    const size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
        ++pos;
    static const std::string middle = ", \"text\": \"";
    static const std::string end = "\"}";
    // The length is checked first, so the compares below stay inside the line. For id 7 and text
    // "hi" it must be 8 + 11 + 2 + 2 = 23 characters.
    if (pos == digits || line.size() != pos + middle.size() + text.size() + end.size())
        return false;
    return line.compare(pos, middle.size(), middle) == 0 &&
           line.compare(pos + middle.size(), text.size(), text) == 0 &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// Outside say mode notifications_expected stays 0, so a single say notification is enough to make
// this false.
bool LoadResult::clean(int clients) const {
    return connected == clients && missing == 0 && cut == 0 && wrong == 0 &&
           notifications == notifications_expected && notifications_wrong == 0;
}

namespace {

// What the threads share: the start and stop of the loop, and the totals.
struct Shared {
    explicit Shared(const LoadConfig &c) : config(c) {}
    const LoadConfig &config;
    // Guards the counts, flags, times and total below. stop is atomic instead, because each loop
    // reads it between requests without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    int finished = 0;
    bool drain = false;
    uint64_t says = 0;  // says answered, by every client together
    std::atomic<bool> stop{false};
    Clock::time_point start;
    Clock::time_point last_stop;
    Clock::time_point last_notification;
    LoadResult total;
    // The server pairs connections by the order in which they arrive on each
    // port, so one client opens both of its connections before the next begins.
    std::mutex connect_mutex;
};

enum class Outcome { kReply, kMissing, kCut, kWrong };

// One client, run by one thread. Its own fields need no lock, since it touches shared state only
// at the start and end of its run, apart from reading stop.
class Worker {
  public:
    explicit Worker(Shared &shared) : shared_(shared), config_(shared.config) {}

    void run() {
        const bool ok = open();
        {
            std::unique_lock lock(shared_.mutex);
            // A client that failed to open counts as ready and as finished at once; without both,
            // the waits of run_load for all clients would never end. It is not added to connected,
            // which is how the failure shows in the result.
            ++shared_.ready;
            if (!ok) {
                ++shared_.finished;
                shared_.changed.notify_all();
                return;
            }
            shared_.changed.notify_all();
            shared_.changed.wait(lock, [&] { return shared_.go; });
        }
        loop();
        uint64_t expected = 0;
        {
            std::unique_lock lock(shared_.mutex);
            ++shared_.finished;
            // The says are added under the same lock as finished, and drain is set only after all
            // clients have finished, so expected below is the full sum and not a partial one.
            shared_.says += says_;
            shared_.last_stop = std::max(shared_.last_stop, Clock::now());
            shared_.changed.notify_all();
            shared_.changed.wait(lock, [&] { return shared_.drain; });
            expected = shared_.says;
        }
        finish(expected);
        std::lock_guard lock(shared_.mutex);
        LoadResult &total = shared_.total;
        ++total.connected;
        total.replies += result_.replies;
        total.missing += result_.missing;
        total.cut += result_.cut;
        total.wrong += result_.wrong;
        total.latency.merge(result_.latency);
        total.notifications += result_.notifications;
        total.notifications_wrong += result_.notifications_wrong;
        if (result_.notifications > 0)
            shared_.last_notification = std::max(shared_.last_notification, last_notification_);
    }

  private:
    bool open() {
        {
            std::lock_guard lock(shared_.connect_mutex);
            request_ = connect_local(config_.port);
            if (!request_)
                return false;
            notify_ = connect_local(config_.port + 1);
            if (!notify_)
                return false;
        }
        // The first reply shows that the server has registered this client, so
        // that no say of the loop can miss it.
        const std::string ping = request_text(Mode::kPing, "");
        return send_request(ping) && await_reply() == Outcome::kReply;
    }

    bool send_request(const std::string &text) {
        return send_all(request_.get(), text);
    }

    void loop() {
        const std::string request = request_text(config_.mode, config_.say_text);
        for (uint64_t done = 0; !shared_.stop.load(std::memory_order_relaxed);) {
            if (config_.max_requests != 0 && done >= config_.max_requests)
                break;
            const auto begin = Clock::now();
            if (!send_request(request)) {
                ++result_.missing;
                break;
            }
            const Outcome outcome = await_reply();
            // The loop ends here because a late answer would otherwise be taken for the reply to
            // the next request.
            if (outcome == Outcome::kMissing) {
                ++result_.missing;
                break;
            }
            if (outcome == Outcome::kCut) {
                ++result_.cut;
                break;
            }
            // A wrong reply uses up one of max_requests too, but adds neither a latency nor a
            // reply.
            ++done;
            if (outcome == Outcome::kWrong) {
                ++result_.wrong;
                continue;
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin);
            result_.latency.record(static_cast<uint64_t>(elapsed.count()));
            ++result_.replies;
            if (config_.mode == Mode::kSay)
                ++says_;
        }
    }

    // Waits for one reply line, reading notifications meanwhile in say mode.
    Outcome await_reply() {
        // The deadline is fixed once, so notifications that keep arriving cannot prolong the wait
        // for the reply.
        const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
        std::string line;
        while (!request_lines_.next_line(line)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return request_lines_.empty() ? Outcome::kMissing : Outcome::kCut;
            platform::PollEntry fds[2] = {{request_.get(), platform::kReadable, 0},
                                          {notify_.get(), platform::kReadable, 0}};
            // A closed notification connection is left out, since it would be reported readable at
            // every poll and turn the wait into a busy loop.
            const int count = config_.mode == Mode::kSay && !notify_closed_ ? 2 : 1;
            // The cast above rounds down, so 2.7 ms left becomes 2; the added millisecond lets the
            // poll reach the deadline instead of waking just short of it.
            const int ready =
                platform::poll_sockets(fds, count, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno != EINTR)
                return request_lines_.empty() ? Outcome::kMissing : Outcome::kCut;
            // After a timeout or an interrupting signal the loop goes round, and the deadline
            // decides.
            if (ready <= 0)
                continue;
            if (count == 2 && fds[1].found != 0)
                read_notifications();
            if (fds[0].found != 0 && request_lines_.fill(request_.get()) <= 0)
                return request_lines_.empty() ? Outcome::kMissing : Outcome::kCut;
        }
        // A reply that comes with more bytes behind it answers something else too.
        if (line + '\n' != kOkReply || !request_lines_.empty()) {
            // The surplus is dropped so that it is not read as the start of the next reply.
            request_lines_.clear();
            return Outcome::kWrong;
        }
        return Outcome::kReply;
    }

    // Reads once from the connection, then takes the whole lines as head and body in turn.
    // notify_head_ is a field because a head may come in one read and its body in the next.
    void read_notifications() {
        if (notify_lines_.fill(notify_.get()) <= 0) {
            notify_closed_ = true;
            if (!notify_lines_.empty())
                ++result_.notifications_wrong;
            return;
        }
        std::string line;
        while (notify_lines_.next_line(line)) {
            if (notify_head_ == Head::kNone) {
                if (line == "POST say")
                    notify_head_ = Head::kSay;
                else if (line == kLeftHead)
                    notify_head_ = Head::kLeft;
                else
                    ++result_.notifications_wrong;
                // After an unknown head the state stays kNone, so the next line is tried as a head
                // again.
                continue;
            }
            const Head head = notify_head_;
            notify_head_ = Head::kNone;
            if (head == Head::kLeft) {
                // A left notification is checked but not counted, as notifications_expected covers
                // says only.
                if (!left_body_ok(line))
                    ++result_.notifications_wrong;
                continue;
            }
            if (say_body_ok(line, config_.say_text)) {
                ++result_.notifications;
                last_notification_ = Clock::now();
            } else {
                ++result_.notifications_wrong;
            }
        }
    }

    // Drains the notifications still on their way (say), then checks that no
    // byte came that nobody asked for. Left notifications may come in every
    // mode (a host that goes on running tells its clients of the clients of
    // a run before): in ping and post, what came is read and only they pass.
    void finish(uint64_t expected) {
        const bool say = config_.mode == Mode::kSay;
        // In say mode the timeout starts afresh at each wait, so it bounds the gap between
        // arrivals and not the whole drain. In the other modes a wait of 0 takes only what is
        // already there.
        while ((say ? result_.notifications < expected : true) && !notify_closed_) {
            if (!wait_readable(notify_.get(), say ? config_.timeout_ms : 0))
                break;
            read_notifications();
        }
        if (!notify_lines_.empty() || notify_head_ != Head::kNone)
            ++result_.notifications_wrong;
        char byte;
        if (receive_now(request_.get(), &byte, 1) > 0)
            ++result_.wrong;
    }

    Shared &shared_;
    const LoadConfig &config_;
    OwnedSocket request_;
    OwnedSocket notify_;
    LineReader request_lines_;
    LineReader notify_lines_;
    enum class Head { kNone, kSay, kLeft };
    Head notify_head_ = Head::kNone;  // the head line of the notification being read
    bool notify_closed_ = false;
    uint64_t says_ = 0;
    Clock::time_point last_notification_;
    LoadResult result_;
};

}  // namespace

LoadResult run_load(const LoadConfig &config) {
    Shared shared(config);
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    workers.reserve(static_cast<size_t>(config.clients));
    for (int i = 0; i < config.clients; ++i)
        workers.push_back(std::make_unique<Worker>(shared));
    // The threads hold references to elements of workers, so the vector must not change until they
    // are joined.
    for (auto &worker : workers)
        threads.emplace_back([&worker] { worker->run(); });

    {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.ready == config.clients; });
        // The times are set before go, under the lock. With last_stop equal to start, a run in
        // which no client connected has 0 seconds and a rate of 0.
        shared.start = Clock::now();
        shared.last_stop = shared.start;
        shared.last_notification = shared.start;
        shared.go = true;
        shared.changed.notify_all();
        const auto window_end = shared.start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(config.seconds));
        // Ends before the window does when every client has used up max_requests, failed or
        // stopped early.
        shared.changed.wait_until(lock, window_end,
                                  [&] { return shared.finished == config.clients; });
        shared.stop = true;
        // A client in the middle of a request sees stop only after its reply or timeout, and its
        // says must be counted before drain is set.
        shared.changed.wait(lock, [&] { return shared.finished == config.clients; });
        shared.drain = true;
        shared.changed.notify_all();
    }
    for (auto &thread : threads)
        thread.join();

    LoadResult result = std::move(shared.total);
    result.seconds = std::chrono::duration<double>(shared.last_stop - shared.start).count();
    if (config.mode == Mode::kSay) {
        // Each connected client should receive every say, its own included: 100 says and 16
        // clients make 1600.
        result.notifications_expected = shared.says * static_cast<uint64_t>(result.connected);
        result.notify_seconds =
            std::chrono::duration<double>(shared.last_notification - shared.start).count();
    }
    return result;
}

}  // namespace crateclashers::bench
