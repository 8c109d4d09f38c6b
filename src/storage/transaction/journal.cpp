/*
 * Stores an export transaction's state on disk and reads it back after a crash. Journals are
 * converted to and from JSON through the kEntry and kJournal field tables, and validate_entries
 * checks the destinations and payload metadata. TransactionNamespace::acquire resolves the output
 * directory, checks or creates the hidden sibling namespace directory, and takes an exclusive
 * non-blocking lock on its lock file. create_transaction_root then makes a randomly named txn-
 * directory inside the namespace. JournalStore writes each phase as a new numbered snapshot file
 * and never rewrites an old one, and load_latest_journal picks the highest-numbered snapshot that
 * decodes and matches on recovery.
 */
#include "storage/transaction/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/bytes/sha256.hpp"
#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/record_fields.hpp"
#include "storage/transaction/durable.hpp"

namespace kestrane::storage {

using base::err;
namespace json = base::json;

namespace {

// These tables are indexed by the enum values: read_variant returns a position that is cast back
// to the enum, and the *_text functions index by that enum, so the order must match the enum
// declarations.
constexpr std::string_view kPhaseText[] = {"staging", "prepared", "mutating", "rolling-back", "committed"};
constexpr std::string_view kPhaseDisplay[] = {"Staging", "Prepared", "Mutating", "RollingBack", "Committed"};
constexpr std::string_view kModeText[] = {"entries", "directory-swap"};
constexpr std::string_view kKindText[] = {"file", "directory"};

// read_variant yields the index of the matching string in kKindText, so "directory" becomes
// position 1.
json::Read<OutputKind> read_kind(json::Source& in) {
  KESTRANE_TRY_ASSIGN(auto i, json::read_variant(in, kKindText));
  return static_cast<OutputKind>(i);
}
json::Read<std::optional<OutputKind>> read_optional_kind(json::Source& in) {
  return json::read_optional(in, read_kind);
}
json::Read<std::optional<std::string>> read_optional_string(json::Source& in) {
  return json::read_optional(in, json::read_string);
}
json::Read<JournalPhase> read_phase(json::Source& in) {
  KESTRANE_TRY_ASSIGN(auto i, json::read_variant(in, kPhaseText));
  return static_cast<JournalPhase>(i);
}
json::Read<CommitMode> read_mode(json::Source& in) {
  KESTRANE_TRY_ASSIGN(auto i, json::read_variant(in, kModeText));
  return static_cast<CommitMode>(i);
}
json::Read<JournalEntry> read_entry(json::Source& in);
// Each list element is decoded with the kEntry table; the first element that fails aborts the
// whole list.
json::Read<std::vector<JournalEntry>> read_entries(json::Source& in) {
  std::vector<JournalEntry> entries;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto entry, read_entry(element));
    entries.push_back(std::move(entry));
    return {};
  }));
  return entries;
}

void write_kind(json::Writer& w, OutputKind k) { w.string_value(output_kind_text(k)); }
// Absent optional values are written as null: the journal always carries every key.
void write_optional_kind(json::Writer& w, const std::optional<OutputKind>& k) {
  if (k)
    write_kind(w, *k);
  else
    w.null_value();
}
void write_optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string_value(*s);
  else
    w.null_value();
}
void write_phase(json::Writer& w, JournalPhase p) { w.string_value(journal_phase_text(p)); }
void write_mode(json::Writer& w, CommitMode m) { w.string_value(commit_mode_text(m)); }

// Field table for one entry: unknown keys are skipped on read, "format" uses the model::exports
// reader and writer, and "previousKind" and "entrypoint" may be absent or null.
constexpr model::RecordFields kEntry{
    "struct JournalEntry",
    json::UnknownFields::skip,
    {model::member<&JournalEntry::destination_name, json::read_string>("destinationName"),
     model::RecordField<JournalEntry>{"format", json::Presence::required,
                                      [](json::Source& in, JournalEntry& e) -> json::Read<void> {
                                        KESTRANE_TRY_ASSIGN(e.format, model::exports::read_artifact_format(in));
                                        return {};
                                      },
                                      [](json::Writer& w, std::string_view, const JournalEntry& e) {
                                        model::exports::write_format_member(w, e.format);
                                      }},
     model::member<&JournalEntry::output_kind, read_kind, write_kind>("outputKind"),
     model::member<&JournalEntry::existed, json::read_bool>("existed"),
     model::member<&JournalEntry::previous_kind, read_optional_kind, write_optional_kind>("previousKind",
                                                                                          json::Presence::optional),
     model::member<&JournalEntry::verification, model::exports::read_format_verification>("verification"),
     model::member<&JournalEntry::directory_files, json::read_u64>("directoryFiles"),
     model::member<&JournalEntry::entrypoint, read_optional_string, write_optional_string>("entrypoint",
                                                                                           json::Presence::optional)},
    false};

