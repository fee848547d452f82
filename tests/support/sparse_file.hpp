// Files larger than the disk holds, for the 64-bit offsets of readers and
// logs: their bytes are holes but for a head and a tail.
#pragma once

#include <string>

namespace crateclashers::testing {

// Makes at path a sparse file of size bytes: head at its start, tail at its
// end, holes between. False when the file system cannot.
bool make_sparse(const std::string &path, long long size, const std::string &head,
                 const std::string &tail);

// The last count bytes of the file at path (fewer if it is shorter).
std::string file_tail(const std::string &path, long long count);

}  // namespace crateclashers::testing
