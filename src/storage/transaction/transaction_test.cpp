/*
 * Exercises staging, commit, rollback and crash recovery of artifact transactions against a real
 * temporary output directory. The fixture drives ArtifactTransaction directly and triggers
 * recovery by staging a throwaway probe. Crashes are simulated with a FaultSystem installed
 * through fs::ScopedSystem; it fails a named operation on matching paths with a given errno and
 * logs the calls. A failed commit thus leaves its root on disk as a dead process would. Snapshots
 * are numbered in persist order (Staging 0, Prepared 1, Mutating 2, then RollingBack or Committed
 * 3), which is why journal-00000003.json is the usual fault target.
 */
#include "storage/transaction/transaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "storage/test_support.hpp"
#include "storage/transaction/recovery.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::storage {
namespace {

namespace stdfs = std::filesystem;
using kestrane::testing::FaultSystem;
using kestrane::testing::read_file;
using kestrane::testing::TempDir;
using kestrane::testing::write_file;
using namespace storage::testing;
using Op = FaultSystem::Op;
using Tree = std::map<std::string, std::string>;

// Each test gets a fresh temporary directory with an existing out directory; origin defaults to
// Existing, so stage() picks Entries mode unless a test sets CreatedByExport.
class TransactionTest : public ::testing::Test {
 public:
  TempDir tmp;
  std::string out = (tmp / "out").string();
  OutputDirectoryOrigin origin = OutputDirectoryOrigin::Existing;
  TransactionLimits limits;

  void SetUp() override { stdfs::create_directory(out); }

  std::string ns() const {
    // The namespace sits beside the output directory and is named from the identity of out's
    // canonical path, so every spelling of out maps to the same namespace.
    return (tmp / (".kestrane-transactions-" + namespace_identity(stdfs::canonical(out).string()))).string();
  }
  // Full paths of the transaction roots, skipping the namespace's lock entry.
  std::vector<std::string> roots() const {
    std::vector<std::string> r;
    for (const auto& n : dir_names(ns()))
      if (n != "lock") r.push_back(ns() + "/" + n);
    return r;
  }
  model::Result<ArtifactTransaction> stage(ConflictPolicy policy, std::vector<PreparedArtifact> outputs) {
    return ArtifactTransaction::stage(out, origin, policy, std::move(outputs), limits);
  }
  model::Result<std::vector<ExportedArtifact>> run(ConflictPolicy policy, std::vector<PreparedArtifact> outputs) {
    KESTRANE_TRY_ASSIGN(auto t, stage(policy, std::move(outputs)));
    return std::move(t).commit();
  }
  // Recovery runs at the start of every stage; an empty uniquified probe is planned and dropped.
  model::Result<void> recover() {
    // The probe is dropped uncommitted, so it leaves its own root in phase Prepared; tests that
    // count roots afterwards remove it or allow for it.
    auto t = stage(ConflictPolicy::Uniquify, {file_output("probe", "")});
    if (!t) return base::err(std::move(t).error());
    return {};
  }
};

// With CreatedByExport the whole directory is swapped, so out's inode changes. The results follow
// staging order: the file's entrypoint is itself and the directory's is notes/index.md.
TEST_F(TransactionTest, ADirectoryThisExportCreatedIsSwappedWhole) {
  origin = OutputDirectoryOrigin::CreatedByExport;
  auto t = stage(ConflictPolicy::Fail, {file_output("page.pdf", "PDF", ArtifactFormat::Pdf),
                                        dir_output("notes", {{"index.md", "# n"}, {"assets/a.png", "png"}})});
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->mode(), CommitMode::DirectorySwap);
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  auto results = std::move(*t).commit();
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_EQ(tree(out), (Tree{{"notes", "dir"},
                             {"notes/assets", "dir"},
                             {"notes/assets/a.png", "png"},
                             {"notes/index.md", "# n"},
                             {"page.pdf", "PDF"}}));
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(roots().empty());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].path.str(), out + "/page.pdf");
  EXPECT_EQ((*results)[0].format, ArtifactFormat::Pdf);
  EXPECT_EQ((*results)[0].bytes, 3u);
  EXPECT_EQ((*results)[0].entrypoint.str(), out + "/page.pdf");
  EXPECT_EQ((*results)[1].entrypoint.str(), out + "/notes/index.md");
  EXPECT_EQ((*results)[1].sha256, (*results)[1].verification.sha256);
}

