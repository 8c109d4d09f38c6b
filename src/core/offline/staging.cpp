/*
 * Stages artifact bytes as private temporary files and turns their absolute paths into file URLs.
 * stage_temporary_file finds the temporary directory, sweeps abandoned copies whose names
 * is_staged_name accepts, creates the file exclusively, marks and claims it, then writes and
 * synchronises it; on any failure it returns a StagingFailure, and the TemporaryArtifact it made
 * unlinks the file as it goes. canonical_staging_error words those failures, and file_url_for_path
 * builds the URL the page loads.
 */
#include "core/offline/staging.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>

#include "base/bytes/sink.hpp"
#include "base/posix/owner_mark.hpp"
#include "base/posix/temp_dir.hpp"
#include "model/error/error.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::core::offline {

namespace fs = storage::fs;

namespace {

// Any staging sweeps the copies of both prefixes, whichever caller it serves.
constexpr std::string_view kStagedPrefixes[] = {kVerifyCopyPrefix, kPrintCopyPrefix};
constexpr std::string_view kStagedSuffix = ".html";

// A name stage_temporary_file gives: a known prefix, six letters or digits, the suffix.
bool is_staged_name(std::string_view name) {
  // For example "kestrane-pdf-Ef34Gh.html" is 13 + 6 + 5 = 24 characters and passes, while a
  // ".htm" ending or a foreign prefix fails.
  constexpr std::size_t kRandom = 6;
  for (std::string_view prefix : kStagedPrefixes) {
    if (name.size() != prefix.size() + kRandom + kStagedSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kStagedSuffix)) {
      continue;
    }
    // Returning false at once is sound because neither prefix begins the other, so no other prefix
    // could match this name.
    for (char c : name.substr(prefix.size(), kRandom)) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  }
  return false;
}

void sweep_abandoned_staged_files(const std::string& directory) {
  base::posix::sweep_abandoned_files(directory, is_staged_name);
}

}  // namespace

void TemporaryArtifact::remove() {
  // Unlinked while still held: a sweeper never sees the name without its owner's lock.
  if (!path_.empty()) {
    (void)fs::unlink(path_);
    path_.clear();
  }
  fd_.reset();
  cleanup_.release();
}

void TemporaryArtifact::claim() {
  const base::posix::OrphanCleanup::Claim claim{path_, fd_.get()};
  // Without a watcher only a killed run's copy waits for the next staging's sweep.
  if (auto watcher = base::posix::OrphanCleanup::start({&claim, 1})) cleanup_ = std::move(*watcher);
}

std::string_view to_string(StagingOperation operation) {
  switch (operation) {
    case StagingOperation::Create: return "create";
    case StagingOperation::Write: return "write";
    case StagingOperation::Sync: return "sync";
  }
  // Reached only for a value outside the enumeration.
  return "create";
}

base::Result<TemporaryArtifact, StagingFailure> stage_temporary_file(std::string_view prefix, std::string_view suffix,
                                                                     std::string_view bytes) {
  auto found = base::posix::temporary_directory();
  if (!found) {
    return base::err(
        StagingFailure{StagingOperation::Create,
                       fs::IoError::custom(fs::io_kind_from_errno(found.error().os_error), found.error().message),
                       {}});
  }
  const std::string directory = std::move(*found);
  // The six X characters are replaced in place by mkostemps, so name ends up as the created file's
  // path.
  std::string name = directory + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // A NUL byte would cut the path short at the system call.
  if (name.find('\0') != std::string::npos) {
    return base::err(StagingFailure{StagingOperation::Create, fs::nul_path_error(), name});
  }
  // Sweeping before creating keeps a killed run's copies from piling up even when no watcher
  // removed them.
  sweep_abandoned_staged_files(directory);
  // mkostemps: O_CREAT | O_EXCL, mode 0600, six random characters before the suffix.
  const int raw = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (raw < 0) {
    const int error = errno;
    // EEXIST means every name tried was already taken; other errors are worded with their errno.
    const std::string why = error == EEXIST ? base::posix::temporary_names_exhausted(directory)
                                            : base::posix::temporary_creation_error(directory, error);
    return base::err(
        StagingFailure{StagingOperation::Create, fs::IoError::custom(fs::io_kind_from_errno(error), why), name});
  }
  // From here the file is owned; every early return destroys it and so unlinks it.
  TemporaryArtifact file(name, base::posix::UniqueFd(raw));
  // Ours while this process lives, and removed by a watcher should it end mid-load.
  if (base::posix::mark_owned(file.fd())) file.claim();
  if (auto written = fs::write_all(file.fd(), base::as_byte_span(bytes)); !written) {
    return base::err(StagingFailure{StagingOperation::Write, std::move(written).error(), name});
  }
  if (auto synced = fs::full_sync(file.fd()); !synced) {
    return base::err(StagingFailure{StagingOperation::Sync, std::move(synced).error(), name});
  }
  return file;
}

model::KestraneError canonical_staging_error(StagingOperation operation, std::string_view label,
                                             const storage::fs::IoError& error) {
  model::CatalogCode code = "kestrane.output.staging";
  if (operation == StagingOperation::Write) code = "kestrane.output.flush";
  if (operation == StagingOperation::Sync) code = "kestrane.output.sync";
  return model::KestraneError(code, "failed to " + std::string(to_string(operation)) + " the " + std::string(label) +
                                        " staging artifact: " + error.text())
      .with_detail("ioKind", std::string(error.kind_name()))
      .with_detail("operation", std::string(to_string(operation)));
}

std::optional<base::Url> file_url_for_path(std::string_view absolute_path) {
  // Empty, relative or NUL-holding paths give nothing.
  if (absolute_path.empty() || absolute_path.front() != '/' || absolute_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (unsigned char c : absolute_path) {
    // Letters, digits, '/' and "-_.~" pass unchanged; every other byte is percent-encoded.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      // The high nibble then the low one, so a space (0x20) becomes "%20".
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  auto url = base::Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace kestrane::core::offline
