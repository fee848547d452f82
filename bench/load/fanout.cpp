#include "fanout.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crateclashers/platform/poller.hpp"
#include "load_client.hpp"
#include "wire.hpp"

namespace crateclashers::bench {

int senders_of(const FanoutConfig &config) {
    return config.together ? std::max(config.burst, 1) : 1;
}

bool FanoutResult::clean(const FanoutConfig &config) const {
    return connected == senders_of(config) + config.listeners + config.stalled && missing == 0 &&
           cut == 0 && wrong == 0;
}

namespace {

constexpr char kSayHead[] = "POST say";
// The length of the whole left notification at pos of bytes, or 0.
size_t left_notification(const std::string &bytes, size_t pos) {
    const std::string head = std::string(kLeftHead) + '\n';
    if (bytes.compare(pos, head.size(), head) != 0)
        return 0;
    const size_t body = pos + head.size();
    const size_t end = bytes.find('\n', body);
    if (end == std::string::npos || !left_body_ok(bytes.substr(body, end - body)))
        return 0;
    return end + 1 - pos;
}

// Whether the bytes from pos on are the start of a left notification.
bool left_part(const std::string &bytes, size_t pos) {
    const std::string head = std::string(kLeftHead) + "\n{\"id\": ";
    const size_t rest = bytes.size() - pos;
    if (rest <= head.size())
        return head.compare(0, rest, bytes, pos, rest) == 0;
    return bytes.compare(pos, head.size(), head) == 0 &&
           bytes.find_first_not_of("0123456789", pos + head.size()) == std::string::npos;
}

// The segment size that a stalled client's notification connection announces:
// Ethernet's. The kernel sizes a connection's first send buffer from it, and
// with loopback's 64 KiB segments that buffer holds megabytes, so a stalled
// reader would take thousands of broadcasts to fill what on a LAN fills in
// about a hundred.
constexpr int kStalledSegment = 1460;

uint64_t nanos(Clock::duration duration) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

struct Client {
    OwnedSocket request;
    OwnedSocket notify;
};

// Opens the request connection, then the notification connection, and waits
// for the reply to a ping: once it has come the server has registered the
// client, so no broadcast can miss it.
bool open_client(const FanoutConfig &config, Client &client, int max_segment = 0) {
    client.request = connect_local(config.port);
    if (!client.request)
        return false;
    client.notify = connect_local(config.port + 1, max_segment);
    if (!client.notify)
        return false;
    const std::string ping = request_text(Mode::kPing, "");
    if (!send_all(client.request.get(), ping))
        return false;
    LineReader reader;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    return wait_line(client.request.get(), reader, line, deadline) == LineWait::kLine &&
           line + '\n' == kOkReply && reader.empty();
}

// Checks the notifications of one connection, two lines each: every one must
// be a say of the configured text or a left notification, and all says must
// carry the bytes of one of at most senders different bodies (one per
// broadcaster: they differ in its id).
class SayChecker {
  public:
    SayChecker(const std::string &text, int senders) : text_(text), senders_(senders) {}
    // Takes one line: true when it completed a good say; a bad line counts in
    // wrong.
    bool take(const std::string &line, uint64_t &wrong) {
        if (head_ == Head::kNone) {
            if (line == kSayHead)
                head_ = Head::kSay;
            else if (line == kLeftHead)
                head_ = Head::kLeft;
            else
                ++wrong;
            return false;
        }
        const Head head = head_;
        head_ = Head::kNone;
        if (head == Head::kLeft) {
            if (!left_body_ok(line))
                ++wrong;
            return false;
        }
        if (knows(line))
            return true;
        if (static_cast<int>(bodies_.size()) >= senders_ || !say_body_ok(line, text_)) {
            ++wrong;
            return false;
        }
        bodies_.push_back(line);
        return true;
    }
    // Between two notifications, not in the middle of one.
    bool between() const { return head_ == Head::kNone; }
    // The bodies seen, in the order of their first arrival.
    const std::vector<std::string> &bodies() const { return bodies_; }
    bool knows(const std::string &body) const {
        return std::find(bodies_.begin(), bodies_.end(), body) != bodies_.end();
    }

  private:
    const std::string &text_;
    const int senders_;
    enum class Head { kNone, kSay, kLeft };
    Head head_ = Head::kNone;  // the head line of the notification being read
    std::vector<std::string> bodies_;
};

// What the broadcaster and the listeners share.
struct Board {
    explicit Board(int count) : expected(count) {}
    const int expected;           // notifications of one broadcast, every listener's
    std::atomic<int> arrived{0};  // of those, received so far
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;  // listener threads about to wait for their first notification
    // Raised once the broadcasts are over; sent is final by then.
    platform::Waker stop;
    const bool stop_open = stop.open();
    std::atomic<uint64_t> sent{0};

