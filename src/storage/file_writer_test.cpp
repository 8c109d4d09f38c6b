/*
 * Exercises FileArtifactWriter from creation through commit in a real temporary directory,
 * checking error codes, messages and what the directory holds afterwards. The stage helper runs
 * create, write_all and finish, so most tests start from a StagedFileArtifact. FaultSystem is
 * installed for the scope of an fs::ScopedSystem and makes chosen system calls fail on paths that
 * contain a given fragment. That lets the tests reach sync, open, rename and read failures either
 * at finish or at commit. Tamper cases alter the staging file between finish and commit to show
 * that each commit check fires.
 */
#include "storage/file_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/test_support.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::storage {
namespace {

namespace stdfs = std::filesystem;
using kestrane::testing::FaultSystem;
using kestrane::testing::read_file;
using kestrane::testing::TempDir;
using kestrane::testing::write_file;
using testing::bytes_of;
using testing::dir_names;
using Op = FaultSystem::Op;

// Collapses create, write_all and finish into one call. A write failure becomes an internal panic
// error, since callers here only need a staged artifact or a reason it is missing.
model::Result<StagedFileArtifact> stage(const std::string& dest, ConflictPolicy policy, std::string_view content) {
  KESTRANE_TRY_ASSIGN(auto writer, FileArtifactWriter::create(dest, policy));
  if (!writer.write_all(bytes_of(content))) return base::err(Error("kestrane.internal.panic", "write failed"));
  return std::move(writer).finish();
}

TEST(UniquifyName, SplitsAtTheLastDot) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The split is at the last dot unless that dot opens the name. "archive.tar.gz" becomes
  // "archive.tar" + "-2" + ".gz", and ".profile" gets the suffix at its end. "..x" splits at index
  // 1 into "." and ".x", giving ".-2.x".
  for (auto c :
       {Case{"page.html", "page-2.html"}, Case{"archive.tar.gz", "archive.tar-2.gz"}, Case{".profile", ".profile-2"},
        Case{"README", "README-2"}, Case{"name.", "name-2."}, Case{"..x", ".-2.x"}}) {
    EXPECT_EQ(uniquify_file_name(c.name, 2), c.want) << c.name;
    // n = 0 returns the name unchanged, so the destination itself is the first uniquify candidate.
    EXPECT_EQ(uniquify_file_name(c.name, 0), c.name);
  }
}

TEST(FileArtifactWriter, RefusesBadDestinations) {
  TempDir dir;
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  stdfs::create_directory(dir / "sub");
  write_file(dir / "file", "x");
  stdfs::create_symlink(dir / "file", dir / "symlink");
  struct Case {
    std::string dest;
    ConflictPolicy policy;
    const char* code;
    const char* message;
  };
  const std::string d = dir.path().string();
  // The empty path, "/", "." and a path ending in ".." all fail as having no file name, because
  // none has a usable last component.
  const Case cases[] = {
      {"/", ConflictPolicy::Replace, "kestrane.output.path", "output path must contain a file name"},
      {".", ConflictPolicy::Replace, "kestrane.output.path", "output path must contain a file name"},
      {d + "/sub/..", ConflictPolicy::Replace, "kestrane.output.path", "output path must contain a file name"},
      {"", ConflictPolicy::Replace, "kestrane.output.path", "output path must contain a file name"},
      {d + "/link/page.html", ConflictPolicy::Fail, "kestrane.output.directory",
       "output parent must be a directly addressed directory"},
      {d + "/missing/page.html", ConflictPolicy::Fail, "kestrane.output.directory",
       "output directory is unavailable: No such file or directory (os error 2)"},
      {d + "/sub", ConflictPolicy::Replace, "kestrane.output.path", "replacement output must be a regular file"},
      {d + "/symlink", ConflictPolicy::Replace, "kestrane.output.path",
       "replacement output must not be a symbolic link"},
      {d + "/file", ConflictPolicy::Fail, "kestrane.output.exists", "output already exists"},
  };
  for (const auto& c : cases) {
    auto w = FileArtifactWriter::create(c.dest, c.policy);
    ASSERT_FALSE(w) << c.dest;
    EXPECT_EQ(w.error().code, c.code) << c.dest;
    EXPECT_EQ(w.error().message, c.message) << c.dest;
  }
  // Every refusal happens before a staging file exists, so the directory still holds only the
  // fixtures.
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"file", "link", "real", "sub", "symlink"}));
  // The symbolic-link refusal belongs to Replace only; under Uniquify the same path passes create.
  EXPECT_TRUE(FileArtifactWriter::create(d + "/symlink", ConflictPolicy::Uniquify).has_value());
}

