#include "crateclashers/platform/system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace crateclashers::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary one, removed at the end.
class TempFolder {
  public:
    TempFolder() {
        const fs::path base = fs::temp_directory_path();
        for (int i = 0; i < 1000; ++i) {
            path_ = base / ("crateclashers-platform-" + std::to_string(std::rand()) + "-" +
                            std::to_string(i));
            std::error_code error;
            if (fs::create_directory(path_, error))
                return;
        }
        path_.clear();
    }
    ~TempFolder() {
        std::error_code error;
        if (!path_.empty())
            fs::remove_all(path_, error);
    }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

TEST(PlatformListing, EntriesInOrderWithTheirKind) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    for (const char *name : {"zone.map", "Arena.map", ".hidden", "beach.map"})
        std::ofstream(folder.path() / name) << "map";
    fs::create_directory(folder.path() / "sub");
#ifndef _WIN32
    // A link is not followed: a link to a map is no map of the folder.
    fs::create_symlink(folder.path() / "beach.map", folder.path() / "link.map");
#endif
    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(list_directory(folder.path().string().c_str(), entries), 0);
    std::vector<std::string> listed;
    for (const DirectoryEntry &entry : entries)
        listed.push_back(entry.name + (entry.regular ? "" : " (not regular)"));
    const std::vector<std::string> expected = {
        ".hidden", "Arena.map", "beach.map",
#ifndef _WIN32
        "link.map (not regular)",
#endif
        "sub (not regular)", "zone.map"};
    EXPECT_EQ(listed, expected);
}

