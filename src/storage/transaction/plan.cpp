/*
 * Decides where each prepared artifact lands in the output directory under a conflict policy,
 * producing a DestinationPlan that holds the final path and its JournalEntry. stage_artifacts then
 * writes the artifacts, matched to plans by index, into "staged-output" under a transaction root
 * using durable writes and directory syncs. The validators read staged or committed content back
 * from disk and compare file counts, byte counts and SHA-256 digests with the journal entries.
 * validate_entry_path picks the file or directory check by entry kind. Entries are inspected with
 * lstat and opened with O_NOFOLLOW, and each opened descriptor is rechecked with fstat.
 */
#include "storage/transaction/plan.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "storage/file_writer.hpp"
#include "storage/transaction/durable.hpp"

namespace kestrane::storage {

using base::err;

namespace {

// Reads use a 64 KiB buffer. Uniquify tries suffixes 1 through 10000 before giving up.
constexpr std::size_t kChunk = 65536;
constexpr std::uint32_t kMaxSuffix = 10000;

// Clamps at the uint64 maximum instead of wrapping, so a running total can never wrap below a
// limit. For example, max-1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts '/' separators: "a" has depth 0 and "a/b" depth 1. Sorting by depth puts parents before
// children.
std::size_t depth(std::string_view p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')); }

std::span<const std::uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace

Error plan_io_error(std::string_view context, const fs::IoError& io) { return io_failure(kExportOutput, context, io); }

// A missing path is a normal result (nullopt), while any other lstat failure is an error. A
// symbolic link is refused outright, never followed.
model::Result<std::optional<struct stat>> direct_metadata(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st) {
    if (st.error().kind() == fs::IoKind::NotFound) return std::optional<struct stat>();
    return err(plan_io_error("failed to inspect an artifact export destination", st.error()));
  }
  if (S_ISLNK(st->st_mode)) {
    return err(output_error("artifact export destination must not be a symbolic link: `" + fs::lossy_utf8(path) + "`"));
  }
  return std::optional<struct stat>(*st);
}

model::Result<struct stat> direct_regular_file(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st) return err(plan_io_error("failed to inspect an artifact format file", st.error()));
  if (!S_ISREG(st->st_mode)) return err(output_error("artifact format must be a directly addressed regular file"));
  return *st;
}

// Fails unless the path itself is a directory (lstat, so a link to one is refused). True only when
// listing finds no names.
model::Result<bool> output_directory_is_empty(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st) return err(plan_io_error("failed to inspect an artifact output directory", st.error()));
  if (!S_ISDIR(st->st_mode)) return err(output_error("artifact export output must be a directly addressed directory"));
  auto names = fs::list_dir(path);
  if (!names) return err(plan_io_error("failed to enumerate the artifact export directory", names.error()));
  return names->empty();
}

// DirectorySwap only when the directory is empty and this export created it. An empty directory
// that already existed, or any non-empty one, gets Entries.
model::Result<CommitMode> choose_commit_mode(const std::string& output_directory, OutputDirectoryOrigin origin) {
  KESTRANE_TRY_ASSIGN(bool empty, output_directory_is_empty(output_directory));
  return empty && origin == OutputDirectoryOrigin::CreatedByExport ? CommitMode::DirectorySwap : CommitMode::Entries;
}

// Reads to end of file and retries reads interrupted by EINTR. Each chunk goes to `digest`, and
// the byte count is returned. The call fails once the count passes `limit`, so it reads at most
// one chunk beyond it.
model::Result<std::uint64_t> hash_open_file(int fd, base::Sha256& digest, std::uint64_t limit) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t count = 0;
  for (;;) {
    auto n = fs::read_some(fd, buf.data(), buf.size());
    if (!n) {
      if (n.error().os_error() == EINTR) continue;
      return err(plan_io_error("failed to read a staged artifact format", n.error()));
    }
    if (*n == 0) return count;
    digest.update(std::span<const std::uint8_t>(buf.data(), *n));
    count = saturating_add(count, *n);
    if (count > limit)
      return err(Error("kestrane.export.size", "staged artifact format exceeds the export byte limit"));
  }
}

