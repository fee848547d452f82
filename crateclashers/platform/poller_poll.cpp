// The Poller where the system has none of its own that this layer uses (the
// portable POSIX backend, Windows): the set under a lock, each wait a
// poll_sockets on a copy of it and on a Waker that every change raises, so a
// change made while a thread waits is seen by that wait.
#include <cerrno>
#include <chrono>
#include <new>
#include <vector>

#ifdef _WIN32
#include <mutex>
#else
#include <pthread.h>
#endif

#include "crateclashers/platform/poller.hpp"

namespace crateclashers::platform {

namespace {

// The lock of the set: this file is also built without the GNU extensions
// that the C++ library's own mutex needs on glibc.
#ifdef _WIN32
using Lock = std::mutex;
#else
class Lock {
  public:
    Lock() { pthread_mutex_init(&mutex_, nullptr); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { pthread_mutex_destroy(&mutex_); }
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_;
};
#endif

class Held {
  public:
    explicit Held(Lock &lock) : lock_(lock) { lock_.lock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { lock_.unlock(); }

  private:
    Lock &lock_;
};

struct Member {
    Socket socket;
    unsigned watch;
    std::uint64_t tag;
};

}  // namespace

struct Poller::Backend {
    Lock lock;
    std::vector<Member> members;
    Waker changed;

    Member *find(Socket s) {
        for (Member &member : members) {
            if (member.socket == s)
                return &member;
        }
        return nullptr;
    }
};

Poller::~Poller() {
    close();
}

bool Poller::open() {
    close();
    Backend *backend = new (std::nothrow) Backend;
    if (backend == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (!backend->changed.open()) {
        const int err = errno;
        delete backend;
        errno = err;
        return false;
    }
    backend_ = backend;
    return true;
}

void Poller::close() {
    delete backend_;
    backend_ = nullptr;
}

bool Poller::add(Socket s, unsigned watch, std::uint64_t tag) {
    {
        Held held(backend_->lock);
        if (backend_->find(s) != nullptr) {
            errno = EEXIST;
            return false;
        }
        try {
            backend_->members.push_back(Member{s, watch, tag});
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return false;
        }
    }
    backend_->changed.raise();
    return true;
}

bool Poller::modify(Socket s, unsigned watch, std::uint64_t tag) {
    {
        Held held(backend_->lock);
        Member *member = backend_->find(s);
        if (member == nullptr) {
            errno = ENOENT;
            return false;
        }
        *member = Member{s, watch, tag};
    }
    backend_->changed.raise();
    return true;
}

bool Poller::remove(Socket s) {
    {
        Held held(backend_->lock);
        Member *member = backend_->find(s);
        if (member == nullptr) {
            errno = ENOENT;
            return false;
        }
        *member = backend_->members.back();
        backend_->members.pop_back();
    }
    backend_->changed.raise();
    return true;
}

int Poller::wait(PollEvent *events, int capacity, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<PollEntry> entries;
    std::vector<std::uint64_t> tags;
    for (;;) {
        try {
            Held held(backend_->lock);
            entries.assign(1, PollEntry{backend_->changed.socket(), kReadable, 0});
            tags.clear();
            for (const Member &member : backend_->members) {
                entries.push_back(PollEntry{member.socket, member.watch, 0});
                tags.push_back(member.tag);
            }
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
        int left = timeout_ms;
        if (timeout_ms > 0) {
            const auto rest =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        const int ready = poll_sockets(entries.data(), static_cast<int>(entries.size()), left);
        if (ready <= 0)
            return ready;
        if (entries[0].found != 0)
            backend_->changed.clear();
        int count = 0;
        for (size_t i = 1; i < entries.size() && count < capacity; ++i) {
            if (entries[i].found != 0)
                events[count++] = PollEvent{tags[i - 1], entries[i].found};
        }
        // Only the set changed: wait again on the new set.
        if (count > 0 || (timeout_ms >= 0 && Clock::now() >= deadline))
            return count;
    }
}

}  // namespace crateclashers::platform
