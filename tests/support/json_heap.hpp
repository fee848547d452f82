// Test helpers for the JSON modules: ownership of the heap texts they return.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

namespace crateclashers::testing {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// The text as a string, released; "<null>" for a null text.
inline std::string take(char *text) {
    std::unique_ptr<char, FreeDeleter> owned(text);
    return owned ? std::string(owned.get()) : std::string("<null>");
}

}  // namespace crateclashers::testing
