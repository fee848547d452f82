// What a client operation gives back when it does not succeed: a kind that a
// program can act on and a one-line text for a person.
#pragma once

#include <string>

namespace crateclashers::client {

enum class ErrorKind {
    kNone,        // success
    kRefused,     // refused before anything was sent: the wire cannot carry it
    kConnect,     // the address was not found or the connection not opened
    kTimeout,     // nothing arrived within the timeout
    kClosed,      // the connection is closed (by the server or by close())
    kErrorReply,  // the server answered with its error reply
    kSystem,      // a system call failed
    kJoinRefused,  // the server refused the join; the message is its reason
};

struct Error {
    ErrorKind kind = ErrorKind::kNone;
    std::string message;  // one line without a newline; empty on success

    explicit operator bool() const { return kind != ErrorKind::kNone; }
};

// The name of kind, such as "timeout" or "error reply".
const char *error_kind_name(ErrorKind kind);

// An Error of kind with message.
Error make_error(ErrorKind kind, std::string message);

// An Error of kind kSystem or kind with what, ": " and the text of errnum.
Error system_error(ErrorKind kind, const std::string &what, int errnum);

}  // namespace crateclashers::client
