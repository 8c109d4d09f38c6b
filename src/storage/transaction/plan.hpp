// Where each export output goes, how the transaction installs it, and the byte-for-byte checks of
// outputs on disk against their journal entries.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/sha256.hpp"
#include "model/policy/content.hpp"
#include "storage/error.hpp"
#include "storage/payload.hpp"
#include "storage/transaction/journal.hpp"

namespace kestrane::storage {

using model::policy::ConflictPolicy;

struct TransactionLimits {
  std::uint64_t max_files = 10001;
  std::uint64_t max_bytes = 268435456;
};

// Who made the output directory. A directory that stood before the export is someone's: the shell's
// working directory, or one set up with its own mode and group. It receives the outputs as entries and
// stays the same directory; only a directory this export made may be swapped out whole.
enum class OutputDirectoryOrigin : std::uint8_t { Existing, CreatedByExport };

struct DestinationPlan {
  std::string destination;  // output directory (as the caller gave it) joined with the name
  JournalEntry entry;
};

struct StagedArtifact {
  std::string destination;
  std::string staged_path;
  JournalEntry entry;
};

Error plan_io_error(std::string_view context, const fs::IoError& io);

// nullopt when absent; refuses a symbolic link.
model::Result<std::optional<struct stat>> direct_metadata(const std::string& path);
model::Result<struct stat> direct_regular_file(const std::string& path);
model::Result<bool> output_directory_is_empty(const std::string& path);
// "directory-swap" for an empty directory this export made, "entries" otherwise; refuses what
// output_directory_is_empty refuses.
model::Result<CommitMode> choose_commit_mode(const std::string& output_directory, OutputDirectoryOrigin origin);
// Reads `fd` to its end into `digest`; fails once more than `limit` bytes were read.
model::Result<std::uint64_t> hash_open_file(int fd, base::Sha256& digest, std::uint64_t limit);

model::Result<DestinationPlan> plan_destination(const PreparedArtifact& prepared, const std::string& output_directory,
                                                ConflictPolicy policy);

// Writes the staged copies under root/staged-output.
model::Result<std::vector<StagedArtifact>> stage_artifacts(const std::string& root,
                                                           std::vector<PreparedArtifact> prepared,
                                                           const std::vector<DestinationPlan>& plans,
                                                           const TransactionLimits& limits);

// Succeeds when `path` holds exactly the output `entry` describes.
model::Result<void> validate_entry_path(const std::string& path, const JournalEntry& entry,
                                        const TransactionLimits& limits);
model::Result<void> validate_staged_artifacts(const std::vector<StagedArtifact>& staged,
                                              const TransactionLimits& limits);
// Succeeds when the directory holds exactly the entries' outputs and nothing else.
model::Result<void> validate_complete_output_set(const std::string& output_directory,
                                                 const std::vector<JournalEntry>& entries,
                                                 const TransactionLimits& limits);

}  // namespace kestrane::storage