TEST(FileArtifactWriter, StagesReadsBackAndCommits) {
  TempDir dir;
  const std::string dest = (dir / "page.html").string();
  auto writer = FileArtifactWriter::create(dest, ConflictPolicy::Fail);
  ASSERT_TRUE(writer);
  const std::string staging = writer->staging_path();
  // The staging file sits in the destination's directory under the hidden name ".<name>.kestrane-"
  // followed by six more characters.
  EXPECT_EQ(staging.rfind((dir / ".page.html.kestrane-").string(), 0), 0u) << staging;
  EXPECT_EQ(staging.size(), (dir / ".page.html.kestrane-").string().size() + 6);
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  // The staging file is created with owner-only permissions 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(writer->write_all(bytes_of("hello ")));
  ASSERT_TRUE(writer->write_all(bytes_of("world")));
  auto staged = std::move(*writer).finish();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->bytes(), 11u);
  EXPECT_EQ(staged->sha256(), ContentDigest::sha256(std::string_view("hello world")));

  // The limit is inclusive: 11 bytes read back with limit 11, while limit 10 fails with a size
  // error instead of returning a truncated buffer.
  auto exact = staged->read_all(11);
  ASSERT_TRUE(exact);
  EXPECT_EQ(std::string(exact->begin(), exact->end()), "hello world");
  auto small = staged->read_all(10);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, "kestrane.artifact.size");
  EXPECT_EQ(small.error().message, "staging artifact exceeds the verification byte limit");
  // A failed read_all leaves the staging file in place, so the artifact can still be committed
  // afterwards.
  EXPECT_TRUE(stdfs::exists(staging));

  auto record = std::move(*staged).commit();
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->path.str(), dest);
  EXPECT_EQ(record->bytes, 11u);
  EXPECT_EQ(read_file(dest), "hello world");
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The committed file keeps mode 0600 because rename moves the staging inode rather than copying
  // its bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Commit consumes the staging name; only the destination remains.
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"page.html"});
}

TEST(FileArtifactWriter, EmptyArtifactCommits) {
  TempDir dir;
  auto staged = stage((dir / "empty").string(), ConflictPolicy::Fail, "");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->sha256(), ContentDigest::sha256(std::string_view()));
  // A zero limit still accepts an empty artifact.
  auto back = staged->read_all(0);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  ASSERT_TRUE(std::move(*staged).commit());
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(FileArtifactWriter, ConflictPolicies) {
  TempDir dir;
  write_file(dir / "page.html", "old");
  write_file(dir / "page-1.html", "old1");
  // page.html (n = 0) and page-1.html (n = 1) are taken, so Uniquify lands on n = 2.
  auto uniq = stage((dir / "page.html").string(), ConflictPolicy::Uniquify, "new");
  ASSERT_TRUE(uniq);
  auto rec = std::move(*uniq).commit();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path.str(), (dir / "page-2.html").string());
  EXPECT_EQ(read_file(dir / "page-2.html"), "new");
  EXPECT_EQ(read_file(dir / "page.html"), "old");

  // Replace puts the new bytes at the existing page.html, discarding its old content.
  auto repl = stage((dir / "page.html").string(), ConflictPolicy::Replace, "replaced");
  ASSERT_TRUE(repl);
  ASSERT_TRUE(std::move(*repl).commit());
  EXPECT_EQ(read_file(dir / "page.html"), "replaced");

  // A destination that appears between staging and commit is never overwritten under "fail".
  auto fail = stage((dir / "late.html").string(), ConflictPolicy::Fail, "mine");
  ASSERT_TRUE(fail);
  // The destination is created after finish, so the conflict can only surface in the no-replace
  // rename at commit.
  write_file(dir / "late.html", "theirs");
  auto r = std::move(*fail).commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.output.exists");
  EXPECT_EQ(r.error().message, "failed to commit the verified artifact: File exists (os error 17)");
  // The operating-system kind travels in the error's ioKind detail.
  EXPECT_EQ(detail_text(r.error(), "ioKind"), "AlreadyExists");
  EXPECT_EQ(read_file(dir / "late.html"), "theirs");
  // The failed commit removed its staging file and left the other writer's file untouched.
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"late.html", "page-1.html", "page-2.html", "page.html"}));
}

