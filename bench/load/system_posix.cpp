// The load tool's system side on POSIX: fork and exec, signals, /proc.
#ifndef _WIN32

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ports.hpp"
#include "system.hpp"

namespace crateclashers::bench {

bool set_max_segment(platform::Socket s, int bytes) {
    return setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes) == 0;
}

std::set<int> listening_ports() {
    std::set<int> ports;
    // A table that cannot be opened gives an empty set; only IPv4 sockets are listed here. The
    // first line holds the column titles, so it is read and dropped.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The local field is address:port in hexadecimal and state 0A is LISTEN: 0100007F:1F90 in
        // that state adds 0x1F90, port 8080.
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos)
            ports.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

PortRange outgoing_port_range() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    std::stringstream text;
    text << file.rdbuf();
    return parse_port_range(text.str());
}

unsigned current_process_id() {
    return static_cast<unsigned>(getpid());
}

void prepare_process() {
    // A write to a closed peer then fails with EPIPE instead of ending the tool. An ignored signal
    // stays ignored across execv, so the children start that way too.
    signal(SIGPIPE, SIG_IGN);
    // Each client holds two descriptors, and the server children inherit the
    // limit: a few hundred listeners pass a soft limit of 1024.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool Child::start_forked(const std::function<void()> &body) {
    // An earlier child is killed and reaped first, since overwriting pid_ would lose it.
    stop(false);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return false;
    }
    if (pid == 0) {
        body();
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be flushed twice. As execv returns only on failure, a program that cannot run
        // shows up as status 127, not as a false from start().
        _exit(127);
    }
    pid_ = pid;
    status_ = -2;
    return true;
}

bool Child::start(const std::string &program, const std::vector<std::string> &arguments,
                  const std::string &output) {
    // Everything the child needs is made before the fork.
    const std::string path = output.empty() ? "/dev/null" : output;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    return start_forked([&] {
        // The copies made by dup2 do not carry O_CLOEXEC, so the program keeps its two streams
        // while fd itself closes at execv.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execv(program.c_str(), argv.data());
    });
}

bool Child::started() const {
    return pid_ > 0;
}

int Child::status() {
    if (pid_ <= 0 || status_ != -2)
        return status_;
    int status;
    // A successful waitpid reaps the child, so its result is kept in status_ and the pid is not
    // waited for again.
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return -2;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

void Child::stop(bool ask) {
    if (pid_ <= 0)
        return;
    // status() reaps a child that has already ended, so no signal goes to a pid the system may
    // have given to another process.
    if (status() == -2) {
        kill(pid_, ask ? SIGTERM : SIGKILL);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(ask ? 5 : 60);
        int status;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The exit status is forgotten here: a caller that wants it reads status() before stop().
    pid_ = -1;
    status_ = -2;
}

double Child::cpu_seconds() const {
    if (pid_ <= 0)
        return -1;
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    std::getline(file, text);
    // The fields after the command's name, which ends at the last ')': the
    // state first, user time the 12th, system time the 13th, in clock ticks.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    // An ended and reaped process has no stat file, which gave -1 above; a line with fewer than 13
    // fields leaves the stream failed and gives -1 below.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            user = std::stoull(field);
        else if (i == 13)
            system = std::stoull(field);
    }
    if (!fields)
        return -1;
    // With 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace crateclashers::bench

#endif  // _WIN32
