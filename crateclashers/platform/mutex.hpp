// The lock of a queue that many threads take for a few instructions at a
// time: where the system has one, a mutex that spins a while before it
// sleeps (glibc's adaptive mutex), else the system's own mutex.
//
// A mutex written on an atomic (spin, then wait on it) was tried here and
// made the waits of a few threads ten times longer under load: its waiters
// sleep until the holder's next release while spinning threads keep taking
// the lock, where glibc's hands the lock on fairly enough.
#pragma once

#ifdef _WIN32
#include <mutex>
#else
#include <pthread.h>
#endif

namespace crateclashers::platform {

#ifdef _WIN32
using QueueMutex = std::mutex;
#else
class QueueMutex {
  public:
    QueueMutex();
    QueueMutex(const QueueMutex &) = delete;
    QueueMutex &operator=(const QueueMutex &) = delete;
    ~QueueMutex() { pthread_mutex_destroy(&mutex_); }
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_;
};
#endif

}  // namespace crateclashers::platform
