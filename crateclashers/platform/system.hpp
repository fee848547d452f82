// Private to the library (not installed): the rest of what differs by system:
// the non-blocking write of a standard stream, whether two streams are one
// file, fork handlers, error texts, directory listing. Includes no system header.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace crateclashers::platform {

// Whether the destructor of a thread_local object runs safely at a thread's
// end. Not with mingw-w64: its emulated thread storage is freed before those
// destructors run, which then free pointers read from freed memory (the
// host crashed as its client threads ended).
#ifdef _WIN32
inline constexpr bool kThreadLocalDestructorsSafe = false;
#else
inline constexpr bool kThreadLocalDestructorsSafe = true;
#endif

inline constexpr long long kStreamWouldBlock = -1;
inline constexpr long long kStreamBroken = -2;  // the stream takes nothing ever (closed)

// One write of bytes on the descriptor fd (a standard stream, a pipe, a file,
// a terminal) that never waits: the bytes written (fewer than length when
// the stream has less room), kStreamWouldBlock or kStreamBroken. A regular
// file always takes them at once. Linux: pwritev2 with RWF_NOWAIT; elsewhere
// a write of no more than the room a poll (on Windows the pipe's free
// space) promises.
long long stream_write_nowait(int fd, const void *bytes, std::size_t length);

// True when the descriptors a and b refer to the same open file (a file,
// a pipe, a terminal), so bytes written on both land in one place.
bool same_stream_file(int a, int b);

// Runs prepare before a fork, parent after it in the parent and child in the
// child (POSIX pthread_atfork); nothing where the system has no fork.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// The system's text for err (an errno code, or a Windows error number) in
// buffer or a static text; never null.
const char *error_text(int err, char *buffer, std::size_t size);

// One entry of a directory, "." and ".." left out.
struct DirectoryEntry {
    std::string name;
    bool regular;  // a regular file, a link not followed
};
// The entries of the directory at path in alphasort order (strcoll): 0, or
// -1 with errno (ENOENT, ENOTDIR, EACCES, ...).
int list_directory(const char *path, std::vector<DirectoryEntry> &entries);

// Opens the file at path as a descriptor that a started program does not
// inherit: for reading, or for reading and writing, created with mode (POSIX
// permission bits) when missing. Binary: bytes are read as they are. The
// descriptor, or -1 with errno.
int open_file(const char *path, bool write, int mode = 0);
// A copy of the descriptor fd that a started program does not inherit, or
// -1 with errno.
int duplicate_descriptor(int fd);
// Moves the offset of the descriptor fd (SEEK_SET, SEEK_CUR, SEEK_END of
// <stdio.h>) in 64 bits on every system: mingw-w64's lseek and off_t have
// 32, which cut a size of 2 GiB or more. The new offset, or -1 with errno.
long long seek_file(int fd, long long offset, int whence);

// The process's limit of open descriptors (sockets and files together), or
// -1 where the system sets none that a server would reach (Windows).
long long descriptor_limit();

// A descriptor held in reserve, to be given up when no other is left so that
// a waiting connection can still be accepted and closed: a descriptor, or -1
// where the system has no such limit (Windows) or none was left.
int reserve_descriptor();
// Closes a reserved descriptor; nothing for -1.
void release_descriptor(int reserved);

// Asks the allocator to give the memory it holds free back to the system,
// where it can (glibc); nothing elsewhere.
void give_back_free_memory();

}  // namespace crateclashers::platform
