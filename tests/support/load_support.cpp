#include "support/load_support.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/platform/poller.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/server/crateclashers_server.hpp"
#include "crateclashers/util/owned.hpp"
#include "support/server_handlers.hpp"
#include "support/server_harness.hpp"

namespace crateclashers::testing {

const char *const kPingReply = "{\"code\": 200, \"etat\": \"ok\"}\n";

namespace {

using Clock = std::chrono::steady_clock;

int reply_with(int client_id, const char *member, int value) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, member, value);
    const int sent = send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return sent == 1 ? 1 : -1;
}

int send_ok(int client_id) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "code", 200);
    add_string(&reply, "etat", "ok");
    const int sent = send_client(client_id, &reply);
    clean_json_encoder(&reply);
    return sent == 1 ? 1 : -1;
}

int who_handler(int client_id, JsonParser *) {
    return reply_with(client_id, "id", client_id);
}

int ping_handler(int client_id, JsonParser *) {
    return send_ok(client_id);
}

int say_handler(int client_id, JsonParser *) {
    JsonEncoder notice;
    ini_encoder(&notice);
    add_integer(&notice, "id", client_id);
    add_string(&notice, "text", say_payload().c_str());
    notify_all("POST", "say", &notice);
    clean_json_encoder(&notice);
    return send_ok(client_id);
}

}  // namespace

class EchoFailures::Listener : public ::testing::EmptyTestEventListener {
  public:
    Listener() : fd_(platform::duplicate_descriptor(1)) {}
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed() || !fd_)
            return;
        // One write, so that the report stays whole beside the server's lines.
        const HeapText text =
            format_text("%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                        result.line_number(), result.message());
        if (text)
            write_all(fd_.get(), text.get(), strlen(text.get()));
    }

  private:
    UniqueFd fd_;
};

EchoFailures::EchoFailures() : listener_(new Listener) {
    ::testing::UnitTest::GetInstance()->listeners().Append(listener_);
}

EchoFailures::~EchoFailures() {
    delete ::testing::UnitTest::GetInstance()->listeners().Release(listener_);
}

#ifdef _WIN32

// Windows sets no limit on open sockets that a test would reach.
bool raise_open_file_limit(uint64_t) {
    return true;
}

namespace {

// Whether address lies in the image of the loaded module (null: none).
bool in_module(const unsigned char *address, HMODULE module) {
    if (module == nullptr)
        return false;
    const auto base = reinterpret_cast<const unsigned char *>(module);
    const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return address >= base && address < base + nt->OptionalHeader.SizeOfImage;
}

// Where thread id began (null when that cannot be read; status set).
const unsigned char *thread_start(DWORD id, bool *known) {
    using Query = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    static const Query query = reinterpret_cast<Query>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    *known = false;
    if (query == nullptr)
        return nullptr;
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (thread == nullptr)
        return nullptr;  // gone meanwhile
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    const unsigned char *start = nullptr;
    const LONG status = query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr);
    CloseHandle(thread);
    *known = status == 0;
    return start;
}

// The threads of this process: their ids and where each began.
std::vector<std::pair<DWORD, const unsigned char *>> own_threads() {
    std::vector<std::pair<DWORD, const unsigned char *>> threads;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return threads;
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != self)
            continue;
        bool known = false;
        const unsigned char *start = thread_start(entry.th32ThreadID, &known);
        threads.emplace_back(entry.th32ThreadID, known ? start : nullptr);
    }
    CloseHandle(snapshot);
    return threads;
}

// Where GoogleTest's watcher threads begin: on Windows it keeps a thread of
// its own for each thread that used its per-thread state (a failed check, a
// trace) until that thread ends, which is no thread of the code under test.
// Learned once by having it watch a thread made here; null when unknown.
const unsigned char *test_framework_watcher_start() {
    static const unsigned char *const start = [] {
        const auto before = own_threads();
        std::promise<void> seen;
        std::promise<DWORD> traced;
        std::thread watched([&] {
            {
                SCOPED_TRACE("the test framework's watcher thread");
            }
            traced.set_value(GetCurrentThreadId());
            seen.get_future().wait();
        });
        const DWORD watched_id = traced.get_future().get();
        const unsigned char *found = nullptr;
        int candidates = 0;
        for (const auto &[id, at] : own_threads()) {
            const bool old = std::any_of(before.begin(), before.end(),
                                         [id = id](const auto &t) { return t.first == id; });
            if (!old && id != watched_id && at != nullptr) {
                found = at;
                ++candidates;
            }
        }
        seen.set_value();
        watched.join();
        return candidates == 1 ? found : nullptr;
    }();
    return start;
}