TEST(PlatformListing, MissingFolderAndFileFailWithTheirError) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::vector<DirectoryEntry> entries{{"stale", true}};
    errno = 0;
    EXPECT_EQ(list_directory((folder.path() / "none").string().c_str(), entries), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(entries.empty());
    std::ofstream(folder.path() / "file") << "x";
    errno = 0;
    EXPECT_EQ(list_directory((folder.path() / "file").string().c_str(), entries), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

struct Pipe {
    int ends[2] = {-1, -1};
    // size: the buffer asked for on Windows (Linux gives its default).
    bool open(unsigned size = 4096) {
#ifdef _WIN32
        return _pipe(ends, size, _O_BINARY) == 0;
#else
        (void)size;
        return pipe(ends) == 0;
#endif
    }
    ~Pipe() {
        for (int fd : ends) {
            if (fd >= 0)
                close(fd);
        }
    }
};

// A stream nobody reads (a pipe to a stopped reader) takes what it has room
// for, then says it would block instead of holding the writer.
TEST(PlatformStream, FullPipeGivesWouldBlockInsteadOfWaiting) {
    Pipe p;
    ASSERT_TRUE(p.open());
    const std::string line(1000, 'l');
    long long taken = 0;
    long long last = 0;
    for (int i = 0; i < 100000; ++i) {
        last = stream_write_nowait(p.ends[1], line.data(), line.size());
        if (last < 0)
            break;
        taken += last;
    }
    EXPECT_EQ(last, kStreamWouldBlock);
    EXPECT_GT(taken, 0);
    // What was taken is there, whole and in order.
    std::string got(static_cast<size_t>(taken), '\0');
    long long read_back = 0;
    while (read_back < taken) {
        const auto n = read(p.ends[0], got.data() + read_back,
                            static_cast<unsigned>(taken - read_back));
        ASSERT_GT(n, 0);
        read_back += n;
    }
    EXPECT_EQ(got.find_first_not_of('l'), std::string::npos);
    // With room again it takes bytes again.
    EXPECT_GT(stream_write_nowait(p.ends[1], line.data(), line.size()), 0);
}

// Reads exactly length bytes from fd onto the end of text; false when the
// stream ends or fails first.
bool read_exactly(int fd, std::string &text, size_t length) {
    char buffer[8192];
    while (length > 0) {
        const auto n = read(fd, buffer, static_cast<unsigned>(std::min(length, sizeof buffer)));
        if (n <= 0)
            return false;
        text.append(buffer, static_cast<size_t>(n));
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Batches larger than the whole pipe, as a writer's backlog grows: each
// write takes what fits, and would block only once the pipe is full; after
// the reader has taken part, the writes fill exactly the room it made, and
// every byte arrives once, in order.
TEST(PlatformStream, BatchLargerThanThePipeTakesWhatFits) {
    Pipe p;
    ASSERT_TRUE(p.open(65536));
    // Numbered lines: a lost, doubled or misplaced byte shows.
    std::string text;
    for (int i = 0; text.size() < (1U << 20); ++i)
        text += std::to_string(i) + "\n";
    size_t sent = 0;
    // Writes the rest of the text until the pipe would block: the last result.
    const auto fill = [&] {
        long long last = 0;
        for (int i = 0; i < 100000 && sent < text.size(); ++i) {
            last = stream_write_nowait(p.ends[1], text.data() + sent, text.size() - sent);
            if (last <= 0)
                break;
            sent += static_cast<size_t>(last);
        }
        return last;
    };
    EXPECT_EQ(fill(), kStreamWouldBlock);
    const size_t full = sent;
    ASSERT_GT(full, 0u);
    ASSERT_LT(full, text.size());
    // Half of it read, in whole pages: a Linux pipe makes room a page at a time.
    const size_t taken = std::min(full, (full / 2 + 4095) / 4096 * 4096);
    std::string got;
    ASSERT_TRUE(read_exactly(p.ends[0], got, taken));
    EXPECT_EQ(fill(), kStreamWouldBlock);
    EXPECT_EQ(sent - full, taken);
    ASSERT_TRUE(read_exactly(p.ends[0], got, sent - taken));
    EXPECT_TRUE(got == text.substr(0, sent));
}

// Two descriptors of one open file (as 2>&1 makes them) are one stream
// file; a pipe and a file, or two pipes, are not.
TEST(PlatformStream, SameFileOnlyForDescriptorsOfOneFile) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    FILE *file = fopen((folder.path() / "both").string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const int copy = dup(fileno(file));
    ASSERT_GE(copy, 0);
    Pipe first;
    Pipe second;
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    EXPECT_TRUE(same_stream_file(fileno(file), copy));
    EXPECT_FALSE(same_stream_file(fileno(file), first.ends[1]));
    EXPECT_FALSE(same_stream_file(first.ends[1], second.ends[1]));
    EXPECT_FALSE(same_stream_file(fileno(file), -1));
    close(copy);
    fclose(file);
}

TEST(PlatformStream, RegularFileTakesEverything) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = (folder.path() / "log").string();
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string text(100000, 'r');
    EXPECT_EQ(stream_write_nowait(fileno(file), text.data(), text.size()),
              static_cast<long long>(text.size()));
    fclose(file);
    EXPECT_EQ(fs::file_size(path), text.size());
}

TEST(PlatformErrors, TextsAreTheSystemsOwn) {
    struct Case {
        int err;
        const char *part;  // a word the text of every system has
    };
    const Case cases[] = {
        {ENOENT, "file"},
        {ECONNRESET, "reset"},
        {EADDRINUSE, "ddress"},
        {ETIMEDOUT, "time"},
    };
    for (const Case &c : cases) {
        char buffer[256];
        const std::string text = error_text(c.err, buffer, sizeof buffer);
        EXPECT_NE(text.find(c.part), std::string::npos) << "errno " << c.err << ": " << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << "errno " << c.err << ": " << text;
#ifndef _WIN32
        EXPECT_EQ(text, strerror(c.err)) << "errno " << c.err;
#endif
    }
    // A small buffer still gives a terminated text.
    char tiny[4];
    const char *text = error_text(ECONNRESET, tiny, sizeof tiny);
    EXPECT_LT(strlen(text), text == tiny ? sizeof tiny : 256U);
}

// The reserve a server gives up when no descriptor is left: a descriptor
// of its own where the system limits them, counted against that limit.
TEST(Descriptors, ReserveIsHeldWhereTheSystemLimitsDescriptors) {
    const long long limit = descriptor_limit();
    const int reserved = reserve_descriptor();
#ifdef _WIN32
    EXPECT_EQ(limit, -1);
    EXPECT_EQ(reserved, -1);
#else
    EXPECT_GT(limit, 2);
    ASSERT_GE(reserved, 0);
    EXPECT_LT(reserved, limit);
    const int second = reserve_descriptor();
    ASSERT_GE(second, 0);
    EXPECT_NE(second, reserved);
    release_descriptor(second);
    // Released, the number is free again: the next reserve may take it.
    const int again = reserve_descriptor();
    EXPECT_EQ(again, second);
    release_descriptor(again);
#endif
    release_descriptor(reserved);
    release_descriptor(-1);  // nothing held: nothing done
    give_back_free_memory();
}

}  // namespace
}  // namespace crateclashers::platform
