// Export payloads: one output of an export as handed to the transaction (a file's bytes or a directory
// tree of files) with the verification record that describes exactly those bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "model/exports/export_format.hpp"
#include "model/id/content_digest.hpp"
#include "storage/error.hpp"

namespace kestrane::storage {

using model::ContentDigest;
using model::exports::ArtifactFormat;
using model::exports::FormatVerification;

using Bytes = std::vector<std::uint8_t>;

class ArtifactDirectory {
 public:
  // Paths ordered bytewise (std::map<std::string> compares bytes).
  using Files = std::map<std::string, Bytes>;

  static model::Result<ArtifactDirectory> create(Files files);

  const ContentDigest& digest() const { return digest_; }
  const Files& files() const { return files_; }
  std::uint64_t directory_count() const { return directory_count_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  bool contains(std::string_view path) const { return files_.find(std::string(path)) != files_.end(); }

 private:
  ArtifactDirectory() = default;
  ContentDigest digest_;
  Files files_;
  std::uint64_t directory_count_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Files ordered by depth (number of "/"), then bytewise: the order the directory digest hashes them in.
bool digest_order_less(std::string_view a, std::string_view b);
// SHA-256 over, per file in digest order: path, one zero byte, length as u64 little-endian, contents.
ContentDigest directory_digest(const ArtifactDirectory::Files& files);

struct DirectoryPayload {
  std::string entrypoint;
  ArtifactDirectory directory;
};

using PreparedPayload = std::variant<Bytes, DirectoryPayload>;

struct PreparedArtifact {
  std::string destination_name;
  PreparedPayload payload;
  FormatVerification verification;

  // A file output; the record is computed from the bytes.
  static model::Result<PreparedArtifact> file(std::string destination_name, ArtifactFormat format, Bytes bytes);
  // A directory output (for example a Markdown bundle) with its main file.
  static model::Result<PreparedArtifact> directory(std::string destination_name, ArtifactFormat format,
                                                   ArtifactDirectory::Files files, std::string entrypoint);

  bool is_directory() const { return std::holds_alternative<DirectoryPayload>(payload); }
  std::uint64_t file_count() const;
  std::uint64_t directory_count() const;
};

model::Result<void> validate_output_name(std::string_view name);
model::Result<void> validate_relative_file(std::string_view path);
model::Result<void> validate_verification(const FormatVerification& record, std::uint64_t bytes,
                                          const ContentDigest& sha256);

// Every proper directory prefix of the paths ("a", "a/b" for "a/b/c"), each once.
std::vector<std::string> directory_prefixes(const std::vector<std::string>& file_paths);

}  // namespace kestrane::storage
