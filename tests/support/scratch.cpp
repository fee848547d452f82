/*
 * Gives tests a throwaway directory, files inside it, a temporary change of working directory and
 * a count of substrings. Directory and working directory are tied to object lifetimes: a
 * constructor throws when setup fails, while the final removal and the return to the saved
 * directory ignore errors. A ScopedCwd declared after the TempDir it enters is destroyed first, so
 * the process has left the directory before it is removed.
 */
#include "support/scratch.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace crateclashers::testing {

namespace {

// A new directory of its own under the system's temporary directory.
std::string make_scratch_directory() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
    // Windows has no mkdtemp: a random name, taken only when it was free.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path =
            base / ("crateclashers-" + std::to_string(random() % 1000000000000ULL));
        std::error_code ec;
        // create_directory is true only when it made the directory, so a name already taken leads
        // to another draw.
        if (std::filesystem::create_directory(path, ec))
            return path.string();
    }
    throw std::runtime_error("no scratch directory could be made");
#else
    // mkdtemp replaces the six X in place, so it needs this writable copy, which then holds the
    // real name.
    std::string pattern = (base / "crateclashers-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
#endif
}

}  // namespace

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t found = 0;
    // The search resumes after the whole match, so "aa" is found twice in "aaaa", at 0 and 2.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TempDir::TempDir() : path_(make_scratch_directory()) {}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restore permissions that a test may have taken away, so that removal works.
    for (auto &entry : std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored)) {
        // permissions follows links, so a link is skipped to leave its target alone. A directory
        // is opened up here before the iterator steps into it.
        if (!entry.is_symlink())
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string &name, const std::string &bytes) const {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::mkdir(const std::string &name) const {
    std::filesystem::create_directories(path_ + "/" + name);
}

ScopedCwd::ScopedCwd(const std::string &path) : saved_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
}

}  // namespace crateclashers::testing
