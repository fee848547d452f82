/*
 * Builds the Error values that client operations return and names their kinds. make_error takes a
 * finished message, while system_error appends the platform's text for an error number.
 */
#include "crateclashers/client/status.hpp"

#include <utility>

#include "crateclashers/platform/system.hpp"

namespace crateclashers::client {

// The switch has no default, so a compiler can warn about an enumerator left out; a value outside
// the enumeration falls through to "unknown".
const char *error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::kNone:
            return "none";
        case ErrorKind::kRefused:
            return "refused";
        case ErrorKind::kConnect:
            return "connect";
        case ErrorKind::kTimeout:
            return "timeout";
        case ErrorKind::kClosed:
            return "closed";
        case ErrorKind::kErrorReply:
            return "error reply";
        case ErrorKind::kSystem:
            return "system";
        case ErrorKind::kJoinRefused:
            return "join refused";
    }
    return "unknown";
}

Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

Error system_error(ErrorKind kind, const std::string &what, int errnum) {
    char buf[128] = {};
    const char *text = platform::error_text(errnum, buf, sizeof buf);
    // The concatenation copies text into the message while buf still exists.
    return Error{kind, what + ": " + text};
}

}  // namespace crateclashers::client
