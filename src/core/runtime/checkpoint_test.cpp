/*
 * Exercises CheckpointRegistry leases: at most one lease per canonical file path, refusal of paths
 * with no file name, with a missing directory or with a symlinked parent, shutdown through
 * close_admission and wait, and an advisory flock on a sibling ".lock" file that also excludes
 * other processes. The fixture changes the working directory to a fresh temporary directory with a
 * "sub" folder, so relative paths in every test resolve there. Helper child processes probe or
 * hold the lock file from outside this process.
 */
#include "core/runtime/checkpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using Lease = model::Result<std::shared_ptr<CheckpointLease>>;

// Members are destroyed in reverse order, so the registry and the runtime go before the temporary
// directory, and TearDown restores the old working directory before any of them are destroyed.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  // Blocks the test thread until the acquisition resolves; the default token is the one the other
  // tests pass when they never cancel.
  Lease acquire(std::string path, async::CancellationToken token = {}) {
    return run_awaitable(rt, registry.acquire(model::PortablePath(std::move(path)), token));
  }

  testing::TempDir dir;
  std::filesystem::path old_cwd_;
  async::Runtime rt{{.worker_threads = 2}};
  CheckpointRegistry registry;
};

TEST_F(CheckpointTest, OneLeasePerCanonicalPath) {
  auto first = acquire("sub/resume.json");
  ASSERT_TRUE(first) << first.error();
  // A granted lease reports the canonical absolute path, not the spelling it was asked for.
  EXPECT_EQ((*first)->path().str(), std::filesystem::canonical(dir.path()).string() + "/sub/resume.json");
  // Different file names in one directory are granted at once.
  ASSERT_TRUE(acquire("sub/other.json"));

  // Each spelling names the same file as the held lease: the leading "./", the absolute form, and
  // the doubled slash with a trailing "/.". Each must wait while the lease is held and be granted
  // once it is dropped.
  for (std::string same :
       std::vector<std::string>{"./sub/resume.json", (dir.path() / "sub/resume.json").string(), "sub//resume.json/."}) {
    auto waiting = rt.spawn(registry.acquire(model::PortablePath(same), async::CancellationToken()));
    // Gives the spawned acquisition time to reach its wait, so a grant that ignored the held lease
    // would already have finished.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.is_finished()) << same;
    // The lease is moved out and `first` is overwritten with an error so that nothing but `holder`
    // owns it; resetting `holder` is then what releases the path.
    auto holder = std::move(*first);
    first = Lease(base::err(test::pipeline_error()));
    holder.reset();
    waiting.wait_blocking();
    auto got = waiting.try_join();
    ASSERT_TRUE(got && *got && **got) << same;
    // The newly granted lease becomes the held one that the next spelling must wait behind.
    first = std::move(**got);
  }
}

TEST_F(CheckpointTest, PathsThatAreRefused) {
  // "link" points at "sub", so "link/resume.json" reaches a real directory, but only through a
  // symlink.
  std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  struct Case {
    std::string path;
    std::string message_start;
  };
  const Case cases[] = {
      {"/", "checkpoint path must contain a file name"},
      {".", "checkpoint path must contain a file name"},
      {"..", "checkpoint path must contain a file name"},
      {"sub/..", "checkpoint path must contain a file name"},
      {"missing/resume.json", "checkpoint directory is unavailable: "},
      {"link/resume.json", "checkpoint parent must be a directly addressed directory"},
  };
  for (const auto& c : cases) {
    auto r = acquire(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, "kestrane.scheduler.manifest_write") << c.path;
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the expected prefix.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << c.path << ": " << r.error().message;
  }
  // A bare file name uses the current directory.
  ASSERT_TRUE(acquire("bare.json"));
  // A cancelled token still resolves first, then refuses even a free path.
  async::CancellationToken cancelled;
  cancelled.cancel();
  // Path resolution runs before the token is checked: a bad directory reports its own error even
  // when the token is already cancelled.
  EXPECT_EQ(acquire("missing/x.json", cancelled).error().message.rfind("checkpoint directory is unavailable", 0), 0u);
  EXPECT_EQ(acquire("free.json", cancelled).error().message, "Kestrane operation was cancelled");
}

// A lease is held and a second acquisition of the same path waits behind it when admission closes.
// wait() must stay pending until both are resolved, and the waiter is then refused rather than
// granted.
TEST_F(CheckpointTest, ClosedAdmissionAndWait) {
  auto lease = acquire("sub/a.json");
  ASSERT_TRUE(lease);
  auto waiter = rt.spawn(registry.acquire(model::PortablePath("sub/a.json"), async::CancellationToken()));
  std::this_thread::sleep_for(30ms);
  registry.close_admission();
  auto wait = rt.spawn(registry.wait());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wait.is_finished()) << "a lease and a waiting acquisition are in flight";
  lease->reset();
  waiter.wait_blocking();
  auto got = waiter.try_join();
  ASSERT_TRUE(got && *got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().message, "Kestrane has been closed");
  wait.wait_blocking();
  EXPECT_EQ(acquire("sub/b.json").error().message, "Kestrane has been closed");
  // With no lease and no acquisition left, wait() completes immediately.
  run_awaitable(rt, registry.wait());  // at once now
}

