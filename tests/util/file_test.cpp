/*
 * Exercises the directory listings file_list and file_list_all and the whole-file read
 * file_get_content on real files below a TempDir. The listing tests pass returned arrays to
 * take_names, which copies and frees them, so results compare as plain vectors. A failure is
 * judged by the returned null or count of -1 together with the exact text that an FdCapture
 * collects from descriptor 2. The unreadable directory and the mounted image are handled in a
 * child, which reports through its exit status and output. Where the machine cannot provide a
 * condition, several tests skip instead of failing.
 */
#include "crateclashers/util/file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/sparse_file.hpp"

namespace crateclashers {
namespace {

using testing::FdCapture;
using testing::make_sparse;
using testing::system_text;
using testing::TempDir;
#ifndef _WIN32
using testing::run_child;
#endif

// Takes ownership of a name list and gives its names in order.
std::vector<std::string> take_names(char **names, int count) {
    std::vector<std::string> result;
    // A count of 0 or -1 never enters the loop, and free does nothing on null, so an empty or
    // failed listing gives an empty vector.
    for (int i = 0; i < count; ++i) {
        result.emplace_back(names[i]);
        // The string above already holds its own copy of the name. The array itself goes last,
        // because the loop still reads its pointers.
        free(names[i]);
    }
    free(names);
    return result;
}

// The directory shared by the listing tests: three plain files, a hidden one, a subdirectory and,
// outside Windows, a symbolic link. The files are created in neither ascending nor descending
// order, so a sorted result does not come from creation order.
class FileListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : {"b", ".hidden", "a", "c"})
            dir.write(name, "x");
        dir.mkdir("d");
#ifndef _WIN32
        // The target is relative to the link's own directory, so e leads to a regular file. A
        // listing that followed links would count it and miss the expected 3 and 4.
        ASSERT_EQ(symlink("a", (dir.path() + "/e").c_str()), 0);
#endif
    }
    TempDir dir;
};

TEST_F(FileListTest, KeepsRegularFilesInDescendingByteOrder) {
    FdCapture err(2);
    int count = 0;
    char **names = file_list(dir.path().c_str(), &count);
    // This has to stop the test on a wrong count: take_names reads and frees exactly count
    // pointers, and a larger number would run past the array.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(take_names(names, count), (std::vector<std::string>{"c", "b", "a"}));

    names = file_list_all(dir.path().c_str(), &count);
    ASSERT_EQ(count, 4);
    // The hidden name comes last because '.' (0x2e) is below the letters (from 0x61) in byte
    // order.
    EXPECT_EQ(take_names(names, count), (std::vector<std::string>{"c", "b", "a", ".hidden"}));
    EXPECT_EQ(err.finish(), "");
}

TEST_F(FileListTest, OrderIsUnsignedByteOrder) {
#ifdef _WIN32
    // Names there ignore case: "B" would be the file "b" again.
    const char *const upper = "Y";
#else
    const char *const upper = "B";
#endif
    // The accented name begins with byte 0xc3, which is negative as a signed char and would then
    // sort last; as unsigned it comes first. Writing "a" again adds no entry, so six names are
    // expected.
    for (const char *name : {upper, "\xc3\xa9t\xc3\xa9", "Z9", "a"})
        dir.write(name, "");
    int count = 0;
    char **names = file_list(dir.path().c_str(), &count);
    // 'Z' (0x5a) is above both 'B' (0x42) and 'Y' (0x59), so upper ends the list on either
    // platform.
    EXPECT_EQ(take_names(names, count),
              (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "c", "b", "a", "Z9", upper}));
}