    void end(uint64_t count) {
        sent.store(count);
        stop.raise();
    }
};

// One listener client in a thread of its own, blocked on its notification
// connection, which timestamps each notification as soon as its last byte
// is read.
class Listener {
  public:
    Listener(Client client, Board &board, const FanoutConfig &config)
        : client_(std::move(client)),
          board_(board),
          config_(config),
          checker_(config.say_text, senders_of(config)) {}

    void run() {
        {
            std::lock_guard lock(board_.mutex);
            ++board_.ready;
        }
        board_.changed.notify_all();
        bool stopping = false;
        uint64_t sent = 0;
        Clock::time_point drain_end;
        while (!closed_) {
            int wait = -1;
            if (stopping) {
                // Broadcasts are over: read what is still on its way, then go.
                if (receipts_.size() >= sent)
                    break;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    drain_end - Clock::now());
                if (left.count() <= 0)
                    break;
                wait = static_cast<int>(left.count()) + 1;
            }
            platform::PollEntry fds[2] = {{client_.notify.get(), platform::kReadable, 0},
                                          {board_.stop.socket(), platform::kReadable, 0}};
            const int ready = platform::poll_sockets(fds, stopping ? 1 : 2, wait);
            if (ready < 0 && errno != EINTR) {
                closed_ = true;
                break;
            }
            if (ready <= 0)
                continue;
            if (fds[0].found != 0)
                read_notifications();
            if (!stopping && fds[1].found != 0) {
                stopping = true;
                sent = board_.sent.load();
                drain_end = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
            }
        }
        if (!stopping) {
            // The connection ended early: what it missed is known at the end.
            platform::PollEntry stop{board_.stop.socket(), platform::kReadable, 0};
            while (platform::poll_sockets(&stop, 1, -1) < 0 && errno == EINTR) {
            }
            sent = board_.sent.load();
        }
        if (!reader_.empty() || !checker_.between())
            ++cut_;
        char byte;
        if (!closed_ && receive_now(client_.notify.get(), &byte, 1) > 0)
            ++wrong_;
        // A broadcast that came cut or wrong did come: it is not missing too.
        const uint64_t came = receipts_.size() + cut_ + wrong_;
        if (came < sent)
            missing_ += sent - came;
        if (receipts_.size() > sent)
            wrong_ += receipts_.size() - sent;
    }

    const std::vector<Clock::time_point> &receipts() const { return receipts_; }
    const SayChecker &checker() const { return checker_; }
    uint64_t missing() const { return missing_; }
    uint64_t cut() const { return cut_; }
    uint64_t wrong() const { return wrong_; }

  private:
    void read_notifications() {
        if (config_.frame_ms > 0) {
            // Woken by the arrival, it reads at its next frame only.
            const auto frame = std::chrono::milliseconds(config_.frame_ms);
            std::this_thread::sleep_until(start_ + ((Clock::now() - start_) / frame + 1) * frame);
        }
        const long long n = reader_.fill(client_.notify.get());
        const auto now = Clock::now();
        if (n <= 0) {
            closed_ = true;
            return;
        }
        std::string line;
        while (reader_.next_line(line)) {
            if (!checker_.take(line, wrong_))
                continue;
            receipts_.push_back(now);
            if (board_.arrived.fetch_add(1) + 1 >= board_.expected) {
                // Taken so the broadcaster cannot miss the wake-up between its
                // test and its wait.
                std::lock_guard lock(board_.mutex);
                board_.changed.notify_all();
            }
        }
    }

    Client client_;
    Board &board_;
    const FanoutConfig &config_;
    LineReader reader_;
    SayChecker checker_;
    bool closed_ = false;
    const Clock::time_point start_ = Clock::now();  // frames count from here
    std::vector<Clock::time_point> receipts_;
    uint64_t missing_ = 0;
    uint64_t cut_ = 0;
    uint64_t wrong_ = 0;
};

// The listener threads; every path out of the run ends and joins them.
class Crew {
  public:
    explicit Crew(Board &board) : board_(board) {}
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;
    ~Crew() { finish(0); }