// Whether a thread that began at start was started by the program: its
// start lies in the program's image or in the C runtime's thread start
// (_beginthreadex, which std::thread and pthread_create go through), not in
// the system's libraries that start threads for themselves (Wine's services,
// thread pools), and it is no watcher of the test framework. A start that
// cannot be read counts.
bool started_by_the_program(const unsigned char *start) {
    if (start == nullptr)
        return true;
    if (start == test_framework_watcher_start())
        return false;
    return in_module(start, GetModuleHandleA(nullptr)) ||
           in_module(start, GetModuleHandleA("msvcrt.dll")) ||
           in_module(start, GetModuleHandleA("ucrtbase.dll"));
}

}  // namespace

int thread_count() {
    const auto threads = own_threads();
    if (threads.empty())
        return -1;
    int counted = 0;
    for (const auto &[id, start] : threads) {
        if (started_by_the_program(start))
            ++counted;
    }
    return counted;
}

// Windows counts no descriptors that the sockets would show in (its handle
// count takes in everything the runtime holds): not counted there.
int open_fd_count() {
    return -1;
}

#else

bool raise_open_file_limit(uint64_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= count)
        return true;
    if (limit.rlim_max < count)
        return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "Threads:") {
            int threads = 0;
            status >> threads;
            return threads;
        }
    }
    return -1;
}

int open_fd_count() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the descriptor of dir itself
}

#endif

bool wait_for_counts(int threads, int fds, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (thread_count() != threads || open_fd_count() != fds) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void register_load_handlers() {
    release_handlers();
    add_handler("GET", "who", who_handler);
    add_handler("GET", "ping", ping_handler);
    add_handler("POST", "say", say_handler);
}

std::string who_reply(int id) {
    return "{\"id\": " + std::to_string(id) + "}\n";
}

const std::string &say_payload() {
    static const std::string payload = [] {
        std::string text;
        for (int i = 0; text.size() < 16384; ++i)
            text += "crate" + std::to_string(i) + ' ';
        return text;
    }();
    return payload;
}

std::string say_notification(int sender) {
    return "POST say\n{\"id\": " + std::to_string(sender) + ", \"text\": \"" + say_payload() +
           "\"}\n";
}

std::string CheckedClient::exchange(const std::string &request, int timeout_ms) {
    if (!client_.send(request))
        return "";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (!replies_.take_line(line)) {
        platform::PollEntry fds[2] = {
            {platform::socket_from_number(client_.fd(GameClient::kRequest)), platform::kReadable, 0},
            {platform::socket_from_number(client_.fd(GameClient::kNotify)), platform::kReadable, 0}};
        const int ready = platform::poll_sockets(fds, notify_open_ ? 2 : 1, remaining_ms(deadline));
        if (ready == 0)
            return "";
        if (ready < 0)
            continue;
        if (notify_open_ && fds[1].found != 0)
            take_notifications();
        if (fds[0].found != 0 &&
            replies_.read_from(client_.fd(GameClient::kRequest), 0) == LineReader::kClosed)
            return "";
    }
    if (!replies_.pending().empty()) {
        ++bad_;
        replies_.take_all();
    }
    return line;
}

void CheckedClient::await_notifications(uint64_t count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (notifications_ < count && notify_open_) {
        if (!net::readable(client_.fd(GameClient::kNotify), remaining_ms(deadline)))
            return;
        take_notifications();
    }
}

void CheckedClient::take_notifications() {
    if (notices_.read_from(client_.fd(GameClient::kNotify), 0) == LineReader::kClosed) {
        notify_open_ = false;
        if (!notices_.pending().empty())
            ++bad_;
        return;
    }
    static const std::string header = "POST say\n";
    static const std::string body_head = "{\"id\": ";
    static const std::string body_tail = ", \"text\": \"" + say_payload() + "\"}\n";
    std::string head, body;
    while (notices_.take_notification(head, body)) {
        size_t digits = body_head.size();
        while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9')
            ++digits;
        const bool whole = head == header && body.compare(0, body_head.size(), body_head) == 0 &&
                           digits > body_head.size() && body.compare(digits, std::string::npos, body_tail) == 0;
        ++(whole ? notifications_ : bad_);
    }
}

}  // namespace crateclashers::testing
