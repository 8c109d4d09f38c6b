#include "base/posix/owner_mark.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/posix/unique_fd.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::base::posix {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool owner_gone(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && owner_is_gone(fd.get());
}

// Marks `path` in a child process, which then exits (`lives` false; -1 is returned once it has) or
// waits to be killed (its pid is returned once the mark is set).
pid_t mark_in_child(const std::string& path, bool lives) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !mark_owned(fd)) ::_exit(2);
    if (!lives) ::_exit(0);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  const bool marked = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (lives) return marked ? pid : -1;
  int status = 0;
  EXPECT_EQ(pid > 0 ? ::waitpid(pid, &status, 0) : -1, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
  return -1;
}

// Only a marked directory of an accepted name whose maker is gone is taken, with its contents, and its
// lock is held while it goes.
TEST(OwnerMarkTest, SweepTakesOnlyMarkedDirectoriesOfGoneMakers) {
  testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  enum class Setup { Abandoned, MakerLives, Unmarked, AbandonedFile, LinkToAbandoned };
  struct Case {
    const char* name;
    Setup setup;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"ours-abandoned", Setup::Abandoned, true},   {"ours-live", Setup::MakerLives, false},
      {"ours-unmarked", Setup::Unmarked, false},    {"ours-file", Setup::AbandonedFile, false},
      {"ours-link", Setup::LinkToAbandoned, false}, {"theirs-abandoned", Setup::Abandoned, false},
  };
  pid_t live_maker = -1;
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{live_maker};
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    switch (c.setup) {
      case Setup::AbandonedFile:
        testing::write_file(path, "x");
        mark_in_child(path, false);
        break;
      case Setup::LinkToAbandoned: ASSERT_EQ(::symlink((dir + "/theirs-abandoned").c_str(), path.c_str()), 0); break;
      default:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        testing::write_file(path + "/inside", "x");
        if (c.setup == Setup::Abandoned) mark_in_child(path, false);
        if (c.setup == Setup::MakerLives) {
          live_maker = mark_in_child(path, true);
          ASSERT_GT(live_maker, 0);
        }
    }
  }

  std::vector<std::string> before;
  sweep_abandoned_directories(
      dir, [](std::string_view name) { return name.starts_with("ours-"); },
      [&](const std::string& path) {
        before.push_back(path);
        // Still there, and still locked against every other sweeper.
        EXPECT_TRUE(exists(path + "/inside"));
        EXPECT_FALSE(owner_gone(path));
      });
  EXPECT_EQ(before, std::vector<std::string>{dir + "/ours-abandoned"});
  for (const Case& c : cases) EXPECT_EQ(exists(dir + "/" + c.name), !c.removed) << c.name;

  // Left alone for their name, their maker, their kind; taken once that no longer holds.
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-file"));
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-unmarked"));
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-live"));
  EXPECT_TRUE(remove_abandoned_directory(dir, "theirs-abandoned"));
  EXPECT_FALSE(exists(dir + "/theirs-abandoned"));
  ::kill(live_maker, SIGKILL);
  ASSERT_EQ(::waitpid(live_maker, nullptr, 0), live_maker);
  live_maker = -1;
  EXPECT_TRUE(remove_abandoned_directory(dir, "ours-live"));
  EXPECT_FALSE(exists(dir + "/ours-live"));
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-live"));
}

}  // namespace
}  // namespace kestrane::base::posix
