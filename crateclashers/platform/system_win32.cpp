// Streams, fork handlers (none), error texts and directories on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crateclashers/platform/system.hpp"
#include "crateclashers/platform/win32_errors.hpp"

namespace crateclashers::platform {

namespace {

// Sets the pipe h to wait or not in its writes: true when the system took it.
bool set_pipe_wait(HANDLE h, bool wait) {
    DWORD mode = PIPE_READMODE_BYTE | (wait ? PIPE_WAIT : PIPE_NOWAIT);
    return SetNamedPipeHandleState(h, &mode, nullptr, nullptr) != 0;
}

// The size of the buffer that the pipe h's end writes into, or 0 when the
// system does not tell (a buffer made as needed, a handle that may not ask).
// The sizes are given as the pipe's server end sees them: a client end (the
// writing end of an anonymous pipe is one) writes into the inbound buffer.
DWORD pipe_buffer_size(HANDLE h) {
    DWORD flags = 0;
    DWORD out_size = 0;
    DWORD in_size = 0;
    if (!GetNamedPipeInfo(h, &flags, &out_size, &in_size, nullptr))
        return 0;
    return (flags & PIPE_SERVER_END) != 0 ? out_size : in_size;
}

// One write on the pipe h, switched to not wait, of as many of the size
// bytes as it has room for: the bytes written, with ok false when the reader
// has closed the pipe. Such a pipe takes a write whole or not at all (Wine
// does so, and Windows documents it for a pipe that does not wait), and its
// writing end cannot learn how full it is (PeekNamedPipe needs the right to
// read): a write that does not fit is tried with one byte, which tells a
// full pipe from one with too little room, and then with halves of the rest
// until one fits.
DWORD write_what_fits(HANDLE h, const char *bytes, DWORD size, bool &ok) {
    DWORD written = 0;
    ok = WriteFile(h, bytes, size, &written, nullptr) != 0;
    if (!ok || written > 0 || size <= 1)
        return written;
    ok = WriteFile(h, bytes, 1, &written, nullptr) != 0;
    if (!ok || written == 0)
        return 0;
    for (DWORD part = (size - 1) / 2; part > 0; part /= 2) {
        DWORD more = 0;
        // A failure here is seen by the next write: the byte went out.
        if (!WriteFile(h, bytes + 1, part, &more, nullptr))
            break;
        if (more > 0)
            return 1 + more;
    }
    return 1;
}

int errno_of_last_error(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

}  // namespace

long long stream_write_nowait(int fd, const void *bytes, std::size_t length) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return kStreamBroken;
    const unsigned asked = length > 1U << 30 ? 1U << 30 : static_cast<unsigned>(length);
    if (GetFileType(h) == FILE_TYPE_PIPE) {
        // Windows has no write that does not wait on a pipe, only a pipe that
        // does not: the pipe is switched to that for this one write. Its other
        // writers are this layer's caller alone (the one writer of the
        // streams). A pipe that refuses the switch gets a write that waits. No
        // write is larger than the pipe's buffer, which it could never fit.
        const bool switched = set_pipe_wait(h, false);
        const DWORD buffer = pipe_buffer_size(h);
        const DWORD size = buffer > 0 && buffer < asked ? buffer : asked;
        bool ok = true;
        DWORD written = 0;
        if (switched) {
            written = write_what_fits(h, static_cast<const char *>(bytes), size, ok);
            set_pipe_wait(h, true);
        } else {
            ok = WriteFile(h, bytes, size, &written, nullptr) != 0;
        }
        if (!ok)
            return kStreamBroken;  // the reader has closed the pipe
        return written == 0 && asked > 0 ? kStreamWouldBlock : static_cast<long long>(written);
    }
    // Files and consoles take the bytes at once; the C library's write keeps
    // a file opened for appending at its end.
    const int written = _write(fd, bytes, asked);
    return written < 0 ? kStreamBroken : written;
}

bool same_stream_file(int a, int b) {
    const HANDLE first = reinterpret_cast<HANDLE>(_get_osfhandle(a));
    const HANDLE second = reinterpret_cast<HANDLE>(_get_osfhandle(b));
    if (first == INVALID_HANDLE_VALUE || second == INVALID_HANDLE_VALUE)
        return false;
    if (first == second)
        return true;
    // Files by their volume and index; two handles of one pipe or console
    // cannot be told apart here, and count as two.
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    return GetFileType(first) == FILE_TYPE_DISK && GetFileType(second) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(first, &one) != 0 &&
           GetFileInformationByHandle(second, &other) != 0 &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

void at_fork(void (*)(), void (*)(), void (*)()) {}

const char *error_text(int err, char *buffer, std::size_t size) {
    if (size == 0)
        return "";
    buffer[0] = '\0';
    const int wsa = wsa_of_errno(err);
    if (wsa != 0) {
        const DWORD length = FormatMessageA(
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(wsa), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
            static_cast<DWORD>(size), nullptr);
        // The system's texts end in a full stop and a line break.
        size_t end = length;
        while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r' ||
                           buffer[end - 1] == ' ' || buffer[end - 1] == '.'))
            --end;
        if (end > 0) {
            buffer[end] = '\0';
            return buffer;
        }
        // Wine has no text for some of them.
        snprintf(buffer, size, "%s", text_of_wsa(wsa));
        return buffer;
    }
    if (strerror_s(buffer, size, err) != 0)
        snprintf(buffer, size, "Unknown error %d", err);
    return buffer;
}

int list_directory(const char *path, std::vector<DirectoryEntry> &entries) {
    entries.clear();
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of_last_error(GetLastError());
        return -1;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return -1;
    }
    try {
        std::string pattern(path);
        pattern += "\\*";
        WIN32_FIND_DATAA found;
        struct Search {
            HANDLE h;
            ~Search() {
                if (h != INVALID_HANDLE_VALUE)
                    FindClose(h);
            }
        } search{FindFirstFileA(pattern.c_str(), &found)};
        if (search.h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND)
                return 0;
            errno = errno_of_last_error(error);
            return -1;
        }
        do {
            if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0)
                continue;
            // A link (reparse point) is not followed, as lstat does not.
            const bool regular =
                (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                           FILE_ATTRIBUTE_DEVICE)) == 0;
            entries.push_back(DirectoryEntry{found.cFileName, regular});
        } while (FindNextFileA(search.h, &found));
        std::sort(entries.begin(), entries.end(),
                  [](const DirectoryEntry &a, const DirectoryEntry &b) {
                      return strcoll(a.name.c_str(), b.name.c_str()) < 0;
                  });
    } catch (const std::bad_alloc &) {
        entries.clear();
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int open_file(const char *path, bool write, int mode) {
    // The permission bits map onto Windows's one read-only attribute.
    const int permissions = (mode & 0200) != 0 || mode == 0 ? _S_IREAD | _S_IWRITE : _S_IREAD;
    return _open(path, (write ? _O_RDWR | _O_CREAT : _O_RDONLY) | _O_BINARY | _O_NOINHERIT,
                 permissions);
}

int duplicate_descriptor(int fd) {
    // A CRT descriptor's copy is inherited only by programs started with
    // inheritance asked for, which this library never does.
    return _dup(fd);
}

long long seek_file(int fd, long long offset, int whence) {
    return _lseeki64(fd, offset, whence);
}

// Sockets are handles, bounded only by memory: no limit a server would reach,
// and nothing to hold in reserve.
long long descriptor_limit() {
    return -1;
}

int reserve_descriptor() {
    return -1;
}

void release_descriptor(int) {}

void give_back_free_memory() {}

}  // namespace crateclashers::platform
