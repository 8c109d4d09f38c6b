/*
 * Stages and commits one export's outputs into an output directory under a durable journal, so
 * that a crash at any step leaves a root that recovery can roll back, finalise or discard. stage()
 * checks limits, takes the namespace lock, recovers older roots and plans each destination, then
 * writes phase Staging, the staged copies, and phase Prepared. commit() re-checks the destinations
 * and writes Mutating, then installs and syncs the output directory before writing Committed. It
 * then builds the results and finalises the root. Each phase is persisted before the step it
 * covers, so the newest durable snapshot tells recovery what may already have changed.
 */
#include "storage/transaction/transaction.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "storage/transaction/durable.hpp"
#include "storage/transaction/recovery.hpp"

namespace kestrane::storage {

using base::err;

namespace {

// Used only for failures before any output is touched, when the root holds just the journal and
// staged copies, so removing it is the whole cleanup. If the removal also fails, the original
// failure is nested under a retryable error flagged recoveryPending, with the removal error as its
// own source.
Error clean_stage_failure(const std::string& root, Error failure) {
  auto cleaned = durable::cleanup_transaction_root(root);
  if (cleaned) return failure;
  return with_retryable(output_error("artifact export staging failed and durable cleanup remains pending")
                            .with_detail("transactionPath", fs::lossy_utf8(root))
                            .with_detail("recoveryPending", true)
                            .with_source(std::move(failure).with_source(std::move(cleaned).error())),
                        true);
}

// Runs before the namespace is acquired, so an oversized payload is refused without touching disk.
// Each prepared artifact is checked on its own, not summed, and its directory count is held to the
// same max_files limit as its file count; for example, a limit of one file refuses a directory
// output whose entry path a/b/c.md needs more than one directory.
model::Result<void> check_limits(const std::vector<PreparedArtifact>& prepared, const TransactionLimits& limits) {
  for (const auto& p : prepared) {
    if (p.file_count() > limits.max_files)
      return err(Error("kestrane.export.files", "artifact payload exceeds the file count limit"));
    if (p.directory_count() > limits.max_files)
      return err(Error("kestrane.export.files", "artifact payload exceeds the directory count limit"));
    if (p.verification.bytes > limits.max_bytes)
      return err(Error("kestrane.export.size", "artifact payload exceeds the export byte limit"));
  }
  return {};
}

// The conversion can fail, so build_results propagates its error instead of assuming every joined
// string is representable.
model::Result<model::PortablePath> portable_path(const std::string& path) {
  return model::PortablePath::from_path_buf(std::filesystem::path(path));
}

}  // namespace

model::Result<ArtifactTransaction> ArtifactTransaction::stage(const std::string& o, OutputDirectoryOrigin origin,
                                                              ConflictPolicy policy,
                                                              std::vector<PreparedArtifact> prepared,
                                                              const TransactionLimits& limits) {
  // Recovery runs under the lock and before planning, so the plans see the output directory as the
  // earlier interrupted transactions should have left it.
  KESTRANE_TRY(check_limits(prepared, limits));
  KESTRANE_TRY_ASSIGN(auto ns, TransactionNamespace::acquire(o));
  KESTRANE_TRY(recover_pending_transactions(ns, limits));
  std::vector<DestinationPlan> plans;
  for (const auto& p : prepared) {
    KESTRANE_TRY_ASSIGN(auto plan, plan_destination(p, o, policy));
    plans.push_back(std::move(plan));
  }
  // The tests show CreatedByExport yielding DirectorySwap and Existing yielding Entries.
  KESTRANE_TRY_ASSIGN(const CommitMode mode, choose_commit_mode(o, origin));
  // From here a root exists on disk, so every later failure in stage() must go through
  // clean_stage_failure.
  KESTRANE_TRY_ASSIGN(std::string root, ns.create_transaction_root());

  std::vector<JournalEntry> entries;
  for (const auto& p : plans) entries.push_back(p.entry);
  // Journal creation also refuses an output count it cannot record; the tests see this for zero
  // and for nine outputs, and the root is removed again.
  auto store = JournalStore::create(root, ns.identity(), mode, std::move(entries));
  if (!store) return err(clean_stage_failure(root, std::move(store).error()));
  // Staging is persisted before any staged copy is written, so a crash mid-staging leaves a root
  // that recovery recognises and can discard.
  if (auto r = store->persist(JournalPhase::Staging); !r) return err(clean_stage_failure(root, std::move(r).error()));
  auto staged = stage_artifacts(root, std::move(prepared), plans, limits);
  if (!staged) return err(clean_stage_failure(root, std::move(staged).error()));
  if (auto r = validate_staged_artifacts(*staged, limits); !r)
    return err(clean_stage_failure(root, std::move(r).error()));
  // Prepared is written last, after validation; a transaction dropped in this phase without commit
  // leaves its root for the next recovery to discard, as LockAndAbandonedStaging shows.
  if (auto r = store->persist(JournalPhase::Prepared); !r) return err(clean_stage_failure(root, std::move(r).error()));
  return ArtifactTransaction(std::move(ns), o, std::move(root), std::move(store).value(), std::move(staged).value(),
                             limits, policy);
}

// Re-checks, just before the first change, everything that planning assumed, since the directory
// may have been edited between stage() and commit(). Staged copies are revalidated first, then
// each destination. A Replace of an existing entry needs it still present with its recorded kind,
// and every other destination must still be absent. Mutating is written only after all checks
// pass, so a failure here leaves Prepared as the newest phase and commit() merely deletes the
// root.
model::Result<void> ArtifactTransaction::verify_before_changes() {
  for (const auto& s : staged_) KESTRANE_TRY(validate_entry_path(s.staged_path, s.entry, limits_));
  for (const auto& s : staged_) {
    KESTRANE_TRY_ASSIGN(auto meta, direct_metadata(s.destination));
    if (policy_ == ConflictPolicy::Replace && s.entry.existed) {
      if (!meta) return err(output_error("artifact export destination disappeared before commit"));
      std::optional<OutputKind> kind;
      if (S_ISDIR(meta->st_mode))
        kind = OutputKind::Directory;
      else if (S_ISREG(meta->st_mode))
        kind = OutputKind::File;
      else
        return err(output_error("artifact export replacement changed to an unsupported file type"));
      // A file turned into a directory, or the reverse, is refused instead of being moved aside as
      // a backup of the wrong kind.
      if (kind != s.entry.previous_kind)
        return err(output_error("artifact export destination kind changed before commit"));
    } else if (meta) {
      return err(Error("kestrane.output.exists",
                       "artifact export destination already exists: `" + fs::lossy_utf8(s.destination) + "`"));
    }
  }
  // A directory swap moves the whole output directory aside, which only preserves nothing of value
  // while the directory is still empty.
  if (mode() == CommitMode::DirectorySwap) {
    KESTRANE_TRY_ASSIGN(bool empty, output_directory_is_empty(output_directory_));
    if (!empty) return err(output_error("artifact export directory changed before its directory-swap commit"));
  }
  return store_.persist(JournalPhase::Mutating);
}

// In Entries mode, existing destinations are first moved to backups/entry-<i>, where i is the
// index in staged_ and so in the journal, which lets rollback pair each backup with its entry.
// Only then are outputs put in place: directories by rename, files by hard link. In DirectorySwap
// mode the output directory itself becomes previous-output and staged-output is renamed into its
// place, giving the output a new inode. Any failure here returns to commit(), which rolls back.
model::Result<void> ArtifactTransaction::install() {
  if (mode() == CommitMode::Entries) {
    bool any_existed = false;
    for (const auto& s : staged_) any_existed = any_existed || s.entry.existed;
    if (any_existed) {
      KESTRANE_TRY(durable::create_directory(fs::join(root_, "backups")));
      for (std::size_t i = 0; i < staged_.size(); ++i) {
        if (!staged_[i].entry.existed) continue;
        KESTRANE_TRY(
            durable::durable_rename(staged_[i].destination, fs::join(root_, "backups/entry-" + std::to_string(i))));
      }
    }
    for (const auto& s : staged_) {
      if (s.entry.output_kind == OutputKind::Directory) {
        KESTRANE_TRY(durable::durable_rename(s.staged_path, s.destination));
        continue;
      }
      // A second link: the destination appears complete or not at all, and never replaces anything.
      const std::string from_dir = fs::parent_dir(s.staged_path);
      const std::string to_dir = fs::parent_dir(s.destination);
      // Both parent directories are synced before linking, so the staged name is durable before a
      // second name refers to it. The result of the sync after the link is ignored because
      // commit() syncs the output directory again before writing Committed.
      KESTRANE_TRY(durable::sync_directory(from_dir));
      if (!fs::same_components(from_dir, to_dir)) KESTRANE_TRY(durable::sync_directory(to_dir));
      if (auto r = fs::link(s.staged_path, s.destination); !r)
        return err(durable::io_error("failed to commit a verified file artifact format", r.error()));
      (void)durable::sync_directory(to_dir);
    }
    // Final check through the installed names; a mismatch fails install() and commit() rolls back.
    for (const auto& s : staged_) KESTRANE_TRY(validate_entry_path(s.destination, s.entry, limits_));
    return {};
  }
  const std::string previous = fs::join(root_, "previous-output");
  KESTRANE_TRY(durable::durable_rename(output_directory_, previous));
  // Re-checked after the move, because an entry created between verify_before_changes and the
  // rename would otherwise be swapped out of view; on failure previous-output stays in the root
  // for rollback to restore.
  KESTRANE_TRY_ASSIGN(bool empty, output_directory_is_empty(previous));
  if (!empty) return err(output_error("artifact export directory changed during its directory-swap commit"));
  KESTRANE_TRY(durable::durable_rename(fs::join(root_, "staged-output"), output_directory_));
  return validate_complete_output_set(output_directory_, store_.journal().entries, limits_);
}

// Persists RollingBack before touching anything, so a crash mid-rollback is resumed by recovery
// instead of being taken for an interrupted commit. If that snapshot cannot be written, nothing is
// undone: the newest phase stays Mutating, the error reports partialCommit and recoveryPending,
// and the next transaction's recovery performs the rollback. A failed rollback returns
// rollback_transaction's own error with the install failure nested as its source.
Error ArtifactTransaction::handle_mutating_failure(Error failure) {
  if (auto p = store_.persist(JournalPhase::RollingBack); !p) {
    return output_error("artifact export rollback could not establish a durable recovery phase")
        .with_detail("transactionPath", fs::lossy_utf8(root_))
        .with_detail("commitComplete", false)
        .with_detail("rollbackComplete", false)
        .with_detail("partialCommit", true)
        .with_detail("recoveryPending", true)
        .with_source(std::move(failure).with_source(std::move(p).error()));
  }
  auto rolled = rollback_transaction(output_directory_, root_, store_.journal(), limits_);
  if (rolled) {
    return output_error("artifact export commit failed and every destination was restored")
        .with_detail("rollbackAttempted", true)
        .with_detail("rollbackComplete", true)
        .with_detail("partialCommit", false)
        .with_detail("recoveryPending", false)
        .with_source(std::move(failure));
  }
  return std::move(rolled).error().with_source(std::move(failure));
}

// Consumes the transaction; its namespace member, and with it the lock, lives until the moved-from
// object is destroyed after return.
model::Result<std::vector<ExportedArtifact>> ArtifactTransaction::commit() && {
  // Nothing has been changed yet, so removing the root is the only cleanup, which is why
  // rollbackComplete is reported as true even when that removal fails.
  if (auto r = verify_before_changes(); !r) {
    auto cleaned = durable::cleanup_transaction_root(root_);
    if (cleaned) return err(std::move(r).error());
    return err(
        with_retryable(output_error("artifact export failed before commit and transaction cleanup remains pending")
                           .with_detail("transactionPath", fs::lossy_utf8(root_))
                           .with_detail("commitComplete", false)
                           .with_detail("rollbackComplete", true)
                           .with_detail("cleanupComplete", false)
                           .with_detail("recoveryPending", true)
                           .with_source(std::move(r).error().with_source(std::move(cleaned).error())),
                       true));
  }
  if (auto r = install(); !r) return err(handle_mutating_failure(std::move(r).error()));

  // The output directory is synced before Committed is written, so Committed never precedes
  // durable installed names. If either step fails, the newest durable phase is still Mutating and
  // recovery will roll the installed outputs back, which is why the commit status is reported as
  // indeterminate.
  model::Result<void> durable_commit = durable::sync_directory(output_directory_);
  if (durable_commit) durable_commit = store_.persist(JournalPhase::Committed);
  if (!durable_commit) {
    return err(with_retryable(
        output_error("artifact export installed every destination but durable commit recovery remains pending")
            .with_detail("transactionPath", fs::lossy_utf8(root_))
            .with_detail("commitComplete", false)
            .with_detail("outputsInstalled", true)
            .with_detail("commitStatus", std::string("indeterminate"))
            .with_detail("rollbackComplete", false)
            .with_detail("partialCommit", false)
            .with_detail("recoveryPending", true)
            .with_source(std::move(durable_commit).error()),
        true));
  }
  // After Committed, nothing is undone any more: a failure here keeps the outputs, reports
  // commitComplete and leaves only root cleanup pending.
  auto results = build_results(output_directory_, staged_);
  if (!results) {
    return err(with_retryable(output_error("artifact export committed every destination and cleanup remains pending")
                                  .with_detail("transactionPath", fs::lossy_utf8(root_))
                                  .with_detail("commitComplete", true)
                                  .with_detail("rollbackComplete", false)
                                  .with_detail("partialCommit", false)
                                  .with_detail("recoveryPending", true)
                                  .with_source(std::move(results).error()),
                              true));
  }
  // Its errors pass through unchanged, and the results are returned only once the root has been
  // finalised.
  KESTRANE_TRY(finalize_committed(output_directory_, root_, store_.journal(), limits_));
  return results;
}

// Builds one record per staged artifact, in staging order, from the journal entries rather than
// from disk. Paths are joined onto the output directory string as given, not onto a canonical
// form, so a relative "." stays relative. A directory output with an entrypoint points inside the
// directory; every other output uses its own path as its entrypoint.
model::Result<std::vector<ExportedArtifact>> build_results(const std::string& o,
                                                           const std::vector<StagedArtifact>& staged) {
  std::vector<ExportedArtifact> out;
  for (const auto& s : staged) {
    ExportedArtifact a;
    const std::string path = fs::join(o, s.entry.destination_name);
    KESTRANE_TRY_ASSIGN(a.path, portable_path(path));
    // A file output is its own entry file.
    if (s.entry.output_kind == OutputKind::Directory && s.entry.entrypoint) {
      KESTRANE_TRY_ASSIGN(a.entrypoint, portable_path(fs::join(path, *s.entry.entrypoint)));
    } else {
      a.entrypoint = a.path;
    }
    a.format = s.entry.format;
    a.bytes = s.entry.verification.bytes;
    a.sha256 = s.entry.verification.sha256;
    a.verification = s.entry.verification;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace kestrane::storage