TEST(FileArtifactWriter, RelativeDestinationStaysRelative) {
  TempDir dir;
  write_file(dir / "page.html", "old");
  const auto saved = stdfs::current_path();
  // Changing the working directory makes the relative "page.html" resolve inside the temporary
  // directory.
  stdfs::current_path(dir.path());
  auto staged = stage("page.html", ConflictPolicy::Uniquify, "new");
  ASSERT_TRUE(staged);
  // Staging is addressed by an absolute path even when the destination is relative.
  EXPECT_EQ(staged->staging_path().front(), '/');
  auto rec = std::move(*staged).commit();
  // The working directory is restored before the ASSERT, so a failure cannot leave the process in
  // the temporary directory for later tests.
  stdfs::current_path(saved);
  ASSERT_TRUE(rec);
  // The receipt keeps the caller's relative form, with the uniquify suffix applied.
  EXPECT_EQ(rec->path.str(), "page-1.html");
  EXPECT_EQ(read_file(dir / "page-1.html"), "new");
}

TEST(FileArtifactWriter, DetectsTamperingBeforeCommit) {
  struct Case {
    const char* name;
    void (*tamper)(const std::string& staging);
    const char* code;
    const char* message;
  };
  // "original" is 8 bytes. Appending, or truncating to 3, changes the length. Overwriting byte 2
  // keeps the length, so only the digest check catches it. Unlinking and rewriting identical
  // content keeps both length and digest but yields a new inode, which the path check catches.
  const Case cases[] = {
      {"append", [](const std::string& p) { std::ofstream(p, std::ios::app) << "!"; }, "kestrane.artifact.size",
       "staging artifact byte count changed before commit"},
      {"truncate", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }, "kestrane.artifact.size",
       "staging artifact byte count changed before commit"},
      {"rewrite in place",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "X", 1, 2), 1);
         ::close(fd);
       },
       "kestrane.artifact.digest", "staging artifact digest changed before commit"},
      {"replace file",
       [](const std::string& p) {
         ::unlink(p.c_str());
         write_file(p, "original");
       },
       "kestrane.output.staging", "staging artifact path changed before commit"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto staged = stage((dir / "out.html").string(), ConflictPolicy::Replace, "original");
    ASSERT_TRUE(staged);
    c.tamper(staged->staging_path());
    auto r = std::move(*staged).commit();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // After any rejected commit, neither the staging file nor the destination exists.
    EXPECT_TRUE(dir_names(dir.path()).empty()) << c.name;
  }
}

// Destroying a writer or an uncommitted staged artifact deletes its staging file.
TEST(FileArtifactWriter, DroppingLeavesNothingBehind) {
  TempDir dir;
  {
    auto w = FileArtifactWriter::create((dir / "a").string(), ConflictPolicy::Fail);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all(bytes_of("x")));
  }
  { ASSERT_TRUE(stage((dir / "b").string(), ConflictPolicy::Fail, "y")); }
  EXPECT_TRUE(dir_names(dir.path()).empty());
}

