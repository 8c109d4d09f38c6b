/*
 * Recovers export transactions left under a transaction namespace, and rolls back or finalizes a
 * single transaction. recover_pending_transactions first checks every namespace entry, then
 * handles the roots in sorted name order. For each root it loads the latest journal and acts on
 * its phase: Staging and Prepared roots are removed, Mutating is first persisted as RollingBack
 * and then undone, RollingBack is undone, and Committed is verified and cleaned up.
 * rollback_transaction undoes entry by entry or by directory swap, following the journal's commit
 * mode. Both undo helpers collect problems into a failure list instead of stopping, and any
 * failure becomes a recovery_error that leaves the root in place.
 */
#include "storage/transaction/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "storage/transaction/durable.hpp"

namespace kestrane::storage {

using base::err;

namespace {

// Undetermined means the lstat error was already recorded in failures, and callers skip that entry
// instead of guessing.
enum class Observed { Exists, Absent, Undetermined };

// lstat makes a symbolic link count as existing in its own right, whatever its target.
Observed observed_exists(const std::string& path, std::vector<std::string>& failures) {
  auto st = fs::lstat(path);
  if (st) return Observed::Exists;
  if (st.error().kind() == fs::IoKind::NotFound) return Observed::Absent;
  failures.push_back(recovery_io_error(path, "failed to inspect an export recovery path", st.error()).to_string());
  return Observed::Undetermined;
}

std::string quoted(const std::string& path) { return "`" + fs::lossy_utf8(path) + "`"; }

// Whether `destination` is known to be the staged output itself: a second link to the staged file.
// Only positive evidence counts. A staged entry that is gone proves nothing (the clean-up after a finished
// rollback removes it, and a crash can stop that clean-up anywhere), and a directory moved into place
// leaves no trace in the stage; installing always moves the original to its backup first, so without a
// backup the destination is the original.
bool installed_from_stage(const std::string& root, const JournalEntry& entry, const std::string& destination) {
  // A directory output gives no link evidence, so it is never treated as installed from the stage.
  if (entry.output_kind == OutputKind::Directory) return false;
  auto staged_st = fs::lstat(fs::join(root, "staged-output/" + entry.destination_name));
  auto dest_st = fs::lstat(destination);
  // st_dev and st_ino are compared together because inode numbers only identify a file within one
  // device.
  return staged_st && dest_st && staged_st->st_dev == dest_st->st_dev && staged_st->st_ino == dest_st->st_ino;
}

// Walks the entries last to first, using backups/entry-k and discard/entry-k for entry k. With a
// backup, a still-matching destination is moved into discard and the backup is restored. With no
// backup but an original that existed, the code only reports. With no backup and no original, a
// matching new output is moved into discard. Committed outputs are always moved aside rather than
// deleted.
void rollback_entries(const std::string& o, const std::string& root, const TransactionJournal& journal,
                      const TransactionLimits& limits, std::vector<std::string>& failures) {
  // The k-- > 0 form counts from size-1 down to 0 on an unsigned index without wrapping, and an
  // empty journal runs zero times.
  for (std::size_t k = journal.entries.size(); k-- > 0;) {
    const JournalEntry& entry = journal.entries[k];
    const std::string d = fs::join(o, entry.destination_name);
    const std::string b = fs::join(root, "backups/entry-" + std::to_string(k));
    const std::string x = fs::join(root, "discard/entry-" + std::to_string(k));
    Observed bo = observed_exists(b, failures);
    if (bo == Observed::Undetermined) continue;
    Observed dobs = observed_exists(d, failures);
    if (dobs == Observed::Undetermined) continue;
    if (bo == Observed::Exists) {
      if (dobs == Observed::Exists) {
        // A destination that no longer matches the entry is left in place and reported, so later
        // changes to it are not moved away.
        if (!validate_entry_path(d, entry, limits)) {
          failures.push_back("destination " + quoted(d) + " changed after Kestrane created its backup");
          continue;
        }
        // On a rerun after this move, the destination is absent, so the code goes straight to
        // restoring the backup.
        if (auto r = ensure_parent_and_move(d, x); !r) {
          failures.push_back("failed to retain the committed output " + quoted(d) +
                             " during rollback: " + r.error().to_string());
          continue;
        }
      }
      // The backup is inspected again to learn its kind before it is put back.
      auto st = fs::lstat(b);
      if (!st) {
        failures.push_back(
            output_error("failed to inspect an export rollback backup: " + st.error().text()).to_string());
        continue;
      }
      // Anything other than a directory or a regular file, such as a symbolic link, leaves kind
      // empty.
      std::optional<OutputKind> kind;
      if (S_ISDIR(st->st_mode))
        kind = OutputKind::Directory;
      else if (S_ISREG(st->st_mode))
        kind = OutputKind::File;
      // The backup's kind must equal the previous_kind journaled before the move. For example, a
      // regular-file backup for an entry whose previous_kind is Directory is refused.
      if (kind != entry.previous_kind) {
        failures.push_back(output_error("export rollback backup kind does not match its durable journal").to_string());
        continue;
      }
      if (auto r = durable::durable_rename(b, d); !r)
        failures.push_back("failed to restore " + quoted(d) + ": " + r.error().to_string());
    } else if (entry.existed) {
      // The original existed but has no backup, so it was never moved aside; only a staged
      // replacement standing in its place is reported.
      if (dobs == Observed::Exists) {
        // A destination that matches the new output but was never installed from the stage is the
        // original itself (identical bytes): it was never moved, so there is nothing to undo.
        if (validate_entry_path(d, entry, limits) && installed_from_stage(root, entry, d))
          failures.push_back("replacement at " + quoted(d) + " remains but its original backup is missing");
      } else {
        failures.push_back("original destination " + quoted(d) + " and its backup are both missing");
      }
    } else if (dobs == Observed::Exists) {
      // A new output is retracted only when it still matches its entry; otherwise it stays in
      // place and is reported.
      if (validate_entry_path(d, entry, limits)) {
        if (auto r = ensure_parent_and_move(d, x); !r)
          failures.push_back("failed to retract committed output " + quoted(d) + ": " + r.error().to_string());
      } else {
        failures.push_back("new destination " + quoted(d) + " does not match the Kestrane journal");
      }
    }
  }
}

// Returns false when the step list must stop.
void rollback_swap(const std::string& o, const std::string& root, const TransactionJournal& journal,
                   const TransactionLimits& limits, std::vector<std::string>& failures) {
  // previous-output holds the directory that stood before the swap, and discard-output receives
  // the committed directory when it is retracted.
  const std::string p = fs::join(root, "previous-output");
  const std::string q = fs::join(root, "discard-output");
  // Returns nullopt after recording an inspection error, which makes the caller stop without
  // moving anything.
  auto present = [&](const std::string& path) -> std::optional<bool> {
    auto st = fs::lstat(path);
    if (st) return true;
    if (st.error().kind() == fs::IoKind::NotFound) return false;
    failures.push_back(recovery_io_error(path, "failed to inspect an export recovery path", st.error()).to_string());
    return std::nullopt;
  };
  auto p_here = present(p);
  if (!p_here) return;
  auto o_here = present(o);
  if (!o_here) return;
  if (!*p_here && !*o_here) {
    failures.push_back("output directory and its retained predecessor are both missing");
    return;
  }
  // Without a retained predecessor, an empty output directory needs no undo; a non-empty one is
  // reported.
  if (!*p_here) {
    auto empty = directory_is_empty(o);
    if (!empty) {
      failures.push_back(empty.error().to_string());
      return;
    }
    if (!*empty) failures.push_back("directory-swap output is present without its retained predecessor");
    return;
  }
  // If only the predecessor remains, renaming it back to o completes the rollback.
  if (!*o_here) {
    if (auto r = durable::durable_rename(p, o); !r)
      failures.push_back("failed to restore the previous output directory: " + r.error().to_string());
    return;
  }
  // With both present, the output directory must either hold exactly the journal's outputs or be
  // empty before it is retracted; any other content counts as changed.
  bool matches = validate_complete_output_set(o, journal.entries, limits).has_value();
  auto empty = directory_is_empty(o);
  if (!empty) {
    failures.push_back(empty.error().to_string());
    return;
  }
  if (!matches && !*empty) {
    failures.push_back("output directory changed after Kestrane retained the previous directory");
    return;
  }
  // discard-output must be absent before o is renamed onto it; an existing one, or an lstat error
  // other than not-found, stops the rollback.
  auto q_st = fs::lstat(q);
  if (q_st) {
    failures.push_back("both committed and retained directory-swap outputs are present");
    return;
  }
  if (q_st.error().kind() != fs::IoKind::NotFound) {
    failures.push_back(recovery_io_error(q, "failed to inspect an export recovery path", q_st.error()).to_string());
    return;
  }
  // o is retracted first so that its name is free for renaming the predecessor back.
  if (auto r = durable::durable_rename(o, q); !r) {
    failures.push_back("failed to retract the committed output directory: " + r.error().to_string());
    return;
  }
  if (auto r = durable::durable_rename(p, o); !r)
    failures.push_back("failed to restore the previous output directory: " + r.error().to_string());
}

// A crash while the first snapshot was being written leaves only torn journal files: the transaction
// never recorded a phase, so it changed nothing and its root can go.
bool holds_only_journal_files(const std::string& root) {
  // Fails on an unreadable listing, any name that is not a journal file, or any entry that is not
  // a regular file, and each of these keeps the root.
  auto names = fs::list_dir(root);
  if (!names) return false;
  for (const auto& name : *names) {
    if (!journal_file_sequence(name)) return false;
    auto st = fs::lstat(fs::join(root, name));
    if (!st || !S_ISREG(st->st_mode)) return false;
  }
  return true;
}

}  // namespace

// Wraps an I/O error as kExportOutput and records the path, converted with lossy_utf8, as a
// detail.
Error recovery_io_error(const std::string& path, std::string_view context, const fs::IoError& io) {
  return io_failure(kExportOutput, context, io).with_detail("path", fs::lossy_utf8(path));
}

// recoveryPaths lists whichever of the four holding areas exist, falling back to the root itself.
// The error is retryable only when rollback_complete is true, and partialCommit is set when
// neither the commit nor the rollback is complete.
Error recovery_error(const std::string& root, std::optional<JournalPhase> phase, bool commit_complete,
                     bool rollback_complete, std::vector<std::string> failures) {
  std::vector<std::string> paths;
  for (const char* name : {"backups", "discard", "previous-output", "discard-output"}) {
    std::string p = fs::join(root, name);
    if (fs::lstat(p)) paths.push_back(fs::lossy_utf8(p));
  }
  if (paths.empty()) paths.push_back(fs::lossy_utf8(root));
  return with_retryable(
      Error(kExportOutput, rollback_complete ? "export outputs were recovered but transaction cleanup remains pending"
                                             : "an incomplete export transaction requires recovery")
          .with_detail("transactionPath", fs::lossy_utf8(root))
          .with_detail("phase", phase ? std::string(journal_phase_display(*phase)) : std::string("unknown"))
          .with_detail("commitComplete", commit_complete)
          .with_detail("rollbackComplete", rollback_complete)
          .with_detail("partialCommit", !commit_complete && !rollback_complete)
          .with_detail("recoveryPending", true)
          .with_detail("recoveryPaths", std::move(paths))
          .with_detail("recoveryFailures", std::move(failures)),
      rollback_complete);
}

// lstat makes a symbolic link fail the directory check instead of being followed; every listed
// name counts as content.
model::Result<bool> directory_is_empty(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st) return err(recovery_io_error(path, "failed to inspect an export transaction directory", st.error()));
  if (!S_ISDIR(st->st_mode))
    return err(output_error("export recovery requires a directly addressed directory")
                   .with_detail("path", fs::lossy_utf8(path)));
  auto names = fs::list_dir(path);
  if (!names) return err(recovery_io_error(path, "failed to enumerate an export transaction directory", names.error()));
  return names->empty();
}

