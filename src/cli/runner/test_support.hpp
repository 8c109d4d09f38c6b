// Shared by the runner tests: a file written whole, and a byte reader over an in-memory standard input.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "cli/credentials/credentials.hpp"

namespace kestrane::cli::runner::test {

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline credentials::ByteReader reader_of(std::shared_ptr<std::string> data) {
  auto at = std::make_shared<std::size_t>(0);
  return [data, at](char* buffer, std::size_t count) -> model::Result<std::size_t> {
    const std::size_t n = std::min(count, data->size() - *at);
    std::memcpy(buffer, data->data() + *at, n);
    *at += n;
    return n;
  };
}

}  // namespace kestrane::cli::runner::test