model::Result<DestinationPlan> plan_destination(const PreparedArtifact& prepared, const std::string& output_directory,
                                                ConflictPolicy policy) {
  std::string destination = fs::join(output_directory, prepared.destination_name);
  bool existed = false;
  std::optional<OutputKind> previous;
  // Looked up for every policy, so a symbolic link at the plain destination name is an error even
  // under Uniquify.
  KESTRANE_TRY_ASSIGN(auto meta, direct_metadata(destination));
  switch (policy) {
    // Any existing entry of any type conflicts.
    case ConflictPolicy::Fail:
      if (meta)
        return err(Error("kestrane.output.exists",
                         "artifact export destination already exists: `" + fs::lossy_utf8(destination) + "`"));
      break;
    case ConflictPolicy::Replace:
      if (meta) {
        // An existing directory may only be replaced by a directory artifact. An existing regular
        // file may be replaced by either kind. The kind found goes into previous_kind.
        if (S_ISDIR(meta->st_mode)) {
          if (!prepared.is_directory()) return err(output_error("file artifact replacement requires a regular file"));
          existed = true;
          previous = OutputKind::Directory;
        } else if (S_ISREG(meta->st_mode)) {
          existed = true;
          previous = OutputKind::File;
        } else {
          return err(output_error("artifact export replacement must be a regular file or directory"));
        }
      }
      break;
    // The plain name is kept when free. Otherwise suffixes 1..kMaxSuffix are tried: directories
    // get "-n" appended, files go through uniquify_file_name. A symbolic link as a candidate stops
    // the search with an error. existed stays false under this policy.
    case ConflictPolicy::Uniquify: {
      bool found = !meta;
      for (std::uint32_t n = 1; !found && n <= kMaxSuffix; ++n) {
        std::string name = prepared.is_directory() ? prepared.destination_name + "-" + std::to_string(n)
                                                   : uniquify_file_name(prepared.destination_name, n);
        std::string candidate = fs::join(output_directory, name);
        KESTRANE_TRY_ASSIGN(auto m, direct_metadata(candidate));
        if (!m) {
          destination = std::move(candidate);
          found = true;
        }
      }
      if (!found)
        return err(Error("kestrane.output.uniquify", "portable artifact format filename suffixes are exhausted"));
      break;
    }
  }
  // Taken from the final path, so under Uniquify the entry records the suffixed name, not the
  // prepared one.
  auto name = fs::file_name(destination);
  if (!name || !fs::is_valid_utf8(*name))
    return err(output_error("artifact export destination name is not valid UTF-8"));
  DestinationPlan plan;
  plan.entry.destination_name = std::string(*name);
  plan.destination = std::move(destination);
  plan.entry.format = prepared.verification.format;
  plan.entry.output_kind = prepared.is_directory() ? OutputKind::Directory : OutputKind::File;
  plan.entry.existed = existed;
  plan.entry.previous_kind = previous;
  plan.entry.verification = prepared.verification;
  plan.entry.directory_files = prepared.file_count();
  // Only directory payloads carry an entrypoint; file entries keep nullopt.
  if (const auto* d = std::get_if<DirectoryPayload>(&prepared.payload)) plan.entry.entrypoint = d->entrypoint;
  return plan;
}

model::Result<std::vector<StagedArtifact>> stage_artifacts(const std::string& root,
                                                           std::vector<PreparedArtifact> prepared,
                                                           const std::vector<DestinationPlan>& plans,
                                                           const TransactionLimits& limits) {
  // prepared[i] is staged under plans[i]'s name, so the two vectors must line up by index.
  if (plans.size() != prepared.size())
    return err(output_error("artifact transaction plan does not match its prepared artifacts"));
  const std::string staged_root = fs::join(root, "staged-output");
  KESTRANE_TRY(durable::create_directory(staged_root));
  std::vector<StagedArtifact> out;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const auto& plan = plans[i];
    const std::string target = fs::join(staged_root, plan.entry.destination_name);
    if (const auto* bytes = std::get_if<Bytes>(&prepared[i].payload)) {
      KESTRANE_TRY(durable::write_new_file(target, span_of(*bytes)));
    } else {
      const auto& dir = std::get<DirectoryPayload>(prepared[i].payload).directory;
      // Limits are checked before anything of this directory is written. Artifacts staged earlier
      // stay on disk when this one fails.
      if (dir.files().size() > limits.max_files)
        return err(Error("kestrane.export.files", "artifact directory exceeds the file count limit"));
      if (dir.total_bytes() > limits.max_bytes)
        return err(Error("kestrane.export.size", "artifact directory exceeds the aggregate byte limit"));
      KESTRANE_TRY(durable::create_directory(target));
      std::vector<std::string> paths;
      for (const auto& f : dir.files()) paths.push_back(f.first);
      auto dirs = directory_prefixes(paths);
      // Parents must exist before their children are created. For example, {"a/b", "c", "a"}
      // becomes "a", "c", "a/b".
      std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
        return depth(a) != depth(b) ? depth(a) < depth(b) : a < b;
      });
      for (const auto& d : dirs) KESTRANE_TRY(durable::create_directory(fs::join(target, d)));
      for (const auto& [path, content] : dir.files())
        KESTRANE_TRY(durable::write_new_file(fs::join(target, path), span_of(content)));
      // Subdirectories are synced deepest first, then the artifact directory, and the staging root
      // last (below). Each sync comes after everything inside that directory has been written.
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        KESTRANE_TRY(durable::sync_directory(fs::join(target, *it)));
      KESTRANE_TRY(durable::sync_directory(target));
    }
    // `prepared` is held by value, so swapping in empty Bytes frees this artifact's content before
    // the next one is staged.
    prepared[i].payload = Bytes{};  // staged: release the memory early
    out.push_back(StagedArtifact{plan.destination, target, plan.entry});
  }
  KESTRANE_TRY(durable::sync_directory(staged_root));
  return out;
}