// An existing directory, empty or not, is someone's (a shell may stand in it): it stays the same directory
// with its mode and group, named by any path, "." included.
TEST_F(TransactionTest, AnExistingEmptyDirectoryReceivesTheEntriesAndStaysItself) {
  // Root may pick group 1; any other user keeps its own effective group so that the chown stays
  // permitted.
  const gid_t other_group = ::geteuid() == 0 ? 1 : ::getegid();  // root may give it a group of its own
  ASSERT_EQ(::chown(out.c_str(), static_cast<uid_t>(-1), other_group), 0);
  // Setgid plus 0775; the mode, group and inode are compared after each commit to prove the
  // directory was never replaced.
  ASSERT_EQ(::chmod(out.c_str(), 02775), 0);
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  const std::string absolute = out;
  // Restores the previous working directory on scope exit, including when an ASSERT returns from
  // the test early.
  struct WorkingDirectory {
    stdfs::path previous = stdfs::current_path();
    explicit WorkingDirectory(const stdfs::path& to) { stdfs::current_path(to); }
    ~WorkingDirectory() { stdfs::current_path(previous); }
  };
  // Runs once with the absolute path and once with "." from inside out; both must commit in
  // Entries mode and leave the same directory in place.
  for (const std::string& given : {absolute, std::string(".")}) {
    model::Result<std::vector<ExportedArtifact>> results = std::vector<ExportedArtifact>{};
    {
      WorkingDirectory inside(absolute);
      auto t = ArtifactTransaction::stage(
          given, origin, ConflictPolicy::Fail,
          {file_output("page.zip", "PK", ArtifactFormat::Zip), dir_output("page-markdown", {{"index.md", "# n"}})},
          limits);
      ASSERT_TRUE(t) << given << ": " << t.error().to_string();
      EXPECT_EQ(t->mode(), CommitMode::Entries) << given;
      results = std::move(*t).commit();
    }
    ASSERT_TRUE(results) << given << ": " << results.error().to_string();
    EXPECT_EQ((*results)[0].path.str(), fs::join(given, "page.zip"));
    EXPECT_EQ(tree(out), (Tree{{"page-markdown", "dir"}, {"page-markdown/index.md", "# n"}, {"page.zip", "PK"}}));
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << given;
    EXPECT_EQ(after.st_mode & 07777, 02775u) << given;
    EXPECT_EQ(after.st_gid, other_group) << given;
    EXPECT_TRUE(roots().empty()) << given;
    // Cleared so that the second pass's Fail policy does not find the first pass's outputs.
    stdfs::remove_all(out + "/page.zip");
    stdfs::remove_all(out + "/page-markdown");
  }
}

// Replace with one existing file and one existing directory; unrelated.txt survives because
// Entries mode touches only the planned names.
TEST_F(TransactionTest, EntriesModeKeepsUnrelatedFilesAndReplaces) {
  write_file(out + "/unrelated.txt", "mine");
  write_file(out + "/page.html", "old");
  stdfs::create_directories(out + "/notes/old");
  FaultSystem faults;
  {
    fs::ScopedSystem installed(faults);
    auto results =
        run(ConflictPolicy::Replace, {file_output("page.html", "new"), dir_output("notes", {{"index.md", "n"}})});
    ASSERT_TRUE(results) << results.error().to_string();
  }
  EXPECT_EQ(tree(out),
            (Tree{{"notes", "dir"}, {"notes/index.md", "n"}, {"page.html", "new"}, {"unrelated.txt", "mine"}}));
  EXPECT_TRUE(roots().empty());
  // The first logged rename is the backup of entry 0 (page.html), showing that existing
  // destinations are moved aside before anything is installed.
  auto renames = faults.calls(Op::Rename);
  ASSERT_FALSE(renames.empty());
  EXPECT_NE(renames[0].find("/backups/entry-0"), std::string::npos) << renames[0];
}

