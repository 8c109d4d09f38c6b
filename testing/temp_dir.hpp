// A private temporary directory (0700) removed with its contents when the object goes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrane-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path` (creating or truncating it); aborts the test on failure.
void write_file(const std::filesystem::path& path, std::string_view contents);
// Creates a directory inside `under` whose path is exactly `length` bytes long (components of at most 99
// bytes) and returns it; aborts the test when `under` leaves no room.
std::filesystem::path make_directory_of_length(const std::filesystem::path& under, std::size_t length);
// Reads a whole file; aborts the test on failure.
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrane::testing
