// The program's map listing, and routines that exercise the other modules.
#pragma once

namespace crateclashers {

// Writes "Name : <name>" and "Content :" with the content of every regular,
// non-hidden file of the directory "map" on standard output, in descending
// byte order of the names. 1 after a listing (also an empty one), 0 when
// "map" is missing or no directory.
int files();

}  // namespace crateclashers
