#include "crateclashers/driver/test.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/capture.hpp"
#include "support/process.hpp"

namespace crateclashers {
namespace {

using testing::ChildResult;
using testing::run_child;
using testing::ScopedCwd;
using testing::TempDir;

// Runs the map listing in a child whose working directory is dir.
ChildResult list_in(const TempDir &dir, bool drop_privileges = false) {
    return run_child(
        [&] {
            if (chdir(dir.path().c_str()) != 0)
                return 98;
            return files();
        },
        drop_privileges);
}

TEST(Files, ListsRegularFilesInDescendingOrderWithTheirContent) {
    TempDir dir;
    dir.mkdir("map/sub");
    dir.write("map/a", "alpha\n");
    dir.write("map/b", "");
    dir.write("map/c", std::string("ce\0hidden", 9));
    dir.write("map/.hidden", "secret");
    ASSERT_EQ(symlink("a", (dir.path() + "/map/link").c_str()), 0);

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
    ASSERT_EQ(symlink("only_dirs", (dir.path() + "/map/link").c_str()), 0);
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
              "Erreur dans le fichier file ligne 25, Impossible d'analyser le fichier : No such "
              "file or directory\n"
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
    TempDir dir;
    dir.write("real/one", "1");
    ASSERT_EQ(symlink("real", (dir.path() + "/map").c_str()), 0);
    const auto result = list_in(dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Name : one\nContent :\n1\n");
}

TEST(Files, UnreadableFileKeepsItsNameLineAndTheListingGoesOn) {
    TempDir dir;
    dir.write("map/a", "readable");
    dir.write("map/b", "locked");
    chmod((dir.path() + "/map/b").c_str(), 0);
    chmod(dir.path().c_str(), 0755);
    chmod((dir.path() + "/map").c_str(), 0755);
    const auto result = list_in(dir, true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Name : b\nName : a\nContent :\nreadable\n");
    EXPECT_EQ(result.err,
              "Erreur dans le fichier file ligne 148, Impossible d'ouvrir le fichier : Permission "
              "denied\n");
}

// The program itself: no arguments read, the listing's result as exit status.
TEST(Program, ExitStatusIsTheListingResult) {
    TempDir with_map;
    with_map.write("map/level", "xy");
    TempDir without_map;
    for (const auto *dir : {&with_map, &without_map}) {
        TempDir files;
        const std::string out = files.path() + "/out";
        const std::string err = files.path() + "/err";
        int status;
        {
            testing::Process program(CRATECLASHERS_PROGRAM, {"--ignored"}, dir->path(), out, err);
            status = program.wait(testing::milliseconds(60000));
        }
        EXPECT_EQ(status, dir == &with_map ? 1 : 0) << testing::read_file(err);
        EXPECT_EQ(testing::read_file(out), dir == &with_map ? "Name : level\nContent :\nxy\n" : "");
    }
}

}  // namespace
}  // namespace crateclashers
