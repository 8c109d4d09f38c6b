// Single-file artifact output: bytes go into a hidden 0600 staging file beside the destination while a
// SHA-256 and a byte count run along; finish() syncs it; commit() re-checks the file (same inode, same
// length, same digest) and installs it by an atomic rename under the conflict policy. No reader ever
// sees a half-written destination. Nothing is left of a staging file whose process ends before it is
// committed (base/posix/orphan_cleanup.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes/sha256.hpp"
#include "base/posix/orphan_cleanup.hpp"
#include "model/id/content_digest.hpp"
#include "model/policy/content.hpp"
#include "model/receipt/receipt.hpp"
#include "storage/error.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::storage {

using model::ContentDigest;
using model::policy::ConflictPolicy;

namespace detail {
// The staging file: path and read-write handle; removed on destruction unless released.
struct StagingFile {
  std::string path;          // absolute
  base::posix::UniqueFd fd;  // holds the owner mark
  // Removes the file should this process end before it is committed or discarded.
  base::posix::OrphanCleanup cleanup;
  StagingFile() = default;
  StagingFile(std::string p, base::posix::UniqueFd f) : path(std::move(p)), fd(std::move(f)) {}
  StagingFile(StagingFile&& o) noexcept = default;
  StagingFile& operator=(StagingFile&& o) noexcept;
  ~StagingFile() { discard(); }
  void discard();
};
}  // namespace detail

class StagedFileArtifact;

class FileArtifactWriter {
 public:
  static model::Result<FileArtifactWriter> create(std::string destination, ConflictPolicy conflict);

  // One write request of at most 2^31-1 bytes; returns what the system accepted.
  fs::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  // Writes everything (retries partial writes and EINTR).
  fs::IoResult<void> write_all(std::span<const std::uint8_t> bytes);

  model::Result<StagedFileArtifact> finish() &&;

  const std::string& staging_path() const { return staging_.path; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  FileArtifactWriter(std::string destination, detail::StagingFile staging, ConflictPolicy conflict)
      : destination_(std::move(destination)), staging_(std::move(staging)), conflict_(conflict) {}

  std::string destination_;
  detail::StagingFile staging_;
  base::Sha256 digest_;
  std::uint64_t bytes_ = 0;
  ConflictPolicy conflict_;
};

class StagedFileArtifact {
 public:
  std::uint64_t bytes() const { return bytes_; }
  const ContentDigest& sha256() const { return sha256_; }
  const std::string& staging_path() const { return staging_.path; }
  const std::string& destination() const { return destination_; }

  // The staged bytes, at most `limit` of them; the staging file stays whatever the outcome.
  model::Result<std::vector<std::uint8_t>> read_all(std::uint64_t limit);
  // Where the artifact went (the name taken under "uniquify"), its size and digest.
  model::Result<model::ReceiptArtifact::File> commit() &&;

 private:
  friend class FileArtifactWriter;
  StagedFileArtifact(std::string destination, detail::StagingFile staging, std::uint64_t bytes, ContentDigest sha256,
                     ConflictPolicy conflict)
      : destination_(std::move(destination)),
        staging_(std::move(staging)),
        bytes_(bytes),
        sha256_(sha256),
        conflict_(conflict) {}

  std::string destination_;
  detail::StagingFile staging_;
  std::uint64_t bytes_;
  ContentDigest sha256_;
  ConflictPolicy conflict_;
};

// Checks run before anything is created.
model::Result<void> validate_destination(const std::string& destination, ConflictPolicy conflict);

// Uniquify candidates for a file name: n = 0 is the name itself; "stem-n.ext" otherwise.
std::string uniquify_file_name(std::string_view file_name, std::uint32_t n);

// Candidates tried under "uniquify" before giving up (the destination itself plus this many suffixes).
inline constexpr std::uint32_t kMaxUniquifySuffix = 10000;

}  // namespace kestrane::storage
