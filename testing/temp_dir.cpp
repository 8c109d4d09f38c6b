/*
 * Implements TempDir and the file helpers for tests. None of them return an error: every failure
 * is reported with ADD_FAILURE and then aborts the process, so a test never continues with a
 * missing directory or file.
 */
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace kestrane::testing {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the trailing XXXXXX in place and creates the directory with mode 0700, so
  // `pattern` becomes the created path.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make everything writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories are made owner-writable and searchable, which their entries need in
    // order to be removed; symlinks to directories are skipped so the change stays inside the
    // tree. Any error stops the walk through `ec`.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  // The iterator does not visit the root itself, so it gets the same treatment here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Errors go to `ec`, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Checked after the write, so a failed open and a failed write both end here.
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    std::abort();
  }
}

std::filesystem::path make_directory_of_length(const std::filesystem::path& under, std::size_t length) {
  std::filesystem::path dir = under;
  // At least a separator and a one-byte final component must fit; for example, an `under` of 10
  // bytes with a length of 11 aborts.
  if (dir.native().size() + 2 > length) {
    ADD_FAILURE() << under << " leaves no room for a path of " << length << " bytes";
    std::abort();
  }
  while (dir.native().size() + 1 + 100 < length) dir /= std::string(99, 'd');
  // For "/tmp" (4 bytes) and length 250: the loop adds "/"+99 'd' twice (104, then 204 bytes) and
  // stops, because 204+101 is not below 250; this adds "/" and 45 'x', giving exactly 250 bytes.
  dir /= std::string(length - dir.native().size() - 1, 'x');
  // This overload throws std::filesystem::filesystem_error on failure, unlike the error_code calls
  // in the destructor.
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    std::abort();
  }
  std::ostringstream buffer;
  // Copies the whole stream buffer at once; the file was opened in binary mode, so bytes are kept
  // as they are.
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace kestrane::testing
