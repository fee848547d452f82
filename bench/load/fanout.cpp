#include "fanout.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "crateclashers/util/owned.hpp"
#include "load_client.hpp"
#include "wire.hpp"

namespace crateclashers::bench {

bool FanoutResult::clean(const FanoutConfig &config) const {
    return connected == 1 + config.listeners + config.stalled && missing == 0 && cut == 0 &&
           wrong == 0;
}

namespace {

constexpr char kSayHead[] = "POST say";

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
    UniqueFd request;
    UniqueFd notify;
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
    if (!write_all(client.request.get(), ping.data(), ping.size()))
        return false;
    LineReader reader;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    return wait_line(client.request.get(), reader, line, deadline) == LineWait::kLine &&
           line + '\n' == kOkReply && reader.empty();
}

// Checks the notifications of one connection, two lines each: every one must
// be a say of the configured text, and all must carry the same bytes.
class SayChecker {
  public:
    explicit SayChecker(const std::string &text) : text_(text) {}
    // Takes one line: true when it completed a good notification; a bad line
    // counts in wrong.
    bool take(const std::string &line, uint64_t &wrong) {
        if (!head_seen_) {
            if (line == kSayHead)
                head_seen_ = true;
            else
                ++wrong;
            return false;
        }
        head_seen_ = false;
        if (first_body_.empty() ? !say_body_ok(line, text_) : line != first_body_) {
            ++wrong;
            return false;
        }
        if (first_body_.empty())
            first_body_ = line;
        return true;
    }
    // Between two notifications, not in the middle of one.
    bool between() const { return !head_seen_; }
    const std::string &first_body() const { return first_body_; }

  private:
    const std::string &text_;
    bool head_seen_ = false;
    std::string first_body_;
};

// What the broadcaster and the listeners share.
struct Board {
    explicit Board(int count) : listeners(count) {}
    const int listeners;
    std::atomic<int> arrived{0};  // listeners that have the current broadcast
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;  // listener threads about to wait for their first notification
    // Readable once the broadcasts are over; sent is final by then.
    UniqueFd stop{eventfd(0, EFD_CLOEXEC)};
    std::atomic<uint64_t> sent{0};

