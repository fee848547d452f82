// Waiting on an event with a generous deadline instead of a fixed time: a
// loaded or two-core machine is slow, never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace crateclashers::testing {

// Looks at ready() every millisecond until it holds: true then, false when
// it still does not after limit.
template <typename Ready>
bool within_deadline(const Ready &ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace crateclashers::testing