json::Read<JournalEntry> read_entry(json::Source& in) { return model::read_record(in, kEntry); }
void write_entries(json::Writer& w, const std::vector<JournalEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) model::write_record(w, kEntry, e);
  w.end_array();
}

// Field table for the whole journal. Entries are nested through read_entries and write_entries, so
// both directions share the same per-entry table.
constexpr model::RecordFields kJournal{
    "struct TransactionJournal",
    json::UnknownFields::skip,
    {model::member<&TransactionJournal::schema_version, json::read_u32>("schemaVersion"),
     model::member<&TransactionJournal::transaction_id, json::read_string>("transactionId"),
     model::member<&TransactionJournal::output_identity, json::read_string>("outputIdentity"),
     model::member<&TransactionJournal::sequence, json::read_u32>("sequence"),
     model::member<&TransactionJournal::phase, read_phase, write_phase>("phase"),
     model::member<&TransactionJournal::mode, read_mode, write_mode>("mode"),
     model::member<&TransactionJournal::entries, read_entries, write_entries>("entries")},
    false};

json::Read<TransactionJournal> read_journal(json::Source& in) { return model::read_record(in, kJournal); }

// A single path component: not empty, not "." or "..", and free of any '/'.
bool is_normal_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// The returned views point into the static tables, so they stay valid for the life of the program.
std::string_view journal_phase_text(JournalPhase p) { return kPhaseText[static_cast<int>(p)]; }
std::string_view journal_phase_display(JournalPhase p) { return kPhaseDisplay[static_cast<int>(p)]; }
std::string_view commit_mode_text(CommitMode m) { return kModeText[static_cast<int>(m)]; }
std::string_view output_kind_text(OutputKind k) { return kKindText[static_cast<int>(k)]; }

std::string encode_journal(const TransactionJournal& j) {
  base::BufferSink out;
  {
    json::Writer w(out);
    // The writer lives in an inner block, so it is destroyed before the buffer contents are taken.
    model::write_record(w, kJournal, j);
  }
  return std::move(out).take();
}

// JSON read errors are reduced to their text, and the reader position is dropped.
base::Result<TransactionJournal, std::string> decode_journal(std::string_view text) {
  auto r = json::read_text(text, read_journal);
  if (!r) return err(r.error().text());
  return std::move(r).value();
}

// The entry count must be from 1 to kMaxJournalEntries. Each destination must be one relative
// normal component that no earlier entry uses; the check compares against every earlier entry, so
// its cost is quadratic in the count.
model::Result<void> validate_entries(const std::vector<JournalEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxJournalEntries)
    return err(output_error("export transaction journal has an invalid format count"));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto c = fs::components(e.destination_name);
    bool name_ok = !c.absolute && c.parts.size() == 1 && is_normal_component(c.parts[0]);
    for (std::size_t k = 0; name_ok && k < i; ++k) name_ok = entries[k].destination_name != e.destination_name;
    if (!name_ok) return err(output_error("export transaction journal contains an invalid destination name"));
    if (e.output_kind == OutputKind::Directory) {
      // A directory payload needs at least one file and a non-empty entrypoint.
      bool ok = e.directory_files >= 1 && e.entrypoint && !e.entrypoint->empty();
      if (ok) {
        std::string_view p = *e.entrypoint;
        // The entrypoint must be relative, must not end in '/', and must contain no backslash.
        ok = p.front() != '/' && p.back() != '/' && p.find('\\') == std::string_view::npos;
        // The loop runs while start <= size, so the last segment is checked too. For "a/b" it
        // checks "a", moves start to 2, then checks "b" and stops at start 4. For "a//b" the empty
        // middle segment fails.
        for (std::size_t start = 0; ok && start <= p.size();) {
          std::size_t slash = p.find('/', start);
          if (slash == std::string_view::npos) slash = p.size();
          std::string_view seg = p.substr(start, slash - start);
          ok = !seg.empty() && seg != "." && seg != "..";
          start = slash + 1;
        }
      }
      if (!ok) return err(output_error("export transaction journal contains invalid directory payload metadata"));
    } else if (e.directory_files != 1 || e.entrypoint) {
      return err(output_error("export transaction journal contains invalid file payload metadata"));
    }
  }
  return {};
}