TEST_F(FileListTest, NullCountGivesTheSameList) {
    char **names = file_list(dir.path().c_str(), nullptr);
    // Without a count the array does not tell its length here; 3 is known from the files that
    // SetUp made.
    EXPECT_EQ(take_names(names, 3), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(FileList, DirectoryWithoutFilesGivesCountZeroAndNoDiagnostic) {
    TempDir dir;
    FdCapture err(2);
    // Starting from 7 shows that the call itself stores the 0. The same is done again before the
    // second listing.
    int count = 7;
    EXPECT_EQ(file_list(dir.path().c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);
    // The directory is no longer empty, but file_list leaves hidden names out, so the result must
    // stay that of an empty one.
    dir.write(".only_hidden", "");
    count = 7;
    EXPECT_EQ(file_list(dir.path().c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(err.finish(), "");
}

TEST(FileList, PathThatIsNoDirectoryGivesMinusOneAndItsDiagnostics) {
    TempDir dir;
    dir.write("plain", "x");
    const std::string plain = dir.path() + "/plain";
    const std::string missing = dir.path() + "/missing";
    // A missing path gives two lines, this one and then the complaint that it is no directory. The
    // plain file can be examined and gives only the second.
    const std::string cannot_read =
        "Erreur dans le fichier file ligne 25, Impossible d'analyser le fichier : " +
        system_text(ENOENT) + "\n";
    // The two functions differ in the line number of their message, 41 for file_list and 94 for
    // file_list_all, so each path is tried with both.
    struct Case {
        std::string path;
        bool all;
        std::string diagnostics;
    } cases[] = {
        {plain, false, "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n"},
        {plain, true, "Erreur dans le fichier file ligne 94, Le chemin n'est pas un dossier\n"},
        {missing, false,
         cannot_read + "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n"},
        {missing, true,
         cannot_read + "Erreur dans le fichier file ligne 94, Le chemin n'est pas un dossier\n"},
    };
    for (const auto &c : cases) {
        // Each case has its own capture, so the text compared holds the messages of a single call.
        FdCapture err(2);
        int count = 0;
        char **names =
            c.all ? file_list_all(c.path.c_str(), &count) : file_list(c.path.c_str(), &count);
        EXPECT_EQ(names, nullptr) << c.path;
        // Null alone does not tell a failure from a directory without files; the count does, -1
        // against 0.
        EXPECT_EQ(count, -1) << c.path;
        EXPECT_EQ(err.finish(), c.diagnostics) << c.path << " all " << c.all;
    }
}

TEST(FileList, UnreadableDirectoryGivesMinusOneWithTheSystemReason) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder that may be entered but not listed needs POSIX permission bits";
#else
    TempDir dir;
    dir.write("a", "x");
    chmod(dir.path().c_str(), 0300);  // may be entered and written, not listed
    const auto result = run_child(
        [&] {
            int count = 0;
            char **names = file_list(dir.path().c_str(), &count);
            // Both checks are folded into the exit status, 0 when they hold and 1 otherwise. The
            // diagnostic is compared by the parent.
            return names == nullptr && count == -1 ? 0 : 1;
        },
        true);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "Erreur dans le fichier file ligne 50, Impossible de lire le dossier : Permission "
              "denied\n");
#endif
}

#ifndef _WIN32
// Exit statuses of the child below.
enum : int { kListed = 0, kNoNamespace = 10, kNoMount = 11, kTypesReported = 12, kNoEntry = 13 };

// The type that the directory at path reports for its entry name, or -1.
int reported_type(const std::string &path, const char *name) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    // DT_UNKNOWN is itself 0, so an entry that was not found needs a value that d_type, an
    // unsigned char, cannot hold.
    int type = -1;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, name) == 0)
            type = entry->d_type;
    }
    closedir(dir);
    return type;
}

#endif