// Whether a child process finds the lock file at `path` locked by someone else.
bool locked_for_another_process(const std::string& path) {
  // The child opens the file anew, which creates its own open file description, so a flock held by
  // this process conflicts with it. Exit status 0 only if a non-blocking exclusive lock fails with
  // EWOULDBLOCK; a missing file or a granted lock gives 1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally counts as "not locked".
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process that holds the lock file at `path` until `release` is called.
class LockHoldingProcess {
 public:
  // Two pipes coordinate the child: it writes one byte to `ready` once it holds the lock, and it
  // exits when the parent closes the write end of `go`.
  explicit LockHoldingProcess(const std::string& path) {
    int ready[2], go[2];
    // If a pipe cannot be made, the object stays with held_ false and go_ -1, so release() does
    // nothing.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);  // else the read below never sees the end of the pipe
      // O_CREAT with mode 0600 lets the child create the lock file if it does not exist yet.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      (void)::write(ready[1], &byte, 1);
      (void)::read(go[0], &byte, 1);  // until released (or the test process is gone)
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    // Only a child that got the lock writes the byte; a child that exits first closes its write
    // end, so the read sees end of file and held_ stays false.
    held_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    go_ = go[1];
  }
  ~LockHoldingProcess() { release(); }
  bool held() const { return held_; }
  // Closing the last write end of `go` makes the child's read return end of file, so it exits and
  // its descriptor, and with it the lock, goes away. waitpid makes sure this has happened before
  // release returns.
  void release() {
    // Resetting go_ to -1 makes a second call, including the destructor's, a no-op.
    if (go_ < 0) return;
    ::close(go_);
    go_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// Whether this process has a descriptor open on `path`.
bool open_here(const std::filesystem::path& path) {
  std::error_code ec;
  // Each entry in /proc/self/fd is a symlink to the file a descriptor refers to. An error opening
  // the directory yields no entries, so the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code read_ec;
    if (std::filesystem::read_symlink(entry.path(), read_ec) == path) return true;
  }
  return false;
}

TEST_F(CheckpointTest, AnotherProcessHoldingTheManifestLockIsWaitedFor) {
  // The lock file is the checkpoint's canonical path with ".lock" appended, in the same directory.
  const std::filesystem::path lock_file = std::filesystem::canonical(dir.path()) / "sub/shared.json.lock";
  LockHoldingProcess other(lock_file.string());
  ASSERT_TRUE(other.held());

  // While the other process holds it, an acquisition can only wait: cancelled, it fails.
  async::CancellationToken token;
  auto waiting = rt.spawn(registry.acquire(model::PortablePath("sub/shared.json"), token));
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Polls until the acquisition has opened the lock file, which shows it has reached the lock and
  // is now blocked on the other process, or until it has finished, or until 10 s have passed.
  while (!open_here(lock_file) && !waiting.is_finished() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  token.cancel();
  waiting.wait_blocking();
  auto cancelled = waiting.try_join();
  ASSERT_TRUE(cancelled && *cancelled);
  ASSERT_FALSE(**cancelled) << "granted while another process held the manifest";
  // Cancellation while waiting for the other process reports the runtime cancellation code, not a
  // manifest write error.
  EXPECT_EQ((**cancelled).error().code, "kestrane.runtime.cancelled");

  // Once it lets go, the lease is granted and holds the file against other processes until dropped.
  auto granted = rt.spawn(registry.acquire(model::PortablePath("sub/shared.json"), async::CancellationToken()));
  // The acquisition is spawned before the release, so the grant has to come from an acquisition
  // that was already waiting.
  other.release();
  granted.wait_blocking();
  auto lease = granted.try_join();
  ASSERT_TRUE(lease && *lease && **lease) << (lease && *lease && !**lease ? (**lease).error().to_string() : "");
  EXPECT_TRUE(locked_for_another_process(lock_file.string()));
  (**lease)->reset();
  // Dropping the lease must also drop the flock.
  EXPECT_FALSE(locked_for_another_process(lock_file.string()));

  // A lock file this makes is the owner's alone.
  ASSERT_TRUE(acquire("sub/fresh.json"));
  // Masking with perms::all drops the special bits, leaving exactly 0600.
  EXPECT_EQ(std::filesystem::status(dir.path() / "sub/fresh.json.lock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CheckpointTest, ALockFileThatIsNotARegularFileIsRefused) {
  // The symlink's target does not exist, so following it with O_CREAT would create
  // "sub/elsewhere".
  std::filesystem::create_symlink(dir.path() / "sub/elsewhere", dir.path() / "sub/linked.json.lock");
  std::filesystem::create_directory(dir.path() / "sub/dir.json.lock");
  for (const char* path : {"sub/linked.json", "sub/dir.json"}) {
    auto r = acquire(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code, "kestrane.scheduler.manifest_write");
    // The refusal names the lock file itself; the backtick suggests it is quoted in the message.
    EXPECT_NE(r.error().message.find(".json.lock`"), std::string::npos) << r.error().message;
  }
  // The refused symlink was not followed to create its target.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub/elsewhere"));
}

TEST_F(CheckpointTest, RunBlockingKeepsTheLease) {
  auto lease = acquire("sub/c.json");
  ASSERT_TRUE(lease);
  // run_blocking hands the callable the lease's path and the moved value, and passes back its
  // return value. The path is absolute, so the sum is more than the 4 of "data".
  auto written = run_awaitable(rt, CheckpointLease::run_blocking(*lease, std::string("data"),
                                                                 [](const model::PortablePath& path, std::string& v) {
                                                                   return path.str().size() + v.size();
                                                                 }));
  ASSERT_TRUE(written);
  EXPECT_GT(*written, 4u);
}

}  // namespace
}  // namespace kestrane::core
