// Shared helpers of the artifact tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "artifact/error.hpp"

namespace kestrane::artifact::testing {

// Views the string's bytes without copying, so the span is valid only while s's storage is.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sorted, so tests can compare against a fixed list whatever order the directory iterator returns.
inline std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records a test failure when r holds a value, then returns its error.
template <class T>
const Error& error_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r.error();
}

}  // namespace kestrane::artifact::testing