// Creates the parent of `to` when it is missing and refuses a `to` that already exists, so nothing
// is ever renamed over an existing path.
model::Result<void> ensure_parent_and_move(const std::string& from, const std::string& to) {
  const std::string t = fs::parent_dir(to);
  // Only a not-found result leads to creating the parent; any other lstat error stops the move.
  if (auto st = fs::lstat(t); !st) {
    if (st.error().kind() != fs::IoKind::NotFound)
      return err(recovery_io_error(t, "failed to inspect an export recovery path", st.error()));
    KESTRANE_TRY(durable::create_directory(t));
  }
  if (auto st = fs::lstat(to); st) {
    return err(output_error("export rollback retention path is already occupied"));
  } else if (st.error().kind() != fs::IoKind::NotFound) {
    return err(recovery_io_error(to, "failed to inspect an export recovery path", st.error()));
  }
  return durable::durable_rename(from, to);
}

// Failures from the undo step report rollback_complete as false. Once the undo has succeeded,
// failures in syncing or cleanup report it as true, which makes the error retryable.
model::Result<void> rollback_transaction(const std::string& o, const std::string& root,
                                         const TransactionJournal& journal, const TransactionLimits& limits) {
  std::vector<std::string> failures;
  if (journal.mode == CommitMode::Entries)
    rollback_entries(o, root, journal, limits, failures);
  else
    rollback_swap(o, root, journal, limits, failures);
  if (!failures.empty()) return err(recovery_error(root, JournalPhase::RollingBack, false, false, std::move(failures)));
  // The output directory is synced before the root holding the journal is removed, so the restored
  // names are durable first.
  if (auto r = durable::sync_directory(o); !r)
    return err(recovery_error(root, JournalPhase::RollingBack, false, true, {r.error().to_string()}));
  if (auto r = durable::cleanup_transaction_root(root); !r)
    return err(recovery_error(root, JournalPhase::RollingBack, false, true, {r.error().to_string()}));
  return {};
}

