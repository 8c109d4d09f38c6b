/*
 * Tests the planning, staging and checking functions from plan.hpp against real temporary
 * directories. Outputs are built with the file_output and dir_output helpers and planned with
 * plan_destination. For the staging tests, the prepared outputs and their plans go to
 * stage_artifacts in the same order, so index i of the staged list is output i. The StagedTest
 * fixture plans every output with ConflictPolicy::Fail into dir/out, so each test first creates
 * that directory. One test installs a FaultSystem to record the mkdir and fsync calls that staging
 * makes.
 */
#include "storage/transaction/plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/test_support.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::storage {
namespace {

namespace stdfs = std::filesystem;
using kestrane::testing::FaultSystem;
using kestrane::testing::TempDir;
using kestrane::testing::write_file;
using namespace storage::testing;
using Op = FaultSystem::Op;

TEST(PlanDestination, Uniquify) {
  struct Case {
    std::vector<std::string> present;
    PreparedArtifact output;
    const char* want;
  };
  Case cases[] = {
      {{"report.pdf"}, file_output("report.pdf", "x"), "report-1.pdf"},
      {{"report.pdf", "report-1.pdf"}, file_output("report.pdf", "x"), "report-2.pdf"},
      {{".hidden"}, file_output(".hidden", "x"), ".hidden-1"},
      {{"archive.tar.gz"}, file_output("archive.tar.gz", "x"), "archive.tar-1.gz"},
      {{"notes.md"}, dir_output("notes.md", {{"index.md", "x"}}), "notes.md-1"},
      {{}, file_output("fresh.pdf", "x"), "fresh.pdf"},
  };
  for (auto& c : cases) {
    TempDir dir;
    // The present names are written as empty files, since only their names take part in planning.
    for (const auto& p : c.present) write_file(dir / p, "");
    auto plan = plan_destination(c.output, dir.path().string(), ConflictPolicy::Uniquify);
    ASSERT_TRUE(plan) << c.want << ": " << plan.error().to_string();
    EXPECT_EQ(plan->entry.destination_name, c.want);
    EXPECT_EQ(plan->destination, (dir / c.want).string());
    // Uniquify always lands on a name that was absent, so existed stays false in every case.
    EXPECT_FALSE(plan->entry.existed);
  }
  // A symbolic link at the next candidate name, even a dangling one, stops uniquify with an error
  // instead of being skipped as a taken name.
  TempDir dir;
  write_file(dir / "report.pdf", "");
  stdfs::create_symlink(dir / "missing", dir / "report-1.pdf");
  auto stopped = plan_destination(file_output("report.pdf", "x"), dir.path().string(), ConflictPolicy::Uniquify);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "artifact export destination must not be a symbolic link: `" + (dir / "report-1.pdf").string() + "`");
}

// Replace refuses a file output over a directory but accepts a directory output over a regular
// file. It records previous_kind so rollback can check the backup's kind against it.
TEST(PlanDestination, ReplaceAndFail) {
  TempDir dir;
  stdfs::create_directory(dir / "adir");
  write_file(dir / "afile", "");
  const std::string o = dir.path().string();
  auto file_over_dir = plan_destination(file_output("adir", "x"), o, ConflictPolicy::Replace);
  ASSERT_FALSE(file_over_dir);
  EXPECT_EQ(file_over_dir.error().message, "file artifact replacement requires a regular file");
  auto dir_over_file = plan_destination(dir_output("afile", {{"index.md", "x"}}), o, ConflictPolicy::Replace);
  ASSERT_TRUE(dir_over_file);
  EXPECT_TRUE(dir_over_file->entry.existed);
  EXPECT_EQ(dir_over_file->entry.previous_kind, OutputKind::File);
  EXPECT_EQ(dir_over_file->entry.output_kind, OutputKind::Directory);
  EXPECT_EQ(dir_over_file->entry.entrypoint, "index.md");
  auto missing = plan_destination(file_output("new", "x"), o, ConflictPolicy::Replace);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->entry.existed);
  // previous_kind is an empty optional when nothing stood at the destination.
  EXPECT_FALSE(missing->entry.previous_kind);
  // Under Fail, any existing name is refused with code kestrane.output.exists.
  auto exists = plan_destination(file_output("afile", "x"), o, ConflictPolicy::Fail);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().code, "kestrane.output.exists");
  EXPECT_EQ(exists.error().message, "artifact export destination already exists: `" + (dir / "afile").string() + "`");
}