Error journal_io_error(std::string_view context, const fs::IoError& io) {
  return io_failure(kExportOutput, context, io);
}

// The identity is the lowercase-or-upper hex SHA-256 of the path after lossy UTF-8 conversion, so
// paths with invalid bytes can share an identity.
std::string namespace_identity(std::string_view canonical) {
  return base::to_hex(base::sha256(std::string_view(fs::lossy_utf8(canonical))));
}

namespace {

// The namespace directory sits next to the output directory and is named after its identity, not
// its own name.
std::string namespace_path(const std::string& canonical, const std::string& identity) {
  return fs::join(fs::parent_dir(canonical), ".kestrane-transactions-" + identity);
}

// The canonical path a missing output directory had, when a transaction namespace for it exists.
std::optional<std::string> existing_namespace_of_missing(const std::string& output_directory) {
  // Since the output itself is gone, only its parent is resolved, and the last name is appended to
  // the canonical parent.
  auto name = fs::file_name(output_directory);
  if (!name) return std::nullopt;
  auto parent = fs::realpath(fs::parent_dir(output_directory));
  if (!parent) return std::nullopt;
  std::string candidate = fs::join(*parent, *name);
  // The namespace counts only if it exists as a real directory; lstat makes a symbolic link fail
  // this test.
  auto st = fs::lstat(namespace_path(candidate, namespace_identity(candidate)));
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return candidate;
}

}  // namespace

model::Result<TransactionNamespace> TransactionNamespace::acquire(const std::string& output_directory) {
  auto canonical = fs::realpath(output_directory);
  // Only NotFound tries the fallback; any other resolution error is reported directly.
  if (!canonical && canonical.error().kind() == fs::IoKind::NotFound) {
    // A crash inside a directory swap leaves the output directory moved into its transaction root. Its
    // namespace is still found through the parent, so recovery can move it back.
    if (auto missing = existing_namespace_of_missing(output_directory)) canonical = std::move(*missing);
  }
  if (!canonical)
    return err(journal_io_error("failed to resolve the export output directory identity", canonical.error()));
  std::string identity = namespace_identity(*canonical);
  const std::string ns = namespace_path(*canonical, identity);

  // The namespace is created with mode 0700 when absent. If present, it must be a directory
  // itself, not a link, and be owned by the effective user.
  auto ns_st = fs::lstat(ns);
  if (!ns_st) {
    if (ns_st.error().kind() != fs::IoKind::NotFound)
      return err(journal_io_error("failed to inspect the Kestrane transaction namespace", ns_st.error()));
    KESTRANE_TRY(durable::create_directory(ns, 0700));
  } else if (!S_ISDIR(ns_st->st_mode)) {
    return err(output_error("Kestrane transaction namespace must be a directly addressed directory"));
  } else if (ns_st->st_uid != ::geteuid()) {
    return err(output_error("Kestrane transaction namespace is not owned by the current user"));
  }

  const std::string lock_path = fs::join(ns, "lock");
  // Whether the lock existed is recorded before the open, because O_CREAT may create it; only a
  // newly created lock is synced below.
  const bool existed = fs::lstat(lock_path).has_value();
  if (existed) {
    auto st = fs::lstat(lock_path);
    if (!st) return err(journal_io_error("failed to inspect the export transaction lock", st.error()));
    if (!S_ISREG(st->st_mode))
      return err(output_error("export transaction lock must be a directly addressed regular file"));
  }
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting if a FIFO has taken the
  // lock's place.
  auto lock = fs::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!lock) return err(journal_io_error("failed to open the export transaction lock", lock.error()));
  // The opened descriptor is checked with fstat, because the path may have been replaced between
  // the lstat and the open.
  auto fd_st = fs::fstat(lock->get());
  if (!fd_st) return err(journal_io_error("failed to inspect the opened export transaction lock", fd_st.error()));
  if (!S_ISREG(fd_st->st_mode)) return err(output_error("export transaction lock changed while it was opened"));
  if (fd_st->st_uid != ::geteuid())
    return err(output_error("export transaction lock is not owned by the current user"));
  // The path is checked again after the open to catch a swap to a symbolic link.
  if (auto again = fs::lstat(lock_path); again && S_ISLNK(again->st_mode))
    return err(output_error("export transaction lock changed while it was opened"));
  if (!existed) {
    if (auto r = fs::full_sync(lock->get()); !r)
      return err(journal_io_error("failed to synchronize the export transaction lock", r.error()));
    KESTRANE_TRY(durable::sync_directory(ns));
  }
  // The lock is not waited for: contention fails at once with a retryable error that names the
  // output directory.
  if (auto r = fs::lock_exclusive_nonblocking(lock->get()); !r) {
    return err(with_retryable(Error(kExportOutput, "another Kestrane export transaction owns this output directory")
                                  .with_detail("ioKind", std::string(r.error().kind_name()))
                                  .with_detail("outputDirectory", fs::lossy_utf8(output_directory)),
                              true));
  }
  // The lock descriptor moves into the returned namespace together with the canonical path, the
  // namespace path and the identity.
  return TransactionNamespace(std::move(canonical).value(), ns, std::move(identity), std::move(lock).value());
}

