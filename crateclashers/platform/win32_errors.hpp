// Private to the Windows backend (not installed): Windows socket errors and
// their errno counterparts, both ways, so that callers test errno on every
// system and a text still comes from the Windows error.
#pragma once

#include <winsock2.h>

#include <cerrno>

namespace crateclashers::platform {

struct Win32Error {
    int wsa;
    int err;
    const char *text;  // where the system has none
};

// The errors a socket call gives and their errno codes; an error without one
// is given as its own number (10000 and up, above every errno code).
inline constexpr Win32Error kWin32Errors[] = {
    {WSAEINTR, EINTR, "Interrupted function call"},
    {WSAEBADF, EBADF, "Bad file descriptor"},
    {WSAEACCES, EACCES, "Permission denied"},
    {WSAEFAULT, EFAULT, "Bad address"},
    {WSAEINVAL, EINVAL, "Invalid argument"},
    {WSAEMFILE, EMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, EALREADY, "Operation already in progress"},
    {WSAENOTSOCK, ENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, EDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, EMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, EPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, ENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT, "Protocol not supported"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "Operation not supported"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, EADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, ENETDOWN, "Network is down"},
    {WSAENETUNREACH, ENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, ENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, ECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, ECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, ENOBUFS, "No buffer space available"},
    {WSAEISCONN, EISCONN, "Transport endpoint is already connected"},
    {WSAENOTCONN, ENOTCONN, "Transport endpoint is not connected"},
    // A send after the shutdown, as POSIX reports it.
    {WSAESHUTDOWN, EPIPE, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, ETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, ECONNREFUSED, "Connection refused"},
    {WSAELOOP, ELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, ENAMETOOLONG, "File name too long"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "No route to host"},
};

inline int errno_of_wsa(int wsa) {
    for (const Win32Error &e : kWin32Errors) {
        if (e.wsa == wsa)
            return e.err;
    }
    return wsa;
}

// A text for the Windows socket error wsa, for a system without its own.
inline const char *text_of_wsa(int wsa) {
    for (const Win32Error &e : kWin32Errors) {
        if (e.wsa == wsa)
            return e.text;
    }
    return "Unknown socket error";
}

// The Windows socket error behind err, or 0 when err is the C library's
// own (its classic codes below 100 have texts of their own there).
inline int wsa_of_errno(int err) {
    if (err >= WSABASEERR)
        return err;
    if (err < 100)
        return 0;
    for (const Win32Error &e : kWin32Errors) {
        if (e.err == err)
            return e.wsa;
    }
    return 0;
}

}  // namespace crateclashers::platform