namespace {

// The path was checked with lstat; the descriptor must still be that kind of entry.
model::Result<void> check_opened_regular(int fd) {
  auto st = fs::fstat(fd);
  if (!st) return err(plan_io_error("failed to read a staged artifact format", st.error()));
  if (!S_ISREG(st->st_mode)) return err(output_error("artifact format must be a directly addressed regular file"));
  return {};
}

model::Result<void> validate_file_entry(const std::string& path, const JournalEntry& entry,
                                        const TransactionLimits& limits) {
  // The stat size is compared with the journal's byte count first, so a wrong-sized file fails
  // without being read.
  const auto expected = entry.verification.bytes;
  KESTRANE_TRY_ASSIGN(struct stat st, direct_regular_file(path));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits.max_bytes || size != expected)
    return err(output_error("staged artifact format byte count changed before commit"));
  // O_NONBLOCK keeps the open from hanging if a FIFO replaced the file after lstat. The fstat
  // check then refuses it.
  auto fd = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return err(plan_io_error("failed to read a staged artifact format", fd.error()));
  KESTRANE_TRY(check_opened_regular(fd->get()));
  base::Sha256 digest;
  KESTRANE_TRY_ASSIGN(std::uint64_t count, hash_open_file(fd->get(), digest, limits.max_bytes));
  // Checked again after reading because the file may have changed between the stat and the read.
  if (count != expected) return err(output_error("staged artifact format byte count changed before commit"));
  if (ContentDigest(digest.finish()) != entry.verification.sha256)
    return err(Error("kestrane.artifact.digest", "staged artifact format digest changed before commit"));
  return {};
}

