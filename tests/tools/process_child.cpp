// The program that the launcher's tests start: what it does is its first
// argument.
//   args A B ...  each argument in brackets on a line of standard output,
//                 the working directory on standard error
//   exit N        exits with status N
//   stdin         the number of bytes of standard input to its end
//   stop          catches the stop requests, says "ready", and once one
//                 came says "stopped" and exits with status 5
//   sleep         sleeps for ten minutes
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "crateclashers/platform/process.hpp"

namespace {

void say(std::FILE *stream, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char **argv) {
    crateclashers::platform::standard_streams_binary();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            say(stdout, "[" + std::string(argv[i]) + "]\n");
        say(stderr, std::filesystem::current_path().string() + "\n");
        return 0;
    }
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "stdin") {
        long bytes = 0;
        while (std::fgetc(stdin) != EOF)
            ++bytes;
        say(stdout, std::to_string(bytes) + "\n");
        return 0;
    }
    if (mode == "stop") {
        if (!crateclashers::platform::stop_requests_catch())
            return 4;
        say(stdout, "ready\n");
        crateclashers::platform::stop_request_wait();
        say(stdout, "stopped\n");
        return 5;
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    say(stderr, "unknown mode\n");
    return 2;
}