// A directory holding only a dotfile counts as not empty. A symbolic link to an empty directory is
// refused rather than followed.
TEST(OutputDirectoryIsEmpty, Cases) {
  TempDir dir;
  stdfs::create_directory(dir / "empty");
  stdfs::create_directory(dir / "hidden");
  write_file(dir / "hidden" / ".x", "");
  stdfs::create_directory_symlink(dir / "empty", dir / "link");
  EXPECT_EQ(output_directory_is_empty((dir / "empty").string()).value(), true);
  EXPECT_EQ(output_directory_is_empty((dir / "hidden").string()).value(), false);
  auto link = output_directory_is_empty((dir / "link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "artifact export output must be a directly addressed directory");
}

// Only an empty directory the export made is swapped whole; a directory that stood before, empty or
// not, receives the outputs as entries.
TEST(ChooseCommitMode, FollowsWhoMadeTheDirectory) {
  TempDir dir;
  stdfs::create_directory(dir / "empty");
  stdfs::create_directory(dir / "hidden");
  write_file(dir / "hidden" / ".x", "");
  using Origin = OutputDirectoryOrigin;
  // Of the four combinations of origin and emptiness, only CreatedByExport with an empty directory
  // yields DirectorySwap.
  const struct {
    const char* name;
    Origin origin;
    CommitMode mode;
  } cases[] = {
      {"empty", Origin::CreatedByExport, CommitMode::DirectorySwap},
      {"empty", Origin::Existing, CommitMode::Entries},
      {"hidden", Origin::CreatedByExport, CommitMode::Entries},
      {"hidden", Origin::Existing, CommitMode::Entries},
  };
  for (const auto& c : cases) {
    auto mode = choose_commit_mode((dir / c.name).string(), c.origin);
    ASSERT_TRUE(mode) << c.name;
    EXPECT_EQ(*mode, c.mode) << c.name << " " << static_cast<int>(c.origin);
  }
  // The link is refused under both origins, so the origin never bypasses the
  // directly-addressed-directory check.
  stdfs::create_directory_symlink(dir / "empty", dir / "link");
  for (Origin origin : {Origin::Existing, Origin::CreatedByExport}) {
    auto link = choose_commit_mode((dir / "link").string(), origin);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "artifact export output must be a directly addressed directory");
  }
}

// Holds one TempDir, default limits and the staged list that each test inspects after calling
// stage.
class StagedTest : public ::testing::Test {
 protected:
  TempDir dir;
  TransactionLimits limits;
  std::vector<StagedArtifact> staged;

  // value() aborts the test if any output collides in dir/out. Staging under dir places the copies
  // in dir/staged-output, and the result must validate straight after staging.
  void stage(std::vector<PreparedArtifact> outputs) {
    std::vector<DestinationPlan> plans;
    for (const auto& p : outputs)
      plans.push_back(plan_destination(p, (dir / "out").string(), ConflictPolicy::Fail).value());
    auto r = stage_artifacts(dir.path().string(), std::move(outputs), plans, limits);
    ASSERT_TRUE(r) << r.error().to_string();
    staged = std::move(r).value();
    ASSERT_TRUE(validate_staged_artifacts(staged, limits));
  }
};

// Directories must be created parents first and synced deepest first, with staged-output synced
// last. Only the last four fsync calls are compared, so earlier fsync calls are not constrained.
TEST_F(StagedTest, DirectoryIsCreatedParentsFirstAndSyncedDeepestFirst) {
  stdfs::create_directory(dir / "out");
  FaultSystem faults;
  {
    // ScopedSystem routes filesystem calls through faults only inside this block; the recorded
    // calls are read after the block ends.
    fs::ScopedSystem installed(faults);
    stage({dir_output("notes", {{"index.md", "# x"}, {"assets/img/a.png", "png"}})});
  }
  const std::string t = (dir / "staged-output" / "notes").string();
  EXPECT_EQ(faults.calls(Op::Mkdir),
            (std::vector<std::string>{(dir / "staged-output").string(), t, t + "/assets", t + "/assets/img"}));
  auto syncs = faults.calls(Op::Fsync);
  ASSERT_GE(syncs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(syncs.end() - 4, syncs.end()),
            (std::vector<std::string>{t + "/assets/img", t + "/assets", t, (dir / "staged-output").string()}));
}

// Each case alters the staged copies after staging and expects validate_staged_artifacts to report
// that exact change with a specific code and message.
TEST_F(StagedTest, DetectsChangedStagedOutputs) {
  struct Case {
    const char* name;
    void (*change)(const std::string& file, const std::string& directory);
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"file extended", [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << "!"; },
       "kestrane.export.output", "staged artifact format byte count changed before commit"},
      {"file byte changed", [](const std::string& f, const std::string&) { write_file(f, "PAGX"); },
       "kestrane.artifact.digest", "staged artifact format digest changed before commit"},
      {"extra empty directory", [](const std::string&, const std::string& d) { stdfs::create_directory(d + "/empty"); },
       "kestrane.export.output", "staged artifact directory contains an empty directory"},
      {"extra file", [](const std::string&, const std::string& d) { write_file(d + "/more.md", ""); },
       "kestrane.export.files", "staged artifact directory file count changed before commit"},
      {"directory byte changed",
       [](const std::string&, const std::string& d) { write_file(d + "/assets/a.png", "pnG"); },
       "kestrane.artifact.digest", "staged artifact directory digest changed before commit"},
      {"symbolic link", [](const std::string& f, const std::string& d) { stdfs::create_symlink(f, d + "/assets/l"); },
       "kestrane.export.output", "staged artifact directory must not contain symbolic links"},
  };
  for (const auto& c : cases) {
    // A fresh TempDir per case keeps one case's changes from reaching the next.
    TempDir local;
    stdfs::create_directory(local / "out");
    std::vector<PreparedArtifact> outputs;
    outputs.push_back(file_output("page.pdf", "PAGE"));
    outputs.push_back(dir_output("notes", {{"index.md", "# x"}, {"assets/a.png", "png"}}));
    std::vector<DestinationPlan> plans;
    for (const auto& p : outputs)
      plans.push_back(plan_destination(p, (local / "out").string(), ConflictPolicy::Fail).value());
    auto s = stage_artifacts(local.path().string(), std::move(outputs), plans, limits);
    ASSERT_TRUE(s);
    // Index 0 is the file page.pdf and index 1 the directory notes, matching the order they were
    // pushed into outputs.
    c.change((*s)[0].staged_path, (*s)[1].staged_path);
    auto r = validate_staged_artifacts(*s, limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// staged-output holds exactly page.pdf. An extra hidden file fails the check, and so does removing
// page.pdf, so the match must be exact in both directions.
TEST_F(StagedTest, CompleteOutputSetMustMatchExactly) {
  stdfs::create_directory(dir / "out");
  stage({file_output("page.pdf", "PAGE")});
  const std::string s = (dir / "staged-output").string();
  std::vector<JournalEntry> entries{staged[0].entry};
  EXPECT_TRUE(validate_complete_output_set(s, entries, limits));
  write_file(dir / "staged-output" / ".extra", "");
  auto more = validate_complete_output_set(s, entries, limits);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "committed artifact output set does not match its transaction journal");
  stdfs::remove(dir / "staged-output" / ".extra");
  stdfs::remove(dir / "staged-output" / "page.pdf");
  EXPECT_FALSE(validate_complete_output_set(s, entries, limits));
}

TEST_F(StagedTest, LimitsBoundTheChecks) {
  stdfs::create_directory(dir / "out");
  stage({file_output("page.pdf", "PAGE"), dir_output("notes", {{"index.md", "# x"}, {"a/b.md", "y"}})});
  // max_files is 1 and max_bytes is 3. "PAGE" is 4 bytes, over 3, so the file check fails on its
  // byte count. The directory holds two files, over 1, so it fails with kestrane.export.files.
  TransactionLimits small{1, 3};
  auto file = validate_entry_path(staged[0].staged_path, staged[0].entry, small);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "staged artifact format byte count changed before commit");
  auto directory = validate_entry_path(staged[1].staged_path, staged[1].entry, small);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, "kestrane.export.files");
}

}  // namespace
}  // namespace kestrane::storage