// Walks the tree depth-first with an explicit stack, building '/'-joined relative paths.
// Directories and regular files are each capped at max_files. Non-UTF-8 names, backslashes,
// symbolic links and other entry types are refused.
model::Result<void> validate_directory_entry(const std::string& path, const JournalEntry& entry,
                                             const TransactionLimits& limits) {
  if (entry.directory_files < 1 || entry.directory_files > limits.max_files)
    return err(Error("kestrane.export.files", "staged artifact directory file count changed before commit"));
  auto st = fs::lstat(path);
  if (!st) return err(plan_io_error("failed to inspect the staged artifact directory", st.error()));
  if (!S_ISDIR(st->st_mode)) return err(output_error("staged artifact output must be a directly addressed directory"));

  std::set<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> files;  // relative, absolute
  std::vector<std::pair<std::string, std::string>> stack{{path, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    auto names = fs::list_dir(dir);
    if (!names) return err(plan_io_error("failed to enumerate a staged artifact directory", names.error()));
    for (const auto& name : *names) {
      if (!fs::is_valid_utf8(name)) return err(output_error("staged artifact directory contains a non-UTF-8 name"));
      if (name.find('\\') != std::string::npos)
        return err(output_error("staged artifact directory contains a non-portable name"));
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      std::string abs = fs::join(dir, name);
      auto est = fs::lstat(abs);
      if (!est) return err(plan_io_error("failed to inspect a staged artifact directory entry", est.error()));
      if (S_ISDIR(est->st_mode)) {
        dirs.insert(rel);
        if (dirs.size() > limits.max_files)
          return err(Error("kestrane.export.files", "staged artifact directory exceeds the directory count limit"));
        stack.emplace_back(std::move(abs), std::move(rel));
      } else if (S_ISREG(est->st_mode)) {
        files.emplace_back(std::move(rel), std::move(abs));
        if (files.size() > limits.max_files)
          return err(Error("kestrane.export.files", "staged artifact directory exceeds the file count limit"));
      } else if (S_ISLNK(est->st_mode)) {
        return err(output_error("staged artifact directory must not contain symbolic links"));
      } else {
        return err(output_error("staged artifact directory contains an unsupported filesystem entry"));
      }
    }
  }
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(f.first);
  auto prefixes = directory_prefixes(rels);
  // Every directory must be a prefix of some file. For files {"a/b/c.md"} the prefixes are {"a",
  // "a/b"}, so an extra empty directory "x" makes the sets differ.
  if (std::set<std::string>(prefixes.begin(), prefixes.end()) != dirs)
    return err(output_error("staged artifact directory contains an empty directory"));
  if (files.size() != entry.directory_files)
    return err(Error("kestrane.export.files", "staged artifact directory file count changed before commit"));

  // Sorting fixes the hashing order, so the digest does not depend on the order list_dir returns
  // names.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return digest_order_less(a.first, b.first); });
  base::Sha256 digest;
  std::uint64_t total = 0;
  for (const auto& [rel, abs] : files) {
    // What is left of the byte budget. It is 0 once the total has passed the limit, because
    // saturating_add stops the total from wrapping.
    std::uint64_t remaining = total > limits.max_bytes ? 0 : limits.max_bytes - total;
    KESTRANE_TRY_ASSIGN(struct stat fst, direct_regular_file(abs));
    auto size = static_cast<std::uint64_t>(fst.st_size);
    if (size > remaining)
      return err(Error("kestrane.export.size", "staged artifact directory file exceeds the export byte limit"));
    // Each file adds its relative path, then a 9-byte record: a zero byte and the size in
    // little-endian order. A 3-byte file adds 00 03 00 00 00 00 00 00 00 before its content.
    digest.update(rel);
    std::uint8_t meta[9] = {0};
    for (int i = 0; i < 8; ++i) meta[1 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    digest.update(std::span<const std::uint8_t>(meta, 9));
    auto fd = fs::open(abs, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return err(plan_io_error("failed to read a staged artifact directory file", fd.error()));
    KESTRANE_TRY(check_opened_regular(fd->get()));
    // Hashing is capped at the remaining budget, and the count must match the stat size. A file
    // that grew or shrank after the stat is refused.
    KESTRANE_TRY_ASSIGN(std::uint64_t count, hash_open_file(fd->get(), digest, remaining));
    if (count != size) return err(output_error("staged artifact directory file byte count changed before commit"));
    total = saturating_add(total, size);
  }
  // The entry's verification.bytes is the sum of all file sizes, compared here after every file
  // has been hashed.
  if (total > limits.max_bytes || total != entry.verification.bytes)
    return err(Error("kestrane.export.size", "staged artifact directory byte count changed before commit"));
  if (ContentDigest(digest.finish()) != entry.verification.sha256)
    return err(Error("kestrane.artifact.digest", "staged artifact directory digest changed before commit"));
  return {};
}

}  // namespace

model::Result<void> validate_entry_path(const std::string& path, const JournalEntry& entry,
                                        const TransactionLimits& limits) {
  return entry.output_kind == OutputKind::File ? validate_file_entry(path, entry, limits)
                                               : validate_directory_entry(path, entry, limits);
}

// Stops at the first artifact that fails; later ones are not checked.
model::Result<void> validate_staged_artifacts(const std::vector<StagedArtifact>& staged,
                                              const TransactionLimits& limits) {
  for (const auto& s : staged) KESTRANE_TRY(validate_entry_path(s.staged_path, s.entry, limits));
  return {};
}

// The output directory must hold exactly the journal's names, no more and no fewer. Each named
// entry is then re-verified in place as if it were still staged.
model::Result<void> validate_complete_output_set(const std::string& output_directory,
                                                 const std::vector<JournalEntry>& entries,
                                                 const TransactionLimits& limits) {
  auto st = fs::lstat(output_directory);
  if (!st) return err(plan_io_error("failed to inspect an artifact output directory", st.error()));
  if (!S_ISDIR(st->st_mode))
    return err(output_error("committed artifact output must be a directly addressed directory"));
  auto names = fs::list_dir(output_directory);
  if (!names) return err(plan_io_error("failed to enumerate the committed artifact output", names.error()));
  std::set<std::string> found;
  for (const auto& n : *names) {
    if (!fs::is_valid_utf8(n)) return err(output_error("committed artifact output contains a non-UTF-8 name"));
    found.insert(n);
  }
  std::set<std::string> expected;
  for (const auto& e : entries) expected.insert(e.destination_name);
  if (found != expected)
    return err(output_error("committed artifact output set does not match its transaction journal"));
  for (const auto& e : entries)
    KESTRANE_TRY(validate_entry_path(fs::join(output_directory, e.destination_name), e, limits));
  return {};
}

}  // namespace kestrane::storage
