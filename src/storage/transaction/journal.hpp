// The export transaction's on-disk state: a private namespace beside each output directory (a lock file
// and one root per unfinished transaction) and the journal, a sequence of immutable JSON snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/exports/export_format.hpp"
#include "storage/error.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::storage {

using model::exports::ArtifactFormat;
using model::exports::FormatVerification;

enum class JournalPhase : std::uint8_t { Staging, Prepared, Mutating, RollingBack, Committed };
enum class CommitMode : std::uint8_t { Entries, DirectorySwap };
enum class OutputKind : std::uint8_t { File, Directory };

std::string_view journal_phase_text(JournalPhase phase);     // "rolling-back"
std::string_view journal_phase_display(JournalPhase phase);  // "RollingBack"
std::string_view commit_mode_text(CommitMode mode);
std::string_view output_kind_text(OutputKind kind);

struct JournalEntry {
  std::string destination_name;
  ArtifactFormat format = ArtifactFormat::Html;
  OutputKind output_kind = OutputKind::File;
  bool existed = false;
  std::optional<OutputKind> previous_kind;
  FormatVerification verification;
  std::uint64_t directory_files = 1;
  std::optional<std::string> entrypoint;
  bool operator==(const JournalEntry&) const = default;
};

struct TransactionJournal {
  std::uint32_t schema_version = 2;
  std::string transaction_id;
  std::string output_identity;
  std::uint32_t sequence = 0;
  JournalPhase phase = JournalPhase::Staging;
  CommitMode mode = CommitMode::Entries;
  std::vector<JournalEntry> entries;
  bool operator==(const TransactionJournal&) const = default;
};

inline constexpr std::size_t kMaxJournalBytes = 65536;
inline constexpr std::size_t kMaxJournalEntries = 8;
inline constexpr std::size_t kMaxJournalSnapshots = 16;

// Compact JSON, keys in declared order.
std::string encode_journal(const TransactionJournal& journal);
// One snapshot object with only whitespace around it; the error text says why it was refused.
base::Result<TransactionJournal, std::string> decode_journal(std::string_view text);

model::Result<void> validate_entries(const std::vector<JournalEntry>& entries);

// "context: <io error text>" with "ioKind", code "kestrane.export.output".
Error journal_io_error(std::string_view context, const fs::IoError& io);

class TransactionNamespace {
 public:
  // Resolves the output directory, creates the namespace and its lock file when missing, and takes the
  // exclusive lock without waiting (a held lock is a retryable error).
  static model::Result<TransactionNamespace> acquire(const std::string& output_directory);

  const std::string& output_directory() const { return output_directory_; }  // canonical
  const std::string& path() const { return path_; }
  const std::string& identity() const { return identity_; }

  // A fresh private root "txn-XXXXXX" in the namespace; returns its path.
  model::Result<std::string> create_transaction_root() const;

 private:
  TransactionNamespace(std::string output, std::string path, std::string identity, base::posix::UniqueFd lock)
      : output_directory_(std::move(output)),
        path_(std::move(path)),
        identity_(std::move(identity)),
        lock_(std::move(lock)) {}
  std::string output_directory_;
  std::string path_;
  std::string identity_;
  base::posix::UniqueFd lock_;  // closing it releases the lock
};

// The namespace directory's name for a canonical output directory path.
std::string namespace_identity(std::string_view canonical_output_directory);

class JournalStore {
 public:
  static model::Result<JournalStore> create(std::string root, std::string output_identity, CommitMode mode,
                                            std::vector<JournalEntry> entries);
  // A store continuing an existing root's newest snapshot (used by recovery).
  static JournalStore resume(std::string root, TransactionJournal snapshot);

  // Writes the next snapshot with `phase`. The snapshot is numbered above the store's last one and above
  // every journal file already in the root, so a torn snapshot left by a crash never blocks later ones.
  model::Result<void> persist(JournalPhase phase);

  const TransactionJournal& journal() const { return journal_; }
  const std::string& root() const { return root_; }

 private:
  JournalStore(std::string root, TransactionJournal journal, std::uint32_t next)
      : root_(std::move(root)), journal_(std::move(journal)), next_sequence_(next) {}
  std::string root_;
  TransactionJournal journal_;
  std::uint32_t next_sequence_;
};

// "journal-" + sequence zero-padded to 8 digits + ".json".
std::string journal_file_name(std::uint32_t sequence);
// The sequence a journal file name carries ("journal-00000003.json", "journal-+3.json"), if any.
std::optional<std::uint32_t> journal_file_sequence(std::string_view name);

// The newest valid snapshot of a root, or nullopt when none is valid.
model::Result<std::optional<TransactionJournal>> load_latest_journal(const std::string& root,
                                                                     std::string_view root_name,
                                                                     std::string_view output_identity);

}  // namespace kestrane::storage
