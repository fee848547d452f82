// Process on POSIX: fork and exec, waitpid, kill by the pid.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "crateclashers/util/owned.hpp"
#include "support/process.hpp"

namespace crateclashers::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Process::Process(const std::string &program, const std::vector<std::string> &arguments,
                 const std::string &cwd, const std::string &out_path, const std::string &err_path) {
    // Everything the child needs is made before the fork: after it, the child
    // of this multi-threaded process only makes async-signal-safe calls.
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const UniqueFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err)
        throw std::runtime_error("cannot open the output files of " + program);
    pid_ = fork();
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out.get(), STDOUT_FILENO) < 0 ||
            dup2(err.get(), STDERR_FILENO) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

Process::~Process() {
    if (wait(milliseconds(0)) == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Process::signal(int sig) {
    if (wait(milliseconds(0)) == -2)
        kill(pid_, sig);
}

int Process::wait(milliseconds timeout) {
    if (status_ != -2)
        return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (done < 0 && errno != EINTR)
            return status_ = -1;
        if (Clock::now() >= deadline)
            return -2;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace crateclashers::testing

#endif  // !_WIN32
