// In-memory artifact output under a hard byte cap, with the same digest and count as the file writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/sha256.hpp"
#include "model/id/content_digest.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::storage {

struct MemoryArtifact {
  std::vector<std::uint8_t> bytes;
  std::uint64_t length = 0;
  model::ContentDigest sha256;
};

class MemoryArtifactWriter {
 public:
  explicit MemoryArtifactWriter(std::uint64_t limit) : limit_(limit) {}

  // Takes the whole slice or nothing (FileTooLarge past the limit).
  fs::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  std::size_t size() const { return bytes_.size(); }
  MemoryArtifact finish() &&;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t limit_;
  base::Sha256 digest_;
};

// A short lower-case name, safe as a file-name stem on every common file system (at most 96 bytes).
std::string portable_file_stem(std::string_view text);

}  // namespace kestrane::storage
