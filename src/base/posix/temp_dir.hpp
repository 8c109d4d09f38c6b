// The directory this process's temporary files and directories go in, and how its failures are said.
//
// Every temporary thing Kestrane makes lies directly in it, so it is resolved one way for all of them:
// TMPDIR when it is set and not empty, made absolute against the current directory (a host that changes
// directory later must still find, and remove, what was made), else /tmp. A failure names TMPDIR and its
// value, and says what to do, because the user can fix only what they can see.
//
//   auto dir = base::posix::temporary_directory();
//   if (!dir) return fail(dir.error());                      // "TMPDIR `x` does not exist; set TMPDIR to …"
//   if (::mkdir((*dir + "/name").c_str(), 0700) != 0) return fail(base::posix::temporary_creation_error(*dir, errno));
//
// Thread safety: any thread (reads the environment and the current directory).
#pragma once

#include <string>

#include "base/result.hpp"

namespace kestrane::base::posix {

struct TemporaryDirectoryError {
  int os_error = 0;     // ENOENT, ENOTDIR, or what stat or getcwd answered
  std::string message;  // see above
};

// The absolute temporary directory, without trailing separators. Fails when it does not exist, is not a
// directory or cannot be resolved.
base::Result<std::string, TemporaryDirectoryError> temporary_directory();

// Why creating something in `directory` (a temporary_directory() result) failed with `error`: what TMPDIR
// is, the system's text, the remedy.
std::string temporary_creation_error(const std::string& directory, int error);

// Every random name tried in `directory` was taken.
std::string temporary_names_exhausted(const std::string& directory);

}  // namespace kestrane::base::posix
