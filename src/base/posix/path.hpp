// Canonical paths and containment, for checks that a resolved file stays under a root.
#pragma once

#include <string>

#include "base/result.hpp"

namespace kestrane::base::posix {

// The canonical form of `path` (every symbolic link resolved), or the error number.
// Thread safety: any thread.
base::Result<std::string, int> canonical_path(const std::string& path);
// Whether the canonical `path` is the canonical `root` or lies below it.
bool path_within(const std::string& root, const std::string& path);

}  // namespace kestrane::base::posix
