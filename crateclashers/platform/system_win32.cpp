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
        // streams). A pipe that refuses the switch gets the write whole.
        const bool switched = set_pipe_wait(h, false);
        DWORD written = 0;
        const BOOL ok = WriteFile(h, bytes, asked, &written, nullptr);
        if (switched)
            set_pipe_wait(h, true);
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
