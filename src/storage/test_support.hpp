// Shared helpers of the artifact tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/error.hpp"

namespace kestrane::storage::testing {

// Views the string's bytes without copying; the span stays valid only as long as the string's
// storage.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sorted because directory_iterator returns names in no defined order.
inline std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
const Error& error_of(const model::Result<T>& r) {
  // Adds a non-fatal failure when r holds a value.
  EXPECT_FALSE(r.has_value());
  return r.error();
}

}  // namespace kestrane::storage::testing

#include <fstream>
#include <map>
#include <sstream>

#include "storage/payload.hpp"

namespace kestrane::storage::testing {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline PreparedArtifact file_output(std::string name, std::string_view content,
                                    ArtifactFormat format = ArtifactFormat::Html) {
  // value() unwraps directly, so callers must pass a name that validate_output_name accepts.
  return PreparedArtifact::file(std::move(name), format, bytes(content)).value();
}

inline PreparedArtifact dir_output(std::string name, std::map<std::string, std::string> files,
                                   std::string entrypoint = "index.md") {
  ArtifactDirectory::Files f;
  for (auto& [k, v] : files) f.emplace(k, bytes(v));
  // Every directory output is Markdown; the entrypoint, "index.md" by default, must be one of the
  // keys.
  return PreparedArtifact::directory(std::move(name), ArtifactFormat::Markdown, std::move(f), std::move(entrypoint))
      .value();
}

// Every entry below `dir`: relative path -> "dir", "link" or the file's contents.
inline std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  // symlink_status does not follow a link, so a dangling link at dir still counts as present; a
  // missing dir gives an empty map.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir))) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto rel = std::filesystem::relative(e.path(), dir).string();
    // Links are tested first and recorded as "link", so a link to a directory is not reported as
    // "dir".
    if (e.is_symlink())
      out[rel] = "link";
    else if (e.is_directory())
      out[rel] = "dir";
    else {
      // Opened in binary mode so contents compare byte for byte.
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

}  // namespace kestrane::storage::testing