TEST(FileArtifactWriter, SystemFailures) {
  struct Case {
    const char* name;
    Op op;
    const char* path_part;  // "" any path; "dir" the output directory itself
    int error;
    int times;
    bool at_finish;    // else at commit
    const char* code;  // "" for success
    const char* message;
    const char* io_kind;
  };
  // EPERM on the directory open is expected to succeed. So are EINVAL and ENOSYS from the
  // no-replace rename, which go through the link-and-unlink fallback in fs::rename_noreplace.
  // EACCES and EXDEV are expected to fail.
  const Case cases[] = {
      {"EINTR on sync is retried", Op::Fsync, ".kestrane-", EINTR, 2, true, "", "", ""},
      {"failed sync", Op::Fsync, ".kestrane-", EIO, 1, true, "kestrane.output.sync",
       "failed to synchronize the staging artifact: Input/output error (os error 5)", "Uncategorized"},
      {"ENOSPC on the commit sync", Op::Fsync, ".kestrane-", ENOSPC, 1, false, "kestrane.output.sync",
       "failed to synchronize the verified staging artifact: No space left on device (os error 28)", "StorageFull"},
      {"EPERM opening the output directory", Op::Open, "dir", EPERM, 1, false, "", "", ""},
      {"EACCES opening the output directory", Op::Open, "dir", EACCES, 1, false, "kestrane.output.sync",
       "failed to open the output directory for synchronization: Permission denied (os error 13)", "PermissionDenied"},
      {"no-replace rename refused as invalid", Op::RenameNoreplace, "", EINVAL, 1, false, "", "", ""},
      {"no-replace rename unsupported", Op::RenameNoreplace, "", ENOSYS, 1, false, "", "", ""},
      {"cross-device rename", Op::RenameNoreplace, "", EXDEV, 1, false, "kestrane.output.commit",
       "failed to commit the verified artifact: Invalid cross-device link (os error 18)", "CrossesDevices"},
      {"failed re-read", Op::Read, ".kestrane-", EIO, 1, false, "kestrane.output.read",
       "failed to re-read the verified staging artifact: Input/output error (os error 5)", "Uncategorized"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string dest = (dir / "out.pdf").string();
    FaultSystem faults;
    // "dir": the output directory, which commit opens first.
    const std::string part = std::string(c.path_part) == "dir" ? "" : c.path_part;
    fs::ScopedSystem installed(faults);
    auto writer = FileArtifactWriter::create(dest, ConflictPolicy::Fail);
    ASSERT_TRUE(writer) << c.name;
    ASSERT_TRUE(writer->write_all(bytes_of("payload"))) << c.name;
    // Faults are armed only after write_all, so either finish or commit meets them, never the
    // writes.
    if (c.at_finish) faults.fail(c.op, part, c.error, 0, c.times);
    auto staged = std::move(*writer).finish();
    // Placeholder value; both branches below overwrite it.
    model::Result<model::ReceiptArtifact::File> record = base::err(Error("kestrane.internal.panic", ""));
    if (staged) {
      if (!c.at_finish) faults.fail(c.op, part, c.error, 0, c.times);
      record = std::move(*staged).commit();
    } else {
      record = base::err(staged.error());
    }
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(record) << c.name << ": " << record.error().to_string();
      EXPECT_EQ(read_file(dest), "payload") << c.name;
    } else {
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error().code, c.code) << c.name;
      EXPECT_EQ(record.error().message, c.message) << c.name;
      EXPECT_EQ(detail_text(record.error(), "ioKind"), c.io_kind) << c.name;
      // A failed commit never leaves a destination file.
      EXPECT_FALSE(stdfs::exists(dest)) << c.name;
    }
    // Success leaves exactly the destination; failure leaves neither the destination nor the
    // staging file.
    EXPECT_EQ(dir_names(dir.path()).size(), std::string(c.code).empty() ? 1u : 0u) << c.name;
  }
}

TEST(FileArtifactWriter, WriteReportsTheSystemError) {
  TempDir dir;
  FaultSystem faults;
  fs::ScopedSystem installed(faults);
  auto writer = FileArtifactWriter::create((dir / "x").string(), ConflictPolicy::Fail);
  ASSERT_TRUE(writer);
  faults.fail(Op::Write, "", ENOSPC);
  // write is a single request with no retry, so the ENOSPC surfaces directly and bytes() stays 0.
  auto n = writer->write(bytes_of("abc"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), fs::IoKind::StorageFull);
  EXPECT_EQ(writer->bytes(), 0u);
  // With error number 0 the write reports zero bytes, which write_all turns into WriteZero rather
  // than retrying forever.
  faults.fail(Op::Write, "", 0);
  auto zero = writer->write_all(bytes_of("abc"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), fs::IoKind::WriteZero);
}

TEST(FileArtifactWriter, StagingNameCollisionsAreRetried) {
  TempDir dir;
  FaultSystem faults;
  // The first three staging opens collide with EEXIST; create keeps trying on that error, so the
  // fourth open succeeds.
  faults.fail(Op::Open, ".x.kestrane-", EEXIST, 0, 3);
  fs::ScopedSystem installed(faults);
  auto writer = FileArtifactWriter::create((dir / "x").string(), ConflictPolicy::Fail);
  ASSERT_TRUE(writer);
  EXPECT_EQ(faults.calls(Op::Open).size(), 4u);
  // EACCES is not a collision, so it is not retried. Only the message prefix is compared, because
  // the random part of the staging name follows the quoted path.
  faults.fail(Op::Open, ".y.kestrane-", EACCES, 0, 1);
  auto refused = FileArtifactWriter::create((dir / "y").string(), ConflictPolicy::Fail);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.output.staging");
  EXPECT_EQ(refused.error().message.rfind("failed to create the staging artifact: Permission denied (os error 13) "
                                          "at path \"" +
                                              (dir / ".y.kestrane-").string(),
                                          0),
            0u)
      << refused.error().message;
}

}  // namespace
}  // namespace kestrane::storage
