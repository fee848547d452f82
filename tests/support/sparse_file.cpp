/*
 * Makes files that are very long yet hold only a few written bytes, and reads back the end of a
 * file without loading the rest. The gap between head and tail is not written and reads as zeros.
 */
#include "support/sparse_file.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <fstream>

namespace crateclashers::testing {

bool make_sparse(const std::string &path, long long size, const std::string &head,
                 const std::string &tail) {
#ifdef _WIN32
    // Sparse only when asked: std::filesystem::resize_file refuses sizes
    // past 1 TiB under Wine.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD unused = 0;
    const auto move_to = [file](long long offset) {
        LARGE_INTEGER at;
        at.QuadPart = offset;
        return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
    };
    // The chain stops at the first failure, and the handle is closed either way. The sparse mark
    // must come before the far write, or the gap would take up disk space.
    const bool made =
        DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr) &&
        WriteFile(file, head.data(), static_cast<DWORD>(head.size()), &unused, nullptr) &&
        move_to(size - static_cast<long long>(tail.size())) &&
        WriteFile(file, tail.data(), static_cast<DWORD>(tail.size()), &unused, nullptr) &&
        move_to(size) && SetEndOfFile(file);
    CloseHandle(file);
    return made;
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // With size 1000 and a tail of 10 bytes, the tail starts at 990. size must cover head and tail
    // together, or the tail lands on part of the head.
    const off_t tail_at = static_cast<off_t>(size - static_cast<long long>(tail.size()));
    // ftruncate sets the length even when tail is empty and nothing was written at the far end.
    const bool made =
        write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
        pwrite(fd, tail.data(), tail.size(), tail_at) == static_cast<ssize_t>(tail.size()) &&
        ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return made;
#endif
}

std::string file_tail(const std::string &path, long long count) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream opens at its end, so the position is the size; a file that cannot be opened gives
    // -1.
    const long long size = static_cast<long long>(in.tellg());
    if (!in || size < 0)
        return "";
    // Size 10 and count 4 start at 6; size 3 and count 4 start at 0 and return the whole file.
    const long long from = size > count ? size - count : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    return tail;
}

}  // namespace crateclashers::testing