// An ext2 file system made without its file type feature reports every
// entry as DT_UNKNOWN. It is mounted from an image in a private mount
// namespace of a child, so nothing outside the test sees it, and it goes
// with the child.
TEST(FileList, EntriesOfUnknownTypeAreJudgedByTheirOwnStatus) {
#ifdef _WIN32
    GTEST_SKIP() << "a file system mounted in a private mount namespace is Linux's";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system image needs root: not run";
    TempDir dir;
    for (const char *name : {"b", ".hidden", "a"})
        dir.write(std::string("tree/") + name, "x");
    dir.mkdir("tree/d");
    dir.mkdir("mnt");
    ASSERT_EQ(symlink("a", (dir.path() + "/tree/e").c_str()), 0);
    // The pipe is neither a directory nor a link, so a filter that ruled out only those two would
    // wrongly list f.
    ASSERT_EQ(mkfifo((dir.path() + "/tree/f").c_str(), 0600), 0);
    const std::string image = dir.path() + "/image";
    // The -d option copies the tree in while the image is made, so the file system never has to be
    // mounted for writing. The quotes keep each path one word for the shell.
    const std::string make = "mke2fs -q -F -t ext2 -O ^filetype -d '" + dir.path() + "/tree' '" +
                             image + "' 1M >/dev/null 2>&1";
    if (system(make.c_str()) != 0)
        GTEST_SKIP() << "mke2fs (Debian's e2fsprogs) cannot make an image here: not run";

    const std::string mount_point = dir.path() + "/mnt";
    const auto result = run_child([&] {
        // A new namespace can inherit shared mount propagation, which would carry the mount below
        // back outside. Making everything under / private must therefore come before it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return int{kNoNamespace};
        const std::string mount_image =
            "mount -o loop,ro '" + image + "' '" + mount_point + "' >/dev/null 2>&1";
        if (system(mount_image.c_str()) != 0)
            return int{kNoMount};
        // Confirms the premise first: if the file system reported any of these types, the listings
        // could pass without the fallback to each entry's status being used. A missing entry is
        // told apart, since it proves nothing about types.
        int status = kListed;
        for (const char *name : {"a", "d", "e", "f"}) {
            const int type = reported_type(mount_point, name);
            if (type == -1)
                status = kNoEntry;
            else if (type != DT_UNKNOWN)
                status = kTypesReported;
        }
        // mke2fs also puts a lost+found directory in the image, and neither listing may show it.
        int count = 0;
        char **names = file_list(mount_point.c_str(), &count);
        printf("list %d:", count);
        for (const auto &name : take_names(names, count))
            printf(" %s", name.c_str());
        names = file_list_all(mount_point.c_str(), &count);
        printf("\nall %d:", count);
        for (const auto &name : take_names(names, count))
            printf(" %s", name.c_str());
        printf("\n");
        umount(mount_point.c_str());
        return status;
    });
    // Only a failed mount is excused. A failed namespace, a missing entry or a reported type
    // reaches the assertion below and fails the test.
    if (result.status == kNoMount)
        GTEST_SKIP() << "no loop device can be mounted here: not run";
    ASSERT_EQ(result.status, kListed) << result.err;
    // The directory, the symbolic link to a regular file and the pipe are
    // not kept, as where the types are reported.
    EXPECT_EQ(result.out, "list 2: b a\nall 3: b a .hidden\n");
    EXPECT_EQ(result.err, "");
#endif
}

TEST(FileGetContent, ReadsTheWholeFileAsText) {
    TempDir dir;
    dir.write("empty", "");
    dir.write("text", "line one\nline two\n");
    // The explicit length of 5 is needed, since a string built from the literal alone would end at
    // its zero byte.
    dir.write("zeros", std::string("ab\0cd", 5));
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {{"empty", ""}, {"text", "line one\nline two\n"}, {"zeros", "ab"}};
    for (const auto &c : cases) {
        char *content = file_get_content((dir.path() + "/" + c.name).c_str());
        EXPECT_NE(content, nullptr) << c.name;
        // Goes on to the next case instead of ending the test, and keeps the lines below from
        // reading through null.
        if (content == nullptr)
            continue;
        EXPECT_EQ(std::string(content), c.text) << c.name;
        if (std::string(c.name) == "zeros") {
            // Index 3 is just after the embedded zero. Matching "cd" exactly shows that the bytes
            // after it were read and that a terminator follows the fifth byte.
            EXPECT_EQ(std::string(content + 3), "cd");
        }
        free(content);
    }
}

