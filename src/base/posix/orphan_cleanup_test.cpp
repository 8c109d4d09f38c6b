#include "base/posix/orphan_cleanup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/posix/owner_mark.hpp"
#include "base/posix/unique_fd.hpp"
#include "testing/owner_marks.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::base::posix {
namespace {

constexpr int kHangGuardMs = 60'000;

// What a claim names: a directory or a regular file.
struct Kind {
  const char* name;
  bool directory;
};
constexpr Kind kKinds[] = {{"directory", true}, {"regular file", false}};

// Creates `path` as `kind`; a descriptor on it, or -1.
int make(const std::string& path, const Kind& kind) {
  if (!kind.directory) return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (::mkdir(path.c_str(), 0700) != 0) return -1;
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

using kestrane::testing::owner_gone;
bool exists(const std::string& path) { return kestrane::testing::path_exists(path); }

std::vector<pid_t> children_of(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

std::vector<pid_t> my_children() { return children_of(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Hang guard for an event the test has set in motion.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, kHangGuardMs)) < 0 && errno == EINTR) {
  }
  return rc == 1;
}

void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Orphans come to this process: the watcher of a killed maker is reaped here, not left to an init that
// may never reap it.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// A process that makes and marks `a` then `b`, starts a watcher claiming both (watching `group` when
// > 0), and waits to be killed. Everything is killed and reaped when the test leaves early.
struct Maker {
  pid_t pid = -1;
  pid_t watcher = -1;
  UniqueFd watcher_fd;