    bool start(std::vector<std::unique_ptr<Listener>> &listeners) {
        try {
            for (auto &listener : listeners)
                threads_.emplace_back([&listener] { listener->run(); });
        } catch (const std::system_error &error) {
            fprintf(stderr, "crateclashers-bench: listener thread: %s\n", error.what());
            return false;
        }
        std::unique_lock lock(board_.mutex);
        return board_.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return board_.ready == static_cast<int>(threads_.size());
        });
    }
    // Tells the listeners that sent broadcasts went out, and waits for them.
    void finish(uint64_t sent) {
        if (finished_)
            return;
        finished_ = true;
        board_.end(sent);
        for (auto &thread : threads_)
            thread.join();
    }

  private:
    Board &board_;
    std::vector<std::thread> threads_;
    bool finished_ = false;
};

// Reads what a stalled client's notification connection holds at the end
// and checks that it is whole notifications, each one of those given, in a
// row; only a connection that the server closed may end in a part of one. It
// reads until as many notifications as broadcasts were sent came, the server
// closed the connection or the timeout passed, then takes what else is there
// already.
void check_stalled(const FanoutConfig &config, const Client &client,
                   const std::vector<std::string> &notifications, size_t sent,
                   FanoutResult &result) {
    std::string bytes;
    bool closed = false;
    size_t shortest = 0;
    for (const std::string &n : notifications)
        shortest = shortest == 0 ? n.size() : std::min(shortest, n.size());
    const size_t expected = shortest * sent;
    const auto deadline = Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait = bytes.size() < expected && left > 0 ? static_cast<int>(left) + 1 : 0;
        platform::PollEntry ready{client.notify.get(), platform::kReadable, 0};
        const int events = platform::poll_sockets(&ready, 1, wait);
        if (events < 0 && errno == EINTR)
            continue;
        if (events <= 0)
            break;
        char buffer[65536];
        const long long n =
            platform::socket_receive(client.notify.get(), buffer, sizeof buffer, true);
        if (n <= 0) {
            closed = true;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (Clock::now() >= deadline)
            break;
    }
    result.stalled_closed += closed ? 1 : 0;
    if (bytes.empty())
        return;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t rest = bytes.size() - pos;
        const auto whole =
            std::find_if(notifications.begin(), notifications.end(), [&](const std::string &n) {
                return n.size() <= rest && bytes.compare(pos, n.size(), n) == 0;
            });
        if (whole != notifications.end()) {
            ++result.stalled_notifications;
            pos += whole->size();
            continue;
        }
        if (const size_t left = left_notification(bytes, pos); left != 0) {
            pos += left;
            continue;
        }
        const bool part =
            left_part(bytes, pos) ||
            std::any_of(notifications.begin(), notifications.end(), [&](const std::string &n) {
                return n.compare(0, rest, bytes, pos, rest) == 0;
            });
        // A part is no fault where the server closed the connection midway.
        if (!part)
            ++result.wrong;
        else if (!closed)
            ++result.cut;
        return;
    }
}

// Waits for the broadcaster's own notification: it is a client like the
// others and must not become a stalled one.
bool own_notification(Socket fd, LineReader &reader, SayChecker &checker,
                      Clock::time_point deadline, FanoutResult &result) {
    for (;;) {
        std::string line;
        const LineWait wait = wait_line(fd, reader, line, deadline);
        if (wait != LineWait::kLine) {
            ++(reader.empty() && checker.between() ? result.missing : result.cut);
            return false;
        }
        const uint64_t wrong = result.wrong;
        if (checker.take(line, result.wrong))
            return true;
        if (result.wrong != wrong)
            return false;
    }
}

// A client that sends the says, with what it has read of its connections.
struct Broadcaster {
    explicit Broadcaster(const FanoutConfig &config)
        : checker(config.say_text, senders_of(config)) {}
    Client client;
    LineReader replies;
    LineReader own;
    SayChecker checker;
};

// Reads the reply to a say sent at begin: false, counted, when it is not the
// ok reply.
bool say_reply(Broadcaster &sender, Clock::time_point begin, Clock::time_point deadline,
               FanoutResult &result) {
    std::string line;
    const LineWait wait = wait_line(sender.client.request.get(), sender.replies, line, deadline);
    if (wait != LineWait::kLine) {
        ++(sender.replies.empty() ? result.missing : result.cut);
        return false;
    }
    if (line + '\n' != kOkReply) {
        ++result.wrong;
        return false;
    }
    result.reply.record(nanos(Clock::now() - begin));
    return true;
}

}  // namespace