// DirectorySwap requires o to hold exactly the journal's outputs. Entries mode checks each entry's
// path only, stops at the first mismatch and ignores other names in o.
model::Result<void> finalize_committed(const std::string& o, const std::string& root, const TransactionJournal& journal,
                                       const TransactionLimits& limits) {
  model::Result<void> check;
  if (journal.mode == CommitMode::DirectorySwap) {
    check = validate_complete_output_set(o, journal.entries, limits);
  } else {
    for (const auto& e : journal.entries) {
      check = validate_entry_path(fs::join(o, e.destination_name), e, limits);
      if (!check) break;
    }
  }
  if (!check)
    return err(recovery_error(root, JournalPhase::Committed, true, false,
                              {"committed output set no longer matches its durable journal"}));
  if (auto r = durable::cleanup_transaction_root(root); !r)
    return err(recovery_error(root, JournalPhase::Committed, true, true, {r.error().to_string()}));
  return {};
}

model::Result<void> recover_pending_transactions(const TransactionNamespace& ns, const TransactionLimits& limits) {
  auto names = fs::list_dir(ns.path());
  if (!names) return err(journal_io_error("failed to enumerate the Kestrane transaction namespace", names.error()));
  std::vector<std::string> roots;
  for (const auto& name : *names) {
    // The namespace's lock entry is the only name that is not a transaction root.
    if (name == "lock") continue;
    const std::string path = fs::join(ns.path(), name);
    auto st = fs::lstat(path);
    if (!st) return err(journal_io_error("failed to inspect an export transaction entry", st.error()));
    // Any entry that is not a txn- directory stops recovery before any root has been touched.
    if (fs::lossy_utf8(name).rfind("txn-", 0) != 0 || !S_ISDIR(st->st_mode))
      return err(output_error("Kestrane transaction namespace contains an unrecognized entry")
                     .with_detail("path", fs::lossy_utf8(path)));
    // Only roots this user made are trusted: another user's could stage moves into the output directory.
    if (st->st_uid != ::geteuid())
      return err(output_error("Kestrane transaction namespace contains an entry not owned by the current user")
                     .with_detail("path", fs::lossy_utf8(path)));
    roots.push_back(name);
  }
  // Sorting by name gives roots a fixed processing order.
  std::sort(roots.begin(), roots.end());
  const std::string& o = ns.output_directory();
  for (const auto& name : roots) {
    const std::string r = fs::join(ns.path(), name);
    auto loaded = load_latest_journal(r, name, ns.identity());
    if (!loaded) return err(recovery_error(r, std::nullopt, false, false, {loaded.error().to_string()}));
    // A root with no valid journal is removed only when it is empty or holds only journal files;
    // anything else stops recovery.
    if (!*loaded) {
      auto empty = directory_is_empty(r);
      if (!empty) return err(recovery_error(r, std::nullopt, false, false, {empty.error().to_string()}));
      if (!*empty && !holds_only_journal_files(r))
        return err(
            recovery_error(r, std::nullopt, false, false, {"transaction directory has no valid durable journal"}));
      KESTRANE_TRY(durable::cleanup_transaction_root(r));
      continue;
    }
    TransactionJournal journal = std::move(*loaded).value();
    switch (journal.phase) {
      // These phases are cleaned up without reading or changing the output directory.
      case JournalPhase::Staging:
      case JournalPhase::Prepared:
        if (auto c = durable::cleanup_transaction_root(r); !c)
          return err(recovery_error(r, journal.phase, false, true, {c.error().to_string()}));
        break;
      case JournalPhase::Mutating: {
        // RollingBack is persisted before the undo starts, so a crash during rollback resumes as
        // RollingBack next time.
        JournalStore store = JournalStore::resume(r, std::move(journal));
        if (auto p = store.persist(JournalPhase::RollingBack); !p)
          return err(recovery_error(r, JournalPhase::Mutating, false, false, {p.error().to_string()}));
        // KESTRANE_TRY stops at the first root that cannot be recovered, leaving the later roots
        // for another run.
        KESTRANE_TRY(rollback_transaction(o, r, store.journal(), limits));
        break;
      }
      case JournalPhase::RollingBack: KESTRANE_TRY(rollback_transaction(o, r, journal, limits)); break;
      case JournalPhase::Committed: KESTRANE_TRY(finalize_committed(o, r, journal, limits)); break;
    }
  }
  return {};
}

}  // namespace kestrane::storage