    void end(uint64_t count) {
        sent.store(count);
        const uint64_t one = 1;
        if (write(stop.get(), &one, sizeof one) < 0)
            perror("crateclashers-bench: eventfd");
    }
};

// One listener client in a thread of its own, blocked on its notification
// connection, which timestamps each notification as soon as its last byte
// is read.
class Listener {
  public:
    Listener(Client client, Board &board, const FanoutConfig &config)
        : client_(std::move(client)), board_(board), config_(config), checker_(config.say_text) {}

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
            pollfd fds[2] = {{client_.notify.get(), POLLIN, 0}, {board_.stop.get(), POLLIN, 0}};
            const int ready = poll(fds, stopping ? 1 : 2, wait);
            if (ready < 0 && errno != EINTR) {
                closed_ = true;
                break;
            }
            if (ready <= 0)
                continue;
            if (fds[0].revents != 0)
                read_notifications();
            if (!stopping && fds[1].revents != 0) {
                stopping = true;
                sent = board_.sent.load();
                drain_end = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
            }
        }
        if (!stopping) {
            // The connection ended early: what it missed is known at the end.
            pollfd stop = {board_.stop.get(), POLLIN, 0};
            while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
            }
            sent = board_.sent.load();
        }
        if (!reader_.empty() || !checker_.between())
            ++cut_;
        char byte;
        if (!closed_ && recv(client_.notify.get(), &byte, 1, MSG_DONTWAIT) > 0)
            ++wrong_;
        // A broadcast that came cut or wrong did come: it is not missing too.
        const uint64_t came = receipts_.size() + cut_ + wrong_;
        if (came < sent)
            missing_ += sent - came;
        if (receipts_.size() > sent)
            wrong_ += receipts_.size() - sent;
    }

    const std::vector<Clock::time_point> &receipts() const { return receipts_; }
    const std::string &first_body() const { return checker_.first_body(); }
    uint64_t missing() const { return missing_; }
    uint64_t cut() const { return cut_; }
    uint64_t wrong() const { return wrong_; }

  private:
    void read_notifications() {
        const ssize_t n = reader_.fill(client_.notify.get());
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
            if (board_.arrived.fetch_add(1) + 1 >= board_.listeners) {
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
// and checks that it is whole copies of notification, in a row; only a
// connection that the server closed may end in a part of one. It reads until
// a copy of each of the sent broadcasts came, the server closed the
// connection or the timeout passed, then takes what else is there already.
void check_stalled(const FanoutConfig &config, const Client &client,
                   const std::string &notification, size_t sent, FanoutResult &result) {
    std::string bytes;
    bool closed = false;
    const size_t expected = notification.size() * sent;
    const auto deadline = Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait = bytes.size() < expected && left > 0 ? static_cast<int>(left) + 1 : 0;
        pollfd ready = {client.notify.get(), POLLIN, 0};
        const int events = poll(&ready, 1, wait);
        if (events < 0 && errno == EINTR)
            continue;
        if (events <= 0)
            break;
        char buffer[65536];
        const ssize_t n = read(client.notify.get(), buffer, sizeof buffer);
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
    if (notification.empty()) {
        ++result.wrong;
        return;
    }
    size_t pos = 0;
    for (; pos + notification.size() <= bytes.size(); pos += notification.size()) {
        if (bytes.compare(pos, notification.size(), notification) != 0) {
            ++result.wrong;
            return;
        }
        ++result.stalled_notifications;
    }
    const size_t rest = bytes.size() - pos;
    if (rest != 0 && (notification.compare(0, rest, bytes, pos, rest) != 0 || !closed))
        ++result.cut;
}

// Waits for the broadcaster's own notification: it is a client like the
// others and must not become a stalled one.
bool own_notification(int fd, LineReader &reader, SayChecker &checker,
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

}  // namespace

FanoutResult run_fanout(const FanoutConfig &config) {
    FanoutResult result;
    const auto timeout = std::chrono::milliseconds(config.timeout_ms);

    // The broadcaster joins first; stalled client j joins before listener
    // (j + 1) * N / (K + 1).
    Client broadcaster;
    if (!open_client(config, broadcaster))
        return result;
    ++result.connected;
    Board board(config.listeners);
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
    if (!board.stop)
        return result;

    Crew crew(board);
    if (!crew.start(listeners))
        return result;

    const std::string say = request_text(Mode::kFanout, config.say_text);
    LineReader replies;
    LineReader own;
    SayChecker own_checker(config.say_text);
    std::vector<Clock::time_point> sends;
    const auto window_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(config.seconds));
    while (Clock::now() < window_end &&
           (config.max_broadcasts == 0 || sends.size() < config.max_broadcasts)) {
        board.arrived.store(0);
        const auto begin = Clock::now();
        if (!write_all(broadcaster.request.get(), say.data(), say.size())) {
            ++result.missing;
            break;
        }
        sends.push_back(begin);
        const auto deadline = begin + timeout;
        std::string line;
        const LineWait wait = wait_line(broadcaster.request.get(), replies, line, deadline);
        if (wait != LineWait::kLine) {
            ++(replies.empty() ? result.missing : result.cut);
            break;
        }
        if (line + '\n' != kOkReply) {
            ++result.wrong;
            break;
        }
        result.reply.record(nanos(Clock::now() - begin));
        if (!own_notification(broadcaster.notify.get(), own, own_checker, deadline, result))
            break;
        // A listener that has not received it by the deadline counts it missing.
        std::unique_lock lock(board.mutex);
        if (!board.changed.wait_until(lock, deadline,
                                      [&] { return board.arrived.load() >= config.listeners; }))
            break;
        ++result.broadcasts;
    }
    crew.finish(sends.size());
    if (!replies.empty())
        ++result.wrong;

    const std::string &reference = own_checker.first_body();
    for (const auto &listener : listeners) {
        result.missing += listener->missing();
        result.cut += listener->cut();
        result.wrong += listener->wrong();
        if (!listener->first_body().empty() && listener->first_body() != reference)
            ++result.wrong;
    }
    Clock::time_point last_receipt{};
    for (uint64_t b = 0; b < result.broadcasts; ++b) {
        Clock::time_point last = sends[b];
        for (const auto &listener : listeners) {
            if (b < listener->receipts().size())
                last = std::max(last, listener->receipts()[b]);
        }
        result.last.record(nanos(last - sends[b]));
        last_receipt = last;
    }
    if (result.broadcasts > 0)
        result.seconds = std::chrono::duration<double>(last_receipt - sends.front()).count();

    const std::string notification =
        reference.empty() ? std::string() : std::string(kSayHead) + '\n' + reference + '\n';
    for (const auto &client : stalled)
        check_stalled(config, client, notification, sends.size(), result);
    return result;
}

}  // namespace crateclashers::bench