model::Result<std::string> TransactionNamespace::create_transaction_root() const {
  std::string base = path_;
  // A relative namespace path is made absolute against the current directory before random names
  // are tried.
  if (base.empty() || base.front() != '/') {
    auto cwd = fs::current_dir();
    if (!cwd) return err(journal_io_error("failed to create an export transaction directory", cwd.error()));
    base = fs::join(*cwd, base);
  }
  std::string root;
  // A name collision (AlreadyExists or AddrInUse) draws a new six-character suffix; other errors
  // stop at once, and after 65536 collisions the call fails with AlreadyExists.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 65536) {
      return err(journal_io_error(
          "failed to create an export transaction directory",
          fs::IoError::custom(fs::IoKind::AlreadyExists, "too many temporary files exist").at_path(base)));
    }
    auto suffix = fs::random_chars(6);
    if (!suffix) return err(journal_io_error("failed to create an export transaction directory", suffix.error()));
    root = fs::join(base, "txn-" + *suffix);
    auto made = fs::mkdir(root, 0700);
    if (made) break;
    auto kind = made.error().kind();
    if (kind != fs::IoKind::AlreadyExists && kind != fs::IoKind::AddrInUse)
      return err(
          journal_io_error("failed to create an export transaction directory", std::move(made).error().at_path(root)));
  }
  // The new root is synced first, then the namespace that gained its entry.
  KESTRANE_TRY(durable::sync_directory(root));
  KESTRANE_TRY(durable::sync_directory(path_));
  return root;
}

// Pads to eight digits, so 7 becomes "journal-00000007.json". Values of nine or ten digits are
// used unpadded.
std::string journal_file_name(std::uint32_t sequence) {
  std::string digits = std::to_string(sequence);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "journal-" + digits + ".json";
}