// Destinations change between stage() and commit(). First a name planned as new is created by
// someone else; then a file planned for replacement becomes a directory. Both are refused before
// any change, the foreign content stays, and the root is removed.
TEST_F(TransactionTest, CommitRechecksDestinations) {
  write_file(out + "/keep", "");
  write_file(out + "/page.html", "old");
  {
    auto t = stage(ConflictPolicy::Fail, {file_output("late.html", "x")});
    ASSERT_TRUE(t);
    write_file(out + "/late.html", "theirs");
    auto r = std::move(*t).commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.output.exists");
    EXPECT_EQ(r.error().message, "artifact export destination already exists: `" + out + "/late.html`");
  }
  EXPECT_EQ(read_file(out + "/late.html"), "theirs");
  EXPECT_TRUE(roots().empty());
  {
    auto t = stage(ConflictPolicy::Replace, {dir_output("page.html", {{"index.md", "x"}})});
    ASSERT_TRUE(t);
    stdfs::remove(out + "/page.html");
    stdfs::create_directory(out + "/page.html");
    auto r = std::move(*t).commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "artifact export destination kind changed before commit");
  }
  EXPECT_TRUE(roots().empty());
}

TEST_F(TransactionTest, StageRefusals) {
  struct Case {
    const char* name;
    std::vector<PreparedArtifact> outputs;
    TransactionLimits limits;
    const char* code;
    const char* message;
  };
  // Nine one-byte outputs, each within the default limits, so only the journal's output count can
  // refuse them.
  std::vector<PreparedArtifact> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(file_output("f" + std::to_string(i), "x"));
  // Worked limits: "xyz" is 3 bytes against a byte limit of 2. The last two cases pass
  // check_limits and are refused when the journal is created.
  const Case cases[] = {
      {"no file allowed",
       {file_output("a", "x")},
       {0, 100},
       "kestrane.export.files",
       "artifact payload exceeds the file count limit"},
      {"too many directories",
       {dir_output("d", {{"a/b/c.md", "x"}}, "a/b/c.md")},
       {1, 100},
       "kestrane.export.files",
       "artifact payload exceeds the directory count limit"},
      {"too many bytes",
       {file_output("a", "xyz")},
       {1, 2},
       "kestrane.export.size",
       "artifact payload exceeds the export byte limit"},
      {"no outputs", {}, {}, "kestrane.export.output", "export transaction journal has an invalid format count"},
      {"nine outputs", nine, {}, "kestrane.export.output", "export transaction journal has an invalid format count"},
  };
  for (const auto& c : cases) {
    auto t = ArtifactTransaction::stage(out, origin, ConflictPolicy::Fail, c.outputs, c.limits);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().code, c.code) << c.name;
    EXPECT_EQ(t.error().message, c.message) << c.name;
    // The namespace may not exist yet when the refusal came before it was acquired, as the limit
    // checks do.
    if (stdfs::exists(ns())) {
      EXPECT_TRUE(roots().empty()) << c.name;
    }
  }
  // A symlink to out is refused instead of being resolved to the directory it names.
  stdfs::create_directory_symlink(out, tmp / "alias");
  auto link = ArtifactTransaction::stage((tmp / "alias").string(), origin, ConflictPolicy::Fail,
                                         {file_output("a", "x")}, limits);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "artifact export output must be a directly addressed directory");
}

