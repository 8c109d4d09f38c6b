/*
 * Tests the durable operations against real temporary directories, with a FaultSystem installed
 * through fs::ScopedSystem. The fault system injects errno failures into chosen operations and
 * records the paths each operation touched. The tests check the error message, the "ioKind"
 * detail, and the exact order of fsync, unlink and rename calls. Each ScopedSystem sits in its own
 * scope, so the fault system is active only while the call under test runs.
 */
#include "storage/transaction/durable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "storage/test_support.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::storage::durable {
namespace {

namespace stdfs = std::filesystem;
using kestrane::testing::FaultSystem;
using kestrane::testing::read_file;
using kestrane::testing::TempDir;
using kestrane::testing::write_file;
using storage::testing::bytes_of;
using storage::testing::dir_names;
using Op = FaultSystem::Op;

// A missing directory is not excused: only EPERM is, so ENOENT still fails with kind NotFound.
TEST(SyncDirectory, MissingDirectoryAndExcusedPermission) {
  TempDir dir;
  auto missing = sync_directory((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "kestrane.export.output");
  EXPECT_EQ(missing.error().message,
            "failed to synchronize an export directory: No such file or directory (os error 2)");
  EXPECT_EQ(detail_text(missing.error(), "ioKind"), "NotFound");

  // EPERM is injected into the open and then, separately, into the fsync, and both cases must
  // succeed.
  for (Op op : {Op::Open, Op::Fsync}) {
    FaultSystem faults;
    faults.fail(op, "", EPERM);
    fs::ScopedSystem installed(faults);
    EXPECT_TRUE(sync_directory(dir.path().string()));
  }
  FaultSystem faults;
  // Any other errno from the sync, here EIO, is still reported.
  faults.fail(Op::Fsync, "", EIO);
  fs::ScopedSystem installed(faults);
  EXPECT_FALSE(sync_directory(dir.path().string()));
}

TEST(WriteNewFile, CreatesDurablyAndNeverOverwrites) {
  TempDir dir;
  const std::string path = (dir / "journal-00000000.json").string();
  {
    FaultSystem faults;
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(write_new_file(path, {}));
    // The file is synced first, then its parent directory, and nothing else.
    EXPECT_EQ(faults.calls(Op::Fsync), (std::vector<std::string>{path, dir.path().string()}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The created file has mode 0600 and, with an empty span, size zero.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // A path that already exists fails with AlreadyExists, and its old content stays untouched.
  write_file(dir / "taken", "keep");
  auto taken = write_new_file((dir / "taken").string(), bytes_of("new"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "failed to create an export transaction file: File exists (os error 17)");
  EXPECT_EQ(detail_text(taken.error(), "ioKind"), "AlreadyExists");
  EXPECT_EQ(read_file(dir / "taken"), "keep");

  struct Case {
    Op op;
    int error;
    const char* message;
    const char* kind;
  };
  // Each case injects one failure into a write and expects a specific message and ioKind; an errno
  // of 0 on Write is expected to surface as a short write with kind WriteZero.
  const Case cases[] = {
      {Op::Fsync, EPERM, "failed to synchronize an export transaction file: Operation not permitted (os error 1)",
       "PermissionDenied"},
      {Op::Write, ENOSPC, "failed to write an export transaction file: No space left on device (os error 28)",
       "StorageFull"},
      {Op::Write, 0, "failed to write an export transaction file: failed to write whole buffer", "WriteZero"},
  };
  // Each case uses a fresh name (f0, f1, f2), because a failed attempt can leave its created file
  // behind, and O_EXCL would then fail on reuse.
  int n = 0;
  for (const auto& c : cases) {
    FaultSystem faults;
    faults.fail(c.op, "f", c.error);
    fs::ScopedSystem installed(faults);
    auto r = write_new_file((dir / ("f" + std::to_string(n++))).string(), bytes_of("data"));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(detail_text(r.error(), "ioKind"), c.kind);
  }
}

// With a bare name, the recorded fsync paths stay relative: the file itself and then ".".
TEST(WriteNewFile, BareNameSyncsTheCurrentDirectory) {
  TempDir dir;
  // The working directory is process-wide, so it is saved here and restored before the assertions
  // run.
  const auto saved = stdfs::current_path();
  stdfs::current_path(dir.path());
  FaultSystem faults;
  {
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(write_new_file("bare.json", bytes_of("{}")));
  }
  stdfs::current_path(saved);
  EXPECT_EQ(faults.calls(Op::Fsync), (std::vector<std::string>{"bare.json", "."}));
}

// Renames within one directory and across two directories are checked for their fsync sequences.
TEST(DurableRename, SyncsEachParentBeforeAndAfter) {
  TempDir dir;
  stdfs::create_directory(dir / "a");
  stdfs::create_directory(dir / "b");
  write_file(dir / "a" / "x", "1");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  {
    FaultSystem faults;
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(durable_rename(a + "/x", a + "/y"));
    // Same parent: one sync before the rename and one after.
    EXPECT_EQ(faults.calls(Op::Fsync), (std::vector<std::string>{a, a}));
  }
  {
    FaultSystem faults;
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(durable_rename(a + "/y", b + "/z"));
    // Different parents: both are synced before the rename, then both again after it.
    EXPECT_EQ(faults.calls(Op::Fsync), (std::vector<std::string>{a, b, a, b}));
  }
  {
    // A failed sync after the rename does not undo or report the rename.
    FaultSystem faults;
    faults.fail(Op::Fsync, "", EIO, 2);
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(durable_rename(b + "/z", a + "/back"));
  }
  // The earlier rename is in place even though its later syncs were failed.
  EXPECT_EQ(read_file(dir / "a" / "back"), "1");
  FaultSystem faults;
  // An injected EXDEV from rename must surface with kind CrossesDevices and the context-prefixed
  // message.
  faults.fail(Op::Rename, "", EXDEV);
  fs::ScopedSystem installed(faults);
  auto r = durable_rename(a + "/back", b + "/z");
  ASSERT_FALSE(r);
  EXPECT_EQ(detail_text(r.error(), "ioKind"), "CrossesDevices");
  EXPECT_EQ(r.error().message,
            "failed to durably rename an export transaction path: Invalid cross-device link (os error 18)");
}

TEST(RemoveDirectPath, KindsOfEntries) {
  TempDir dir;
  auto missing = remove_direct_path((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to inspect an export transaction path for removal: No such file or directory (os error 2)");
  EXPECT_EQ(detail_text(missing.error(), "ioKind"), "NotFound");

  stdfs::create_directories(dir / "target" / "deep");
  write_file(dir / "target" / "deep" / "f", "keep");
  // Removing a symbolic link to a directory leaves the target tree and its file intact.
  stdfs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(remove_direct_path((dir / "link").string()));
  EXPECT_EQ(read_file(dir / "target" / "deep" / "f"), "keep");

  stdfs::create_directory(dir / "tree");
  // A tree that contains a directory link is removed without descending through the link.
  stdfs::create_directory_symlink(dir / "target", dir / "tree" / "inner-link");
  ASSERT_TRUE(remove_direct_path((dir / "tree").string()));
  EXPECT_EQ(read_file(dir / "target" / "deep" / "f"), "keep");
  // Only the link target remains: both "link" and "tree" are gone.
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"target"});
}

TEST(CleanupTransactionRoot, OrderAndUnsupportedEntries) {
  TempDir dir;
  const std::string root = (dir / "txn-abcdef").string();
  stdfs::create_directory(root);
  // The journals are written in reverse order, so the unlink record shows that sorting, not
  // creation order, decides the order.
  write_file(root + "/journal-00000001.json", "{}");
  write_file(root + "/journal-00000000.json", "{}");
  stdfs::create_directories(root + "/staged-output/x");
  {
    FaultSystem faults;
    fs::ScopedSystem installed(faults);
    ASSERT_TRUE(cleanup_transaction_root(root));
    // Only the two journals are unlinked here, oldest first; the staged directory tree goes
    // through remove_tree.
    EXPECT_EQ(faults.calls(Op::Unlink),
              (std::vector<std::string>{root + "/journal-00000000.json", root + "/journal-00000001.json"}));
    // The final sync is of the directory that contained the root.
    EXPECT_EQ(faults.calls(Op::Fsync).back(), dir.path().string());
  }
  EXPECT_FALSE(stdfs::exists(root));

  stdfs::create_directory(root);
  write_file(root + "/journal-00000000.json", "{}");
  write_file(root + "/a", "");
  // A FIFO is an unsupported entry; in sorted order it comes after "a" and before "z".
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  write_file(root + "/z", "");
  auto r = cleanup_transaction_root(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "export transaction cleanup found an unsupported filesystem entry");
  // The unsupported-entry error is not built from an IoError, so it carries no details.
  EXPECT_TRUE(r.error().details.empty());
  // "a" was removed before the FIFO stopped the cleanup; "z" was never reached, and the journal
  // survives because snapshots are handled last.
  EXPECT_EQ(dir_names(root), (std::vector<std::string>{"journal-00000000.json", "pipe", "z"}));
}

}  // namespace
}  // namespace kestrane::storage::durable
