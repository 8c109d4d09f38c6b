/*
 * Canonicalises paths through realpath and checks, by string comparison alone, whether one lies at
 * or under a root.
 */
#include "base/posix/path.hpp"

#include <cerrno>
#include <cstdlib>

namespace kestrane::base::posix {

base::Result<std::string, int> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::err(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool path_within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  // The slash check rejects /ab under /a; root "/" needs its own case because its paths continue
  // with no extra slash.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace kestrane::base::posix
