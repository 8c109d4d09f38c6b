// A private temporary directory (0700) removed with its contents when the object goes.
#pragma once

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
// Reads a whole file; aborts the test on failure.
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrane::testing
