#include "crateclashers/util/file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crateclashers/log/error.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

namespace {

constexpr const char *kModule = "file";

void set_count(int *count, int value) {
    if (count != nullptr)
        *count = value;
}

bool keep(const platform::DirectoryEntry &entry, bool hidden) {
    return (hidden || entry.name[0] != '.') && entry.regular;
}

// A name list under construction: releases every name and the array unless
// it is handed out.
class NameList {
  public:
    explicit NameList(int capacity)
        : names_(static_cast<char **>(
              calloc(static_cast<size_t>(capacity > 0 ? capacity : 1), sizeof(char *)))) {}
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    ~NameList() {
        for (int i = 0; i < size_; ++i)
            free(names_[i]);
        free(names_);
    }
    bool allocated() const { return names_ != nullptr; }
    int size() const { return size_; }
    // Appends a copy of name in a zero-filled string; false when memory runs out.
    bool add(const char *name) {
        const size_t length = strlen(name);
        char *copy = static_cast<char *>(calloc(length + 1, 1));
        if (copy == nullptr)
            return false;
        memcpy(copy, name, length);
        names_[size_++] = copy;
        return true;
    }
    // The array, shrunk to the names it holds, for the caller to release.
    char **release() {
        char **names = names_;
        if (char **fitted =
                static_cast<char **>(realloc(names, static_cast<size_t>(size_) * sizeof(char *))))
            names = fitted;
        names_ = nullptr;
        size_ = 0;
        return names;
    }

  private:
    char **names_;
    int size_ = 0;
};

// The common walk of file_list and file_list_all; the line numbers are those
// of the calling routine.
char **list(const char *path, int *count, bool hidden, int line_not_dir, int line_scan) {
    if (is_dir(path) == 0) {
        diag_message(kModule, line_not_dir, "Le chemin n'est pas un dossier");
        set_count(count, -1);
        return nullptr;
    }
    // Whether an entry is a regular file is the directory's answer, or for a
    // file system that gives none the entry's own status, a symbolic link
    // not followed: one look per entry, so a second could not answer otherwise.
    std::vector<platform::DirectoryEntry> entries;
    if (platform::list_directory(path, entries) < 0) {
        const int err = errno;
        diag_perror(kModule, line_scan, "Impossible de lire le dossier ", err);
        set_count(count, -1);
        return nullptr;
    }

    NameList names(static_cast<int>(entries.size()));
    if (!names.allocated()) {
        diag_perror(kModule, line_scan, "Impossible de lire le dossier ", ENOMEM);
        set_count(count, -1);
        return nullptr;
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!keep(*entry, hidden))
            continue;
        if (!names.add(entry->name.c_str())) {
            diag_perror(kModule, line_scan, "Impossible de lire le dossier ", ENOMEM);
            set_count(count, -1);
            return nullptr;
        }
    }
    if (names.size() == 0) {
        set_count(count, 0);
        return nullptr;
    }
    set_count(count, names.size());
    return names.release();
}

}  // namespace

int is_dir(const char *path) {
    struct stat status;
    if (stat(path, &status) != 0) {
        const int err = errno;
        diag_perror(kModule, 25, "Impossible d'analyser le fichier ", err);
        return 0;
    }
    return (status.st_mode & 0xF000) == 0x4000 ? 1 : 0;
}

char **file_list(const char *path, int *count) {
    return list(path, count, false, 41, 50);
}

char **file_list_all(const char *path, int *count) {
    return list(path, count, true, 94, 103);
}

char *file_get_content(const char *path) {
    UniqueFd fd(platform::open_file(path, false));
    if (fd.get() < 0) {
        const int err = errno;
        diag_perror(kModule, 148, "Impossible d'ouvrir le fichier ", err);
        return nullptr;
    }
    // In 64 bits on every system, so that a file of 2 GiB or more on Windows
    // is sized and read whole.
    const long long size = platform::seek_file(fd.get(), 0, SEEK_END);
    if (size < 0) {
        const int err = errno;
        diag_perror(kModule, 154, "Impossible de récupèrer la taille du fichier ", err);
        return nullptr;
    }
    // A size that no buffer of this system can hold is a failed allocation.
    std::unique_ptr<char, FreeDeleter> content(
        static_cast<unsigned long long>(size) < SIZE_MAX
            ? static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1))
            : nullptr);
    if (!content) {
        diag_perror(kModule, 158, "Impossible d'allouer le contenu du fichier ", ENOMEM);
        return nullptr;
    }
    if (platform::seek_file(fd.get(), 0, SEEK_SET) < 0) {
        const int err = errno;
        diag_perror(kModule, 162, "Impossible de revenir au debut du fichier ", err);
        return nullptr;
    }
    // A read may bring less than asked (kernel files come a page at a time):
    // the reading goes on to the end. A file that shrank meanwhile ends where
    // its end came; the rest of the buffer stays zero.
    if (read_all(fd.get(), content.get(), static_cast<size_t>(size)) < 0) {
        const int err = errno;
        diag_perror(kModule, 167, "Impossible de lire le contenu du fichier ", err);
        return nullptr;
    }
    return content.release();
}

}  // namespace crateclashers
