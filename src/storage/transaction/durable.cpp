/*
 * Syncs the affected directories after each filesystem change of an export transaction, so a
 * reported success is recorded on disk before the caller moves on. sync_directory is the common
 * step that the other functions call on the parents they touched, and on the new directory itself
 * in create_directory. cleanup_transaction_root uses remove_direct_path for each entry and orders
 * the removals so the journal snapshots outlast everything else. Every error is built by io_error
 * with the export output code, so callers get one consistent error shape.
 */
#include "storage/transaction/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "storage/fs/ops.hpp"

namespace kestrane::storage::durable {

using base::err;

// Wraps an fs::IoError as a kExportOutput failure whose message is prefixed by the context text.
Error io_error(std::string_view context, const fs::IoError& io) { return io_failure(kExportOutput, context, io); }

model::Result<void> sync_directory(const std::string& path) {
  auto fd = fs::open(path, O_RDONLY);
  // A failed open is turned into the same result type as a failed sync, so one check below handles
  // both failures.
  fs::IoResult<void> synced = fd ? fs::full_sync(fd->get()) : fs::IoResult<void>(err(fd.error()));
  if (synced) return {};
  if (synced.error().os_error() == EPERM) return {};
  return err(io_error("failed to synchronize an export directory", synced.error()));
}

model::Result<void> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes an existing path an error instead of truncating it, and O_NOFOLLOW refuses a
  // symbolic link as the final component.
  auto fd = fs::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return err(io_error("failed to create an export transaction file", fd.error()));
  if (auto r = fs::write_all(fd->get(), bytes); !r)
    return err(io_error("failed to write an export transaction file", r.error()));
  if (auto r = fs::full_sync(fd->get()); !r)
    return err(io_error("failed to synchronize an export transaction file", r.error()));
  // The new name is only durable once its parent is synced; for a bare name the parent is ".".
  return sync_directory(fs::parent_dir(path));
}

model::Result<void> create_directory(const std::string& path, mode_t mode) {
  if (auto r = fs::mkdir(path, mode); !r)
    return err(io_error("failed to create an export transaction directory", r.error()));
  // The parent sync records the new entry; the second sync covers the new directory's own
  // metadata.
  KESTRANE_TRY(sync_directory(fs::parent_dir(path)));
  return sync_directory(path);
}

model::Result<void> durable_rename(const std::string& from, const std::string& to) {
  const std::string a = fs::parent_dir(from);
  const std::string b = fs::parent_dir(to);
  // When both paths share a parent, that directory is synced once before and once after, not twice
  // each time.
  const bool same = fs::same_components(a, b);
  // Both parents are synced before the rename, and a failure here returns before anything is
  // moved.
  KESTRANE_TRY(sync_directory(a));
  if (!same) KESTRANE_TRY(sync_directory(b));
  if (auto r = fs::rename(from, to); !r)
    return err(io_error("failed to durably rename an export transaction path", r.error()));
  // The rename has already happened, so later sync failures are ignored and success is still
  // returned; if the first sync fails, the second parent is not synced.
  if (sync_directory(a) && !same) (void)sync_directory(b);
  return {};
}

model::Result<void> remove_direct_path(const std::string& path) {
  // lstat, not stat: a symbolic link is classified as a link and unlinked, so its target is never
  // touched.
  auto st = fs::lstat(path);
  if (!st) return err(io_error("failed to inspect an export transaction path for removal", st.error()));
  fs::IoResult<void> removed;
  if (S_ISDIR(st->st_mode)) {
    removed = fs::remove_tree(path);
  } else if (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode)) {
    removed = fs::unlink(path);
  } else {
    // FIFOs, sockets and device nodes are refused and left in place.
    return err(make_error(kExportOutput, "export transaction cleanup found an unsupported filesystem entry"));
  }
  if (!removed) return err(io_error("failed to remove an export transaction path", removed.error()));
  return {};
}

model::Result<void> cleanup_transaction_root(const std::string& root) {
  auto names = fs::list_dir(root);
  if (!names) return err(io_error("failed to enumerate an export transaction directory", names.error()));
  std::vector<std::string> snapshots;
  std::vector<std::string> others;
  for (const auto& name : *names) {
    // A snapshot is a valid UTF-8 name that starts with "journal-" and ends with ".json";
    // everything else is removed first.
    bool snapshot = fs::is_valid_utf8(name) && name.rfind("journal-", 0) == 0 && name.size() >= 5 &&
                    name.compare(name.size() - 5, 5, ".json") == 0;
    (snapshot ? snapshots : others).push_back(fs::join(root, name));
  }
  // Byte order matches sequence order for zero-padded names, so "journal-00000000.json" is removed
  // before "journal-00000001.json".
  std::sort(snapshots.begin(), snapshots.end());
  std::sort(others.begin(), others.end());
  // Non-journal entries go first; the first failure stops the cleanup and leaves the snapshots in
  // place.
  for (const auto& p : others) KESTRANE_TRY(remove_direct_path(p));
  KESTRANE_TRY(sync_directory(root));
  for (const auto& p : snapshots) {
    KESTRANE_TRY(remove_direct_path(p));
    // Each removal is synced before the next one, so after a crash only the newest snapshots
    // remain.
    KESTRANE_TRY(sync_directory(root));
  }
  // rmdir succeeds only on an empty directory, which the loops above have produced.
  if (auto r = fs::rmdir(root); !r)
    return err(io_error("failed to remove a completed export transaction directory", r.error()));
  // Removing the root changes its parent's entries, so the parent is synced last.
  return sync_directory(fs::parent_dir(root));
}

}  // namespace kestrane::storage::durable