// Accepts "journal-" plus digits plus ".json" (at least 13 characters). A single leading '+' and
// leading zeros are allowed, and values above the uint32 maximum are rejected: "journal-+5.json"
// gives 5, and "journal-4294967296.json" gives nothing.
std::optional<std::uint32_t> journal_file_sequence(std::string_view name) {
  if (name.size() < 13 || name.substr(0, 8) != "journal-" || name.substr(name.size() - 5) != ".json")
    return std::nullopt;
  std::string_view digits = name.substr(8, name.size() - 13);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The root's final name must be valid UTF-8 and start with "txn-"; that name becomes the
// transaction id, and sequencing starts at 0.
model::Result<JournalStore> JournalStore::create(std::string root, std::string output_identity, CommitMode mode,
                                                 std::vector<JournalEntry> entries) {
  auto name = fs::file_name(root);
  if (!name || !fs::is_valid_utf8(*name) || name->size() < 4 || name->substr(0, 4) != "txn-")
    return err(output_error("export transaction directory has an invalid identity"));
  KESTRANE_TRY(validate_entries(entries));
  TransactionJournal j;
  j.transaction_id = std::string(*name);
  j.output_identity = std::move(output_identity);
  j.mode = mode;
  j.entries = std::move(entries);
  return JournalStore(std::move(root), std::move(j), 0);
}

JournalStore JournalStore::resume(std::string root, TransactionJournal snapshot) {
  // Resumes one past the loaded snapshot, but stays at the uint32 maximum rather than wrapping to
  // 0.
  std::uint32_t next =
      snapshot.sequence == std::numeric_limits<std::uint32_t>::max() ? snapshot.sequence : snapshot.sequence + 1;
  return JournalStore(std::move(root), std::move(snapshot), next);
}

model::Result<void> JournalStore::persist(JournalPhase phase) {
  std::uint32_t sequence = next_sequence_;
  auto names = fs::list_dir(root_);
  if (!names) return err(journal_io_error("failed to enumerate an export transaction directory", names.error()));
  // Any snapshot already on disk pushes the sequence past its number. With next_sequence_ 2 and
  // "journal-00000005.json" present, the new file is number 6, so O_EXCL never meets a leftover
  // name.
  for (const auto& n : *names) {
    auto s = journal_file_sequence(n);
    if (s && *s >= sequence) sequence = *s == std::numeric_limits<std::uint32_t>::max() ? *s : *s + 1;
  }
  // The change is built on a copy and adopted only after the file is durably written, so a failure
  // leaves the store's state untouched.
  TransactionJournal next = journal_;
  next.phase = phase;
  next.sequence = sequence;
  std::string text = encode_journal(next);
  // The size limit is checked before writing, the same limit load_latest_journal applies when
  // reading.
  if (text.size() > kMaxJournalBytes) return err(output_error("export transaction journal exceeds its byte limit"));
  KESTRANE_TRY(durable::write_new_file(
      fs::join(root_, journal_file_name(sequence)),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  journal_ = std::move(next);
  next_sequence_ = sequence == std::numeric_limits<std::uint32_t>::max() ? sequence : sequence + 1;
  return {};
}

// Returns the valid snapshot with the highest sequence, or nothing if none qualifies.
model::Result<std::optional<TransactionJournal>> load_latest_journal(const std::string& root,
                                                                     std::string_view root_name,
                                                                     std::string_view identity) {
  auto names = fs::list_dir(root);
  if (!names) return err(journal_io_error("failed to enumerate an export transaction directory", names.error()));
  std::vector<std::string> candidates;
  for (const auto& n : *names) {
    if (fs::is_valid_utf8(n) && n.size() >= 8 && n.rfind("journal-", 0) == 0 && n.size() >= 5 &&
        n.compare(n.size() - 5, 5, ".json") == 0)
      candidates.push_back(n);
  }
  // Too many candidates is an error, not a reason to skip files, so recovery does not scan an
  // unbounded directory.
  if (candidates.size() > kMaxJournalSnapshots)
    return err(output_error("export transaction contains too many journal snapshots"));
  std::sort(candidates.begin(), candidates.end());
  std::optional<TransactionJournal> best;
  for (const auto& name : candidates) {
    const std::string path = fs::join(root, name);
    auto st = fs::lstat(path);
    if (!st) return err(journal_io_error("failed to inspect an export transaction journal", st.error()));
    // Non-regular or oversized files are skipped silently instead of failing the load.
    if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaxJournalBytes)) continue;
    auto fd = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return err(journal_io_error("failed to read an export transaction journal", fd.error()));
    // The buffer holds one byte more than the limit, so a file that grew after the lstat is
    // detected and skipped.
    std::string text(kMaxJournalBytes + 1, '\0');
    auto n = fs::read_full(fd->get(), text.data(), text.size());
    if (!n) return err(journal_io_error("failed to read an export transaction journal", n.error()));
    if (*n > kMaxJournalBytes) continue;
    text.resize(*n);
    auto journal = decode_journal(text);
    // Snapshots that fail to decode, for example a partly written file, are skipped so that an
    // older one can still win.
    if (!journal) continue;
    auto seq = journal_file_sequence(name);
    // A snapshot counts only with schema version 2, the expected output identity, a transaction id
    // equal to the root's name, valid entries, and a file-name number equal to its recorded
    // sequence.
    if (journal->schema_version != 2 || journal->output_identity != identity || !fs::is_valid_utf8(root_name) ||
        journal->transaction_id != root_name || !validate_entries(journal->entries) || !seq ||
        *seq != journal->sequence)
      continue;
    if (!best || journal->sequence > best->sequence) best = std::move(journal).value();
  }
  return best;
}

}  // namespace kestrane::storage
