// Paths of the tools under test, given by the build to the test binary.
#pragma once

#include <string>
#include <vector>

#include "support/tools_process.hpp"

namespace crateclashers::testing {

inline const char *host_program() {
    return CRATECLASHERS_HOST;
}

inline ChildResult run_client(const std::vector<std::string> &arguments,
                              milliseconds timeout = milliseconds(20000)) {
    return run_program(CRATECLASHERS_CLIENT, arguments, timeout);
}

}  // namespace crateclashers::testing
