// Process on POSIX: fork and exec, waitpid, kill by the pid.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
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

// The descriptor the child takes as a standard stream: the pipe's end, or
// the file at the path, opened into opened.
int stream_of(const Output &output, UniqueFd &opened) {
    if (output.pipe != nullptr)
        return static_cast<int>(output.pipe->writer());
    // The file descriptor itself closes on exec; the child keeps only the copy that dup2 makes,
    // which does not carry that flag.
    opened.reset(open(output.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return opened.get();
}

}  // namespace

Pipe::Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    reader_ = ends[0];
    writer_ = ends[1];
}

Pipe::~Pipe() {
    close(static_cast<int>(reader_));
    close(static_cast<int>(writer_));
}

bool Pipe::read(std::string &text, milliseconds timeout) {
    pollfd entry{static_cast<int>(reader_), POLLIN, 0};
    const int timeout_ms = static_cast<int>(timeout.count());
    int ready;
    while ((ready = poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // This object holds a writing end itself, so a program's exit does not end the stream: an
    // empty pipe then shows as a timeout.
    if (ready <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = ::read(static_cast<int>(reader_), buffer, sizeof buffer);
    if (n <= 0)
        return false;
    text.append(buffer, static_cast<size_t>(n));
    return true;
}

Process::Process(const std::string &program, const std::vector<std::string> &arguments,
                 const std::string &cwd, const Output &out_stream, const Output &err_stream) {
    // Everything the child needs is made before the fork: after it, the child
    // of this multi-threaded process only makes async-signal-safe calls.
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which must not change or go before the exec.
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    UniqueFd out_file;
    UniqueFd err_file;
    const int out = stream_of(out_stream, out_file);
    const int err = stream_of(err_stream, err_file);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot open the output files of " + program);
    pid_ = fork();
    if (pid_ == 0) {
        // From here a failure can only be told through the exit status: the parent's constructor
        // succeeds and wait later gives 127.
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        // No search of PATH takes place, and a relative program is resolved from cwd, since chdir
        // came first.
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

Process::~Process() {
    // This wait also reaps a program that has already ended; after SIGKILL, which cannot be
    // caught, the blocking waitpid collects the rest.
    if (wait(milliseconds(0)) == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Process::signal(int sig) {
    // A child not yet reaped keeps its pid even once it has ended, so the number cannot have
    // passed to another process when kill uses it.
    if (wait(milliseconds(0)) == -2)
        kill(pid_, sig);
}

int Process::wait(milliseconds timeout) {
    // A child can be reaped only once, so the first result is kept for later calls.
    if (status_ != -2)
        return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3, a death by SIGKILL gives -1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (done < 0 && errno != EINTR)
            return status_ = -1;
        // Tested after waitpid, so a timeout of 0 still looks once.
        if (Clock::now() >= deadline)
            return -2;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace crateclashers::testing

#endif  // !_WIN32
