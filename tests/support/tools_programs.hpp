// Paths of the tools under test, given by the build to the test binary.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/net_peer.hpp"
#include "support/tools_process.hpp"

namespace crateclashers::testing {

inline const char *host_program() {
    return CRATECLASHERS_HOST;
}

inline ChildResult run_client(const std::vector<std::string> &arguments,
                              milliseconds timeout = milliseconds(20000)) {
    return run_program(CRATECLASHERS_CLIENT, arguments, timeout);
}

// The repository's root, from this file's place in it (tests/support/).
inline std::filesystem::path source_root() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// The first ```cpp block of the README after heading, or "" when there is none.
inline std::string readme_code_after(const std::string &heading) {
    const std::string readme = read_file((source_root() / "README.md").string());
    const size_t section = readme.find(heading);
    const size_t open = section == std::string::npos ? section : readme.find("```cpp\n", section);
    const size_t close = open == std::string::npos ? open : readme.find("```\n", open + 7);
    return close == std::string::npos ? std::string() : readme.substr(open + 7, close - open - 7);
}

// An example program as the build makes it in the tree (examples/<folder>/<name>,
// with the host's suffix: ".exe" on Windows).
inline std::string example_program(const std::string &folder, const std::string &name) {
    const std::filesystem::path host(host_program());
    return (host.parent_path().parent_path() / "examples" / folder /
            (name + host.extension().string()))
        .string();
}

// What an example wrote to a standard stream, its lines ending in "\n": a
// Windows program's streams are in text mode, which writes "\r\n" for each.
inline std::string example_lines(std::string text) {
#ifdef _WIN32
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
#endif
    return text;
}

// Starts an example that takes "PORT DISCOVERY_PORT" and prints one line once
// it serves, with its output in files; retried on fresh ports when a port
// was taken in between. Null when it never started.
inline std::unique_ptr<Process> start_example(const std::string &program, const TempDir &files,
                                              int &port, int &discovery) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_tcp_port_pair();
        discovery = free_udp_port();
        auto example = std::make_unique<Process>(
            program, std::vector<std::string>{std::to_string(port), std::to_string(discovery)},
            files.path(), files.path() + "/out", files.path() + "/err");
        for (int wait = 0; wait < 1500; ++wait) {
            if (read_file(files.path() + "/out").find('\n') != std::string::npos)
                return example;
            if (example->wait(milliseconds(10)) != -2)
                break;
        }
    }
    return nullptr;
}

}  // namespace crateclashers::testing
