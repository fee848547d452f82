#include "crateclashers/driver/test.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/process.hpp"

namespace crateclashers {
namespace {

using testing::ChildResult;
using testing::system_text;
using testing::TempDir;

// The program, which is the map listing, run to its end in the working
// directory cwd.
ChildResult run_listing(const std::string &cwd, const std::vector<std::string> &arguments = {}) {
    TempDir files;
    const std::string out = files.path() + "/out";
    const std::string err = files.path() + "/err";
    int status;
    {
        testing::Process program(CRATECLASHERS_PROGRAM, arguments, cwd, out, err);
        status = program.wait(testing::milliseconds(60000));
    }
    return {status, testing::read_file(out), testing::read_file(err)};
}

#ifdef _WIN32
// Windows has no fork: the listing runs in the program, a process of its own.
ChildResult list_in(const TempDir &dir) {
    return run_listing(dir.path());
}

// Wine makes no symbolic links (CreateSymbolicLink reports success and
// makes nothing): the listings there have none.
void link_to(const TempDir &, const char *, const char *) {}
#else
// Runs the map listing in a child whose working directory is dir.
ChildResult list_in(const TempDir &dir, bool drop_privileges = false) {
    return testing::run_child(
        [&] {
            if (chdir(dir.path().c_str()) != 0)
                return 98;
            return files();
        },
        drop_privileges);
}

// A symbolic link at name (in dir) to target.
void link_to(const TempDir &dir, const char *target, const char *name) {
    ASSERT_EQ(symlink(target, (dir.path() + "/" + name).c_str()), 0);
}
#endif

TEST(Files, ListsRegularFilesInDescendingOrderWithTheirContent) {
    TempDir dir;
    dir.mkdir("map/sub");
    dir.write("map/a", "alpha\n");
    dir.write("map/b", "");
    dir.write("map/c", std::string("ce\0hidden", 9));
    dir.write("map/.hidden", "secret");
    link_to(dir, "a", "map/link");

    const auto result = list_in(dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "Name : c\nContent :\nce\n"
              "Name : b\nContent :\n\n"
              "Name : a\nContent :\nalpha\n\n");
    EXPECT_EQ(result.err, "");
}

TEST(Files, NothingToListStillEndsWithOne) {
    TempDir dir;
    dir.mkdir("map/only_dirs");
    dir.write("map/.dot", "x");
    link_to(dir, "only_dirs", "map/link");
    const auto result = list_in(dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(Files, MissingMapEndsWithZeroAndBothDiagnostics) {
    TempDir dir;
    const auto result = list_in(dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Erreur dans le fichier file ligne 25, Impossible d'analyser le fichier : " +
                  system_text(ENOENT) +
                  "\n"
                  "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n");
}

TEST(Files, MapAsPlainFileEndsWithZero) {
    TempDir dir;
    dir.write("map", "not a directory");
    const auto result = list_in(dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n");
}

TEST(Files, MapAsSymbolicLinkToADirectoryIsListed) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links (CreateSymbolicLink makes nothing)";
#endif
    TempDir dir;
    dir.write("real/one", "1");
    link_to(dir, "real", "map");
    const auto result = list_in(dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Name : one\nContent :\n1\n");
}

TEST(Files, UnreadableFileKeepsItsNameLineAndTheListingGoesOn) {
    TempDir dir;
    dir.write("map/a", "readable");
    dir.write("map/b", "locked");
#ifdef _WIN32
    // No permission bits there make a file unreadable; a file that another
    // program holds open and shares with none is (an editor's lock).
    const HANDLE lock = CreateFileA((dir.path() + "/map/b").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    const auto result = list_in(dir);
    CloseHandle(lock);
#else
    chmod((dir.path() + "/map/b").c_str(), 0);
    chmod(dir.path().c_str(), 0755);
    chmod((dir.path() + "/map").c_str(), 0755);
    const auto result = list_in(dir, true);
#endif
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Name : b\nName : a\nContent :\nreadable\n");
    EXPECT_EQ(result.err, "Erreur dans le fichier file ligne 148, Impossible d'ouvrir le fichier : " +
                              system_text(EACCES) + "\n");
}

// The program itself: no arguments read, the listing's result as exit status.
TEST(Program, ExitStatusIsTheListingResult) {
    TempDir with_map;
    with_map.write("map/level", "xy");
    TempDir without_map;
    for (const auto *dir : {&with_map, &without_map}) {
        const auto result = run_listing(dir->path(), {"--ignored"});
        EXPECT_EQ(result.status, dir == &with_map ? 1 : 0) << result.err;
        EXPECT_EQ(result.out, dir == &with_map ? "Name : level\nContent :\nxy\n" : "");
    }
}

}  // namespace
}  // namespace crateclashers