FanoutResult run_fanout(const FanoutConfig &config) {
    FanoutResult result;
    const auto timeout = std::chrono::milliseconds(config.timeout_ms);

    // The broadcasters join first; stalled client j joins before listener
    // (j + 1) * N / (K + 1).
    std::vector<std::unique_ptr<Broadcaster>> senders;
    for (int i = 0; i < senders_of(config); ++i) {
        senders.push_back(std::make_unique<Broadcaster>(config));
        if (!open_client(config, senders.back()->client))
            return result;
        ++result.connected;
    }
    const int burst = std::max(config.burst, 1);
    Board board(config.listeners * burst);
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<Client> stalled;
    for (int i = 0; i < config.listeners; ++i) {
        while (static_cast<int>(stalled.size()) < config.stalled &&
               (static_cast<int>(stalled.size()) + 1) * config.listeners / (config.stalled + 1) ==
                   i) {
            Client client;
            if (!open_client(config, client, kStalledSegment))
                return result;
            ++result.connected;
            stalled.push_back(std::move(client));
        }
        Client client;
        if (!open_client(config, client))
            return result;
        ++result.connected;
        listeners.push_back(std::make_unique<Listener>(std::move(client), board, config));
    }
    if (!board.stop_open)
        return result;

    Crew crew(board);
    if (!crew.start(listeners))
        return result;

    const std::string say = request_text(Mode::kFanout, config.say_text);
    std::vector<Clock::time_point> sends;
    const auto window_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(config.seconds));
    bool failed = false;
    while (!failed && Clock::now() < window_end &&
           (config.max_broadcasts == 0 || result.broadcasts < config.max_broadcasts)) {
        board.arrived.store(0);
        const size_t first = sends.size();
        for (int k = 0; !failed && k < burst; ++k) {
            Broadcaster &sender = *senders[config.together ? static_cast<size_t>(k) : 0];
            const auto begin = Clock::now();
            if (!send_all(sender.client.request.get(), say)) {
                ++result.missing;
                failed = true;
                break;
            }
            sends.push_back(begin);
            if (!config.together)
                failed = !say_reply(sender, begin, begin + timeout, result);
        }
        for (size_t k = 0; !failed && config.together && k < senders.size(); ++k)
            failed = !say_reply(*senders[k], sends[first + k], sends[first + k] + timeout, result);
        if (failed)
            break;
        const auto deadline = sends.back() + timeout;
        // Read only after the burst, so that its says follow each other closely.
        for (auto &sender : senders) {
            for (int k = 0; !failed && k < burst; ++k)
                failed = !own_notification(sender->client.notify.get(), sender->own,
                                           sender->checker, deadline, result);
        }
        if (failed)
            break;
        // A listener that has not received it by the deadline counts it missing.
        std::unique_lock lock(board.mutex);
        if (!board.changed.wait_until(lock, deadline,
                                      [&] { return board.arrived.load() >= board.expected; }))
            break;
        ++result.broadcasts;
    }
    crew.finish(sends.size());

    // Every client received the bodies that the first broadcaster did.
    const SayChecker &reference = senders.front()->checker;
    const auto foreign = [&](const SayChecker &checker) {
        return static_cast<uint64_t>(
            std::count_if(checker.bodies().begin(), checker.bodies().end(),
                          [&](const std::string &body) { return !reference.knows(body); }));
    };
    for (const auto &sender : senders) {
        if (!sender->replies.empty())
            ++result.wrong;
        result.wrong += foreign(sender->checker);
    }
    for (const auto &listener : listeners) {
        result.missing += listener->missing();
        result.cut += listener->cut();
        result.wrong += listener->wrong() + foreign(listener->checker());
    }
    Clock::time_point last_receipt{};
    const size_t received = static_cast<size_t>(result.broadcasts) * static_cast<size_t>(burst);
    for (size_t i = 0; i < received; ++i) {
        Clock::time_point last = sends[i];
        for (const auto &listener : listeners) {
            if (i < listener->receipts().size())
                last = std::max(last, listener->receipts()[i]);
        }
        (i % static_cast<size_t>(burst) == 0 ? result.last : result.follow)
            .record(nanos(last - sends[i]));
        last_receipt = last;
    }
    if (result.broadcasts > 0)
        result.seconds = std::chrono::duration<double>(last_receipt - sends.front()).count();

    std::vector<std::string> notifications;
    for (const std::string &body : reference.bodies())
        notifications.push_back(std::string(kSayHead) + '\n' + body + '\n');
    for (const auto &client : stalled)
        check_stalled(config, client, notifications, sends.size(), result);
    return result;
}

}  // namespace crateclashers::bench
