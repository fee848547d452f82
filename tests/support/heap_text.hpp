// Test helper for the modules that return heap texts: one taken into a string.
#pragma once

#include <string>

#include "crateclashers/util/owned.hpp"

namespace crateclashers::testing {

// The text as a string, released; "<null>" for a null text.
inline std::string take(char *text) {
    const HeapText owned(text);
    return owned ? std::string(owned.get()) : std::string("<null>");
}

}  // namespace crateclashers::testing
