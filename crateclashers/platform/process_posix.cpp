// Stop requests on POSIX: SIGINT and SIGTERM, blocked in every thread and
// taken by sigwait.
#include "crateclashers/platform/process.hpp"

#include <pthread.h>
#include <signal.h>

namespace crateclashers::platform {

char **utf8_arguments(int, char **argv) {
    return argv;
}

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool stop_requests_catch() {
    const sigset_t set = stop_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void stop_request_wait() {
    const sigset_t set = stop_signals();
    int signal_number = 0;
    // sigwait fails only for a set it cannot wait on; EINTR is not among its
    // results, but a loop keeps the wait whatever a system returns.
    while (sigwait(&set, &signal_number) != 0) {
    }
}

void standard_streams_binary() {}

}  // namespace crateclashers::platform