// While the first transaction holds the namespace lock, a second stage is refused as retryable.
// Once the first is dropped its Prepared root remains, and the next stage's recovery discards it
// before committing.
TEST_F(TransactionTest, LockAndAbandonedStaging) {
  {
    auto first = stage(ConflictPolicy::Fail, {file_output("a.html", "1")});
    ASSERT_TRUE(first);
    auto second = stage(ConflictPolicy::Fail, {file_output("b.html", "2")});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another Kestrane export transaction owns this output directory");
    EXPECT_TRUE(second.error().retryable);
  }  // dropped without commit: its root stays in phase "prepared"
  ASSERT_EQ(roots().size(), 1u);
  auto results = run(ConflictPolicy::Fail, {file_output("b.html", "2")});
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_EQ(tree(out), (Tree{{"b.html", "2"}}));
  EXPECT_TRUE(roots().empty());
}

// The link of new.html fails after page.html was backed up and installed, so rollback must undo a
// partial install; the error reports the full restore and nests the install failure as its source.
TEST_F(TransactionTest, FailureWhileInstallingRollsBack) {
  write_file(out + "/page.html", "old");
  write_file(out + "/keep", "k");
  const Tree before = tree(out);
  FaultSystem faults;
  faults.fail(Op::Link, "/out/new.html", ENOSPC);
  {
    fs::ScopedSystem installed(faults);
    auto r = run(ConflictPolicy::Replace, {file_output("page.html", "new"), file_output("new.html", "n")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "artifact export commit failed and every destination was restored");
    EXPECT_EQ(detail_bool(r.error(), "rollbackComplete"), true);
    EXPECT_EQ(detail_bool(r.error(), "recoveryPending"), false);
    ASSERT_NE(r.error().source, nullptr);
    EXPECT_EQ(r.error().source->message,
              "failed to commit a verified file artifact format: No space left on device (os error 28)");
  }
  EXPECT_EQ(tree(out), before);
  EXPECT_TRUE(roots().empty());
}

// Install fails and the RollingBack snapshot cannot be opened, so nothing is undone and the error
// is not retryable. The next recovery finds Mutating as the newest phase and performs the rollback
// itself.
TEST_F(TransactionTest, UnjournalledRollbackIsFinishedByTheNextTransaction) {
  write_file(out + "/page.html", "old");
  const Tree before = tree(out);
  FaultSystem faults;
  faults.fail(Op::Link, "/out/page.html", EIO);
  faults.fail(Op::Open, "journal-00000003.json", EROFS);  // the rolling-back snapshot
  {
    fs::ScopedSystem installed(faults);
    auto r = run(ConflictPolicy::Replace, {file_output("page.html", "new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "artifact export rollback could not establish a durable recovery phase");
    EXPECT_EQ(detail_bool(r.error(), "partialCommit"), true);
    EXPECT_FALSE(r.error().retryable);
  }
  EXPECT_FALSE(stdfs::exists(out + "/page.html"));  // moved to the backup, never restored
  ASSERT_EQ(roots().size(), 1u);
  ASSERT_TRUE(recover());
  EXPECT_EQ(tree(out), before);
}

// Every output is installed but the Committed snapshot fails, so the error is retryable and
// indeterminate. Recovery then treats the newest phase, Mutating, as an unfinished commit and
// restores the old content.
TEST_F(TransactionTest, InstalledButUnjournalledCommitIsRolledBackLater) {
  write_file(out + "/page.html", "old");
  const Tree before = tree(out);
  FaultSystem faults;
  faults.fail(Op::Open, "journal-00000003.json", ENOSPC);  // the committed snapshot
  {
    fs::ScopedSystem installed(faults);
    auto r = run(ConflictPolicy::Replace, {file_output("page.html", "new")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "artifact export installed every destination but durable commit recovery remains pending");
    EXPECT_EQ(detail_text(r.error(), "commitStatus"), "indeterminate");
    EXPECT_TRUE(r.error().retryable);
  }
  EXPECT_EQ(read_file(out + "/page.html"), "new");
  ASSERT_TRUE(recover());  // newest snapshot "mutating": rolled back
  EXPECT_EQ(tree(out), before);
  EXPECT_TRUE(roots().size() == 1u);  // only the probe's own staged root
}

// Leaves a committed-but-not-cleaned root behind (its removal fails once).
void leave_committed_root(TransactionTest& t, FaultSystem& faults) {
  // Rmdir fails on paths containing /txn-, so after the Committed snapshot the root cannot be
  // removed and the error carries phase Committed.
  faults.fail(Op::Rmdir, "/txn-", EBUSY);
  // The faults stay installed only for this call; later calls in the test see the real filesystem.
  fs::ScopedSystem installed(faults);
  auto r = t.run(ConflictPolicy::Replace, {file_output("page.html", "new")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "export outputs were recovered but transaction cleanup remains pending");
  EXPECT_EQ(detail_text(r.error(), "phase"), "Committed");
}

// In the first round, recovery finalises the untouched committed root and removes it. In the
// second, page.html is edited after commit, so recovery refuses to finalise and keeps the root,
// listing its backups directory. The failed recovery stops before creating a probe root, so
// roots()[0] is the kept root.
TEST_F(TransactionTest, CommittedRootIsFinalisedOrRefusedWhenEdited) {
  FaultSystem faults;
  leave_committed_root(*this, faults);
  ASSERT_EQ(roots().size(), 1u);
  const std::string root = roots()[0];
  ASSERT_TRUE(recover());
  EXPECT_FALSE(stdfs::exists(root));
  for (const auto& r : roots()) stdfs::remove_all(r);  // the probe's own root

  // This run replaces the page the first round installed, so its root holds a backups directory
  // for the error to list.
  FaultSystem again;
  leave_committed_root(*this, again);
  write_file(out + "/page.html", "edited");
  auto r = recover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "an incomplete export transaction requires recovery");
  EXPECT_EQ(detail_bool(r.error(), "commitComplete"), true);
  EXPECT_EQ(detail_bool(r.error(), "partialCommit"), false);
  const auto* failures = r.error().detail("recoveryFailures");
  ASSERT_NE(failures, nullptr);
  EXPECT_EQ((*failures->as_array())[0],
            base::json::Value("committed output set no longer matches its durable journal"));
  const auto* paths = r.error().detail("recoveryPaths");
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(*paths->as_array(), base::json::Array{base::json::Value(roots()[0] + "/backups")});
}

class RecoveryTest : public TransactionTest {
 public:
  // A root left in phase "mutating" after the commit moved the old page to its backup and installed
  // the new one (the sync of the output directory failed, then the process died).
  std::string interrupted_replace() {
    write_file(out + "/page.html", "old");
    write_file(out + "/keep", "k");
    // Failing only the Committed snapshot leaves the root's newest phase Mutating, with "old" in
    // backups/entry-0 and "new" installed.
    FaultSystem faults;
    faults.fail(Op::Open, "journal-00000003.json", ENOSPC);  // the committed snapshot
    fs::ScopedSystem installed(faults);
    auto t = stage(ConflictPolicy::Replace, {file_output("page.html", "new")});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_TRUE(t);
    auto r = std::move(*t).commit();
    EXPECT_FALSE(r);
    // at() throws when no root was left, turning a broken setup into a test error instead of an
    // empty path.
    return roots().at(0);
  }
};

// The namespace accepts only the lock and txn-<suffix> roots owned by the current user. A
// foreign-owned root, a plain file and a bare txn directory each make recovery refuse instead of
// deleting them.
TEST_F(RecoveryTest, NamespaceEntries) {
  ASSERT_TRUE(recover());  // creates the namespace; only "lock" and the probe root
  for (const auto& r : roots()) stdfs::remove_all(r);
  ASSERT_TRUE(recover());
  for (const auto& r : roots()) stdfs::remove_all(r);
  // Changing a directory's owner needs root privileges, so this case runs only as root.
  if (::geteuid() == 0) {
    // A root made by another user is never acted upon.
    stdfs::create_directory(ns() + "/txn-foreign");
    ASSERT_EQ(::chown((ns() + "/txn-foreign").c_str(), 4242, 4242), 0);
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Kestrane transaction namespace contains an entry not owned by the current user");
    stdfs::remove_all(ns() + "/txn-foreign");
  }
  for (const char* bad : {"notes", "txn"}) {
    if (std::string(bad) == "notes")
      write_file(ns() + "/notes", "");
    else
      stdfs::create_directory(ns() + "/txn");
    auto r = recover();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Kestrane transaction namespace contains an unrecognized entry");
    EXPECT_EQ(detail_text(r.error(), "path"), ns() + "/" + bad);
    stdfs::remove_all(ns() + "/" + bad);
  }
}

// Three roots: one holds only an empty, torn first snapshot, one also holds staged-output, and one
// is empty. Recovery removes the first. It cannot tell what the second changed, so it fails there
// with phase unknown and partialCommit true. The third, which comes after the failing root, is
// left untouched.
TEST_F(RecoveryTest, RootsWithoutJournal) {
  ASSERT_TRUE(recover());
  for (const auto& r : roots()) stdfs::remove_all(r);
  stdfs::create_directory(ns() + "/txn-aaaaaa");
  write_file(ns() + "/txn-aaaaaa/journal-00000000.json", "");  // torn first snapshot: nothing was changed
  stdfs::create_directories(ns() + "/txn-bbbbbb/staged-output");
  write_file(ns() + "/txn-bbbbbb/journal-00000000.json", "");
  stdfs::create_directory(ns() + "/txn-cccccc");
  auto r = recover();
  ASSERT_FALSE(r);
  EXPECT_FALSE(stdfs::exists(ns() + "/txn-aaaaaa"));  // only torn snapshots: removed
  EXPECT_TRUE(stdfs::exists(ns() + "/txn-cccccc"));   // after the failing one: untouched
  EXPECT_EQ(r.error().message, "an incomplete export transaction requires recovery");
  EXPECT_EQ(detail_text(r.error(), "phase"), "unknown");
  EXPECT_EQ(detail_bool(r.error(), "partialCommit"), true);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ((*r.error().detail("recoveryFailures")->as_array())[0],
            base::json::Value("transaction directory has no valid durable journal"));
  // None of backups, discard, previous-output, discard-output: the root itself is listed.
  EXPECT_EQ(*r.error().detail("recoveryPaths")->as_array(), base::json::Array{base::json::Value(ns() + "/txn-bbbbbb")});
}

// The interrupted root's newest snapshot is Mutating at sequence 2. Recovery must restore the
// backup and remove the root, and it must write snapshot 3 (RollingBack) before its first rename.
TEST_F(RecoveryTest, MutatingRootIsJournalledThenRolledBack) {
  const std::string root = interrupted_replace();
  auto latest = load_latest_journal(root, stdfs::path(root).filename().string(),
                                    namespace_identity(stdfs::canonical(out).string()));
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->phase, JournalPhase::Mutating);
  EXPECT_EQ((*latest)->sequence, 2u);
  EXPECT_EQ(read_file(root + "/backups/entry-0"), "old");
  FaultSystem faults;
  {
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(recover());
  }
  EXPECT_EQ(tree(out), (Tree{{"keep", "k"}, {"page.html", "old"}}));
  EXPECT_FALSE(stdfs::exists(root));
  // The rolling-back snapshot is written before anything is moved.
  auto first_open = std::find_if(faults.log.begin(), faults.log.end(), [](const std::string& l) {
    return l.find("journal-00000003.json") != std::string::npos;
  });
  auto first_rename = std::find_if(faults.log.begin(), faults.log.end(),
                                   [](const std::string& l) { return l.rfind("rename ", 0) == 0; });
  ASSERT_NE(first_open, faults.log.end());
  EXPECT_LT(first_open, first_rename);
}

// Disturbs an interrupted root, then expects recovery to have written RollingBack and to fail once
// with a message containing failure_part. The failure must not be retryable, and the root is kept
// for a later attempt.
void expect_kept_root(RecoveryTest& t, void (*disturb)(const std::string& out, const std::string& root),
                      const char* failure_part) {
  const std::string root = t.interrupted_replace();
  disturb(t.out, root);
  auto r = t.recover();
  ASSERT_FALSE(r);
  EXPECT_EQ(detail_text(r.error(), "phase"), "RollingBack");
  EXPECT_FALSE(r.error().retryable);
  auto failures = r.error().detail("recoveryFailures")->as_array();
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_NE(failures->at(0).as_string()->view().find(failure_part), std::string::npos) << *failures->at(0).as_string();
  EXPECT_TRUE(stdfs::exists(root));
}

// The installed page no longer holds what the commit put there, so rollback will not move it
// aside.
TEST_F(RecoveryTest, EditedDestinationKeepsTheRoot) {
  expect_kept_root(
      *this, [](const std::string& o, const std::string&) { write_file(o + "/page.html", "edited"); },
      "changed after Kestrane created its backup");
}

// The test occupies discard/entry-0, which the expected message treats as the path where rollback
// would retain the installed page; rollback refuses instead of overwriting it.
TEST_F(RecoveryTest, OccupiedRetentionPathKeepsTheRoot) {
  expect_kept_root(
      *this,
      [](const std::string& o, const std::string& root) {
        // Rewritten with the committed content, so that only the occupied retention path can cause
        // the failure.
        stdfs::remove(o + "/page.html");
        write_file(o + "/page.html", "new");
        stdfs::create_directory(root + "/discard");
        write_file(root + "/discard/entry-0", "");
      },
      "export rollback retention path is already occupied");
}

// The rename of staged-output fails after out was moved to previous-output, and RollingBack cannot
// be journalled, so out stays absent until recovery moves previous-output back. A second run then
// recreates out and adds discard-output, leaving recovery two outputs it refuses to choose
// between.
TEST_F(RecoveryTest, InterruptedDirectorySwapRestoresThePreviousDirectory) {
  origin = OutputDirectoryOrigin::CreatedByExport;
  FaultSystem faults;
  faults.fail(Op::Rename, "/staged-output", EIO);          // the swap stops half-way
  faults.fail(Op::Open, "journal-00000003.json", ENOSPC);  // and cannot journal its rollback
  {
    fs::ScopedSystem installed(faults);
    auto r = run(ConflictPolicy::Fail, {file_output("page.html", "new")});
    ASSERT_FALSE(r);
  }
  EXPECT_FALSE(stdfs::exists(out));  // the output directory sits in the root as previous-output
  ASSERT_TRUE(recover());
  EXPECT_TRUE(stdfs::is_directory(out));

  // Both retained and discarded outputs present: refused.
  for (const auto& r : roots()) stdfs::remove_all(r);
  FaultSystem again;
  again.fail(Op::Rename, "/staged-output", EIO);
  again.fail(Op::Open, "journal-00000003.json", ENOSPC);
  {
    fs::ScopedSystem installed(again);
    ASSERT_FALSE(run(ConflictPolicy::Fail, {file_output("page.html", "new")}));
  }
  stdfs::create_directory(out);
  const std::string root = roots().at(0);
  stdfs::create_directory(root + "/discard-output");
  auto r = recover();
  ASSERT_FALSE(r);
  EXPECT_EQ((*r.error().detail("recoveryFailures")->as_array())[0],
            base::json::Value("both committed and retained directory-swap outputs are present"));
  EXPECT_EQ(
      (*r.error().detail("recoveryPaths")->as_array()),
      (base::json::Array{base::json::Value(root + "/previous-output"), base::json::Value(root + "/discard-output")}));
}

}  // namespace
}  // namespace kestrane::storage
