// Temporary copies of artifact bytes that a browser page loads from disk: created exclusively (0600,
// six random characters between a prefix and a suffix) in the system's temporary directory
// (base/posix/temp_dir.hpp), written whole, synchronised, and removed when their owner lets go,
// whatever happened meanwhile. Each carries its process's owner mark (base/posix/owner_mark.hpp) and is
// claimed by a cleanup watcher (base/posix/orphan_cleanup.hpp), so a process that is killed or exits
// mid-load leaves nothing; should the watcher be killed too, the next staging in that directory
// removes the copy.
//
//   auto staged = stage_temporary_file("kestrane-verify-", ".html", bytes);  // on a blocking thread
//   auto url = file_url_for_path(staged->path());
//
// offline_load.hpp stages through these for its callers and words their failures.
// Thread safety: a TemporaryArtifact is owned by one caller; the functions are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/posix/orphan_cleanup.hpp"
#include "base/posix/unique_fd.hpp"
#include "base/url/url.hpp"
#include "model/result.hpp"
#include "storage/fs/io_error.hpp"

namespace kestrane::core::offline {

// The names of the copies: these prefixes, six random characters, ".html".
inline constexpr std::string_view kVerifyCopyPrefix = "kestrane-verify-";
inline constexpr std::string_view kPrintCopyPrefix = "kestrane-pdf-";

class TemporaryArtifact {
 public:
  TemporaryArtifact(std::string path, base::posix::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TemporaryArtifact(TemporaryArtifact&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), cleanup_(std::move(other.cleanup_)) {
    other.path_.clear();
  }
  // Removes the file this object held, then takes the other's.
  TemporaryArtifact& operator=(TemporaryArtifact&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      fd_ = std::move(other.fd_);
      cleanup_ = std::move(other.cleanup_);
      other.path_.clear();
    }
    return *this;
  }
  ~TemporaryArtifact() { remove(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes and unlinks the file now; idempotent.
  void remove();
  // Has a watcher remove the file should this process end before remove().
  void claim();

 private:
  std::string path_;
  base::posix::UniqueFd fd_;  // holds the owner mark
  base::posix::OrphanCleanup cleanup_;
};

enum class StagingOperation { Create, Write, Sync };
// "create", "write", "sync".
std::string_view to_string(StagingOperation operation);

struct StagingFailure {
  StagingOperation operation = StagingOperation::Create;
  storage::fs::IoError error;
  std::string path;  // the file's name when it was known
};

// Blocking: removes the abandoned copies (both prefixes) of the temporary directory,
// then creates prefix + six random characters + suffix there, marked as this process's, writes `bytes`
// and synchronises the file. A file created before a failure is removed before the failure is returned.
base::Result<TemporaryArtifact, StagingFailure> stage_temporary_file(std::string_view prefix, std::string_view suffix,
                                                                     std::string_view bytes);

// create: "kestrane.output.staging", write: "kestrane.output.flush", sync: "kestrane.output.sync"; message
// "failed to {operation} the {label} staging artifact: {error}", details "ioKind" and "operation".
model::KestraneError canonical_staging_error(StagingOperation operation, std::string_view label,
                                             const storage::fs::IoError& error);

// "file://" and the percent-encoded absolute path; nothing for a path that is not absolute, holds a NUL
// byte or does not make a URL.
std::optional<base::Url> file_url_for_path(std::string_view absolute_path);

}  // namespace kestrane::core::offline
