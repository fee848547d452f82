// Directory listing and whole-file reading for the map files. Every failure
// writes one diagnostic line on standard error ("Erreur dans le fichier file
// ligne N, ..."), in a single write.
#pragma once

namespace crateclashers {

// 1 when path names a directory (symbolic links followed), else 0; a path
// whose status cannot be read also gives a diagnostic.
int is_dir(const char *path);

// Names of the regular files of path that do not begin with '.', in
// descending byte order, as a heap array of count heap strings: the caller
// frees each string, then the array. An entry is taken by the type that the
// directory reports, or by its own status (symbolic links not followed) on a
// file system that reports none; symbolic links are never kept. count (may be
// null) receives the number of names, 0 with a null result when none
// qualifies, and -1 with a null result when path is no directory or cannot be
// read (or memory runs out).
char **file_list(const char *path, int *count);

// As file_list, names beginning with '.' included.
char **file_list_all(const char *path, int *count);

// The whole content of path as a new NUL-terminated heap text (size + 1
// bytes, zero-filled, read up to the size or the end of the file, however
// many reads that takes), or null after a diagnostic.
char *file_get_content(const char *path);

}  // namespace crateclashers