  Maker(const std::string& a, const std::string& b, const Kind& kind, pid_t group) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    UniqueFd ready_read(ready[0]);
    UniqueFd ready_write(ready[1]);
    pid = ::fork();
    if (pid == 0) {
      const int fa = make(a, kind);
      const int fb = make(b, kind);
      if (fa < 0 || fb < 0 || !mark_owned(fa) || !mark_owned(fb)) ::_exit(2);
      const OrphanCleanup::Claim claims[] = {{a, fa}, {b, fb}};
      auto cleanup = OrphanCleanup::start(claims);
      if (!cleanup) ::_exit(3);
      if (group > 0) cleanup->watch_group(group);
      if (::write(ready_write.get(), "r", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ready_write.reset();
    char byte;
    if (pid < 0 || !readable(ready_read.get()) || ::read(ready_read.get(), &byte, 1) != 1) return;
    const auto children = children_of(pid, pid);
    if (children.size() != 1) return;
    watcher = children.front();
    watcher_fd = UniqueFd(pidfd_open(watcher));
  }
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;
  ~Maker() {
    kill_and_reap(pid);
    // The watcher is ours now and unreaped, so its group id is still its own: the watcher and the
    // `sleep` it may be waiting for (stopped, perhaps).
    if (watcher > 0) {
      ::killpg(watcher, SIGKILL);
      (void)::waitpid(watcher, nullptr, 0);
    }
  }

  bool started() const { return pid > 0 && watcher > 0 && watcher_fd.valid(); }
  // The watcher ended (and was reaped here).
  bool watcher_ended() {
    if (!readable(watcher_fd.get())) return false;
    if (::waitpid(watcher, nullptr, 0) != watcher) return false;
    watcher = -1;
    return true;
  }
};

// A released watcher ends by itself without touching anything, and a later start() reaps it.
TEST(OrphanCleanupTest, ReleaseLeavesTheClaimsAndTheGroupAndTheWatcherIsReaped) {
  // Forked first: it must not share the claims' descriptors.
  pid_t member = ::fork();
  if (member == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ASSERT_GT(member, 0);
  ::setpgid(member, member);
  struct Reap {
    pid_t& pid;
    ~Reap() { kill_and_reap(pid); }
  } reap_member{member};

  testing::TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b";
  UniqueFd fa(make(a, kKinds[0]));
  UniqueFd fb(make(b, kKinds[1]));
  ASSERT_TRUE(fa && fb);
  ASSERT_TRUE(mark_owned(fa.get()) && mark_owned(fb.get()));

  const auto before = my_children();
  const OrphanCleanup::Claim claims[] = {{a, fa.get()}, {b, fb.get()}};
  auto cleanup = OrphanCleanup::start(claims);
  ASSERT_TRUE(cleanup) << cleanup.error();
  std::vector<pid_t> watchers;
  for (pid_t child : my_children()) {
    if (std::find(before.begin(), before.end(), child) == before.end()) watchers.push_back(child);
  }
  ASSERT_EQ(watchers.size(), 1u);
  const pid_t watcher = watchers.front();
  UniqueFd watcher_fd(pidfd_open(watcher));
  ASSERT_TRUE(watcher_fd);
  cleanup->watch_group(member);
  EXPECT_TRUE(cleanup->active());
  cleanup->release();
  cleanup->release();
  EXPECT_FALSE(cleanup->active());

  ASSERT_TRUE(readable(watcher_fd.get())) << "the released watcher did not end";
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
  // A kill it sent to the member would have ended it, or be pending still.
  EXPECT_EQ(::waitpid(member, nullptr, WNOHANG), 0);
  std::ifstream status("/proc/" + std::to_string(member) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      EXPECT_EQ(line.find_first_not_of("0\t ", 7), std::string::npos) << line;
    }
  }
  // Its copies of the claims are closed: once ours are, nobody holds the marks.
  fa.reset();
  fb.reset();
  EXPECT_TRUE(owner_gone(a));
  EXPECT_TRUE(owner_gone(b));

  // No zombie is left behind.
  auto next = OrphanCleanup::start({});
  ASSERT_TRUE(next) << next.error();
  errno = 0;
  EXPECT_EQ(::waitpid(watcher, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The maker is killed while its group still has a member. The watcher kills the member, which stays a
// zombie (our child) until we reap it, so the watcher keeps waiting for the group to empty; we stop it
// there so that its wait cannot run out while we look. Meanwhile the claims are not abandoned, and a
// path made anew under a claimed name is not the watcher's to remove.
TEST(OrphanCleanupTest, AKilledMakersClaimsGoButNotWhatWasMadeAnewUnderTheirNames) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Subreaper subreaper;
    testing::TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string a = dir + "/a", b = dir + "/b";
    pid_t member = ::fork();
    if (member == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    ASSERT_GT(member, 0);
    ::setpgid(member, member);
    struct Reap {
      pid_t& pid;
      ~Reap() { kill_and_reap(pid); }
    } reap_member{member};
    UniqueFd member_fd(pidfd_open(member));
    ASSERT_TRUE(member_fd);

    Maker maker(a, b, kind, member);
    ASSERT_TRUE(maker.started());
    kill_and_reap(maker.pid);

    ASSERT_TRUE(readable(member_fd.get())) << "the watcher did not kill the group";
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(member), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
    ASSERT_EQ(::killpg(maker.watcher, SIGSTOP), 0);

    EXPECT_FALSE(owner_gone(a));
    EXPECT_FALSE(owner_gone(b));
    const auto all = [](std::string_view) { return true; };
    if (kind.directory) {
      EXPECT_FALSE(remove_abandoned_directory(dir, "a"));
      EXPECT_FALSE(remove_abandoned_directory(dir, "b"));
      sweep_abandoned_directories(dir, all);
    } else {
      sweep_abandoned_files(dir, all);
    }
    ASSERT_TRUE(exists(a));
    ASSERT_TRUE(exists(b));

    ASSERT_EQ(kind.directory ? ::rmdir(a.c_str()) : ::unlink(a.c_str()), 0);
    UniqueFd anew(make(a, kind));
    ASSERT_TRUE(anew);
    kill_and_reap(member);
    ASSERT_EQ(::killpg(maker.watcher, SIGCONT), 0);

    ASSERT_TRUE(maker.watcher_ended());
    EXPECT_FALSE(exists(b));
    struct stat kept {
    }, made{};
    ASSERT_EQ(::stat(a.c_str(), &kept), 0) << "the path made anew was removed";
    ASSERT_EQ(::fstat(anew.get(), &made), 0);
    EXPECT_EQ(kept.st_ino, made.st_ino);
  }
}

// Without a group to wait for, the claims go as soon as the maker is gone.
TEST(OrphanCleanupTest, WithoutAGroupAKilledMakersClaimsGoAtOnce) {
  Subreaper subreaper;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    testing::TempDir tmp;
    const std::string a = tmp / "a", b = tmp / "b";
    Maker maker(a, b, kind, -1);
    ASSERT_TRUE(maker.started());
    kill_and_reap(maker.pid);
    ASSERT_TRUE(maker.watcher_ended());
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
  }
}

}  // namespace
}  // namespace kestrane::base::posix