// Kernel files of sysfs come at most a page per read, and their size is
// known: one read would cut them after the first page.
TEST(FileGetContent, FileThatComesInSeveralReadsIsReadWhole) {
    const char *const candidates[] = {"/sys/kernel/btf/vmlinux"};
    const char *path = nullptr;
    std::string expected;
    for (const char *candidate : candidates) {
        std::ifstream in(candidate, std::ios::binary);
        expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // More than 8192 bytes takes at least three reads of one 4096-byte page. A file that
        // cannot be opened leaves expected empty and is passed over here.
        if (expected.size() > 2 * 4096) {
            path = candidate;
            break;
        }
    }
    if (path == nullptr)
        GTEST_SKIP() << "no kernel file of several pages is readable here";
    char *content = file_get_content(path);
    ASSERT_NE(content, nullptr);
    // The content holds NUL bytes: it is compared byte for byte, with the
    // terminator after it.
    EXPECT_TRUE(memcmp(content, expected.data(), expected.size()) == 0);
    EXPECT_EQ(content[expected.size()], '\0');
    free(content);
}

TEST(FileGetContent, FailuresGiveNullAndTheLineOfTheFailedCall) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string diagnostic;
    } cases[] = {
        {dir.path() + "/missing",
         "Erreur dans le fichier file ligne 148, Impossible d'ouvrir le fichier : " +
             system_text(ENOENT) + "\n"},
    };
    for (const auto &c : cases) {
        FdCapture err(2);
        EXPECT_EQ(file_get_content(c.path.c_str()), nullptr) << c.path;
        EXPECT_EQ(err.finish(), c.diagnostic) << c.path;
    }
}

// Past 2 GiB the size no longer fits in 32 bits (mingw-w64's off_t), and
// one read may not ask for it all (Windows' count is an unsigned int).
TEST(FileGetContent, FilePastTwoGiBIsReadWhole) {
    TempDir dir;
    const std::string path = dir.path() + "/large";
    // 2147483652 bytes, just above the largest 32-bit int, 2147483647. The shift is done in long
    // long because 1 << 31 does not fit an int.
    constexpr long long kSize = (1LL << 31) + 4;
    if (!make_sparse(path, kSize, "head", "tail"))
        GTEST_SKIP() << "no sparse file of 2 GiB here";
    FdCapture err(2);
    char *content = file_get_content(path.c_str());
    EXPECT_EQ(err.finish(), "");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(std::string(content), "head");
    // The offset is exactly 2147483648, so all four bytes lie past the 2 GiB mark. The comparison
    // also needs the terminator at content[kSize].
    EXPECT_EQ(std::string(content + kSize - 4), "tail");
    free(content);
}

TEST(FileGetContent, SizeBeyondMemoryGivesNullAndLine158) {
    TempDir dir;
    const std::string path = dir.path() + "/huge";
    if (!make_sparse(path, 1LL << 42, "", ""))
        GTEST_SKIP() << "no sparse 4 TiB file here";
    FdCapture err(2);
    EXPECT_EQ(file_get_content(path.c_str()), nullptr);
    // A sanitizer may note the failed allocation first: only our line is checked.
    const std::string line =
        "Erreur dans le fichier file ligne 158, Impossible d'allouer le contenu du fichier : " +
        system_text(ENOMEM) + "\n";
    const std::string text = err.finish();
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), line.size()) << text;
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
}

TEST(FileGetContent, SeekFailureOnAPipeGivesLine154) {
#ifdef _WIN32
    GTEST_SKIP() << "a pipe opened by its name under /proc/self/fd is Linux's";
#else
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // Opening this name succeeds as for a file, but a pipe has no position, so the first step to
    // fail is the seek, with ESPIPE.
    const std::string path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    FdCapture err(2);
    EXPECT_EQ(file_get_content(path.c_str()), nullptr);
    EXPECT_EQ(err.finish(),
              "Erreur dans le fichier file ligne 154, Impossible de récupèrer la taille du "
              "fichier : Illegal seek\n");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
#endif
}

}  // namespace
}  // namespace crateclashers
