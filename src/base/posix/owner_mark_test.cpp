/*
 * Builds six entries in a temporary directory: an abandoned marked directory, one whose marking
 * child still runs, an unmarked one, a marked regular file, a symlink to an abandoned directory,
 * and an abandoned one under a rejected name. It sweeps names starting with "ours-" and checks
 * that only the first goes, with `before` seeing it still filled and locked. Direct
 * remove_abandoned_directory calls then show that each refusal holds until its reason is gone.
 */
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
#include "testing/owner_marks.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::base::posix {
namespace {

using kestrane::testing::mark_in_child;
using kestrane::testing::owner_gone;
bool exists(const std::string& path) { return kestrane::testing::path_exists(path); }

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
  // Kills and reaps the running maker if an assertion returns early. It is reset to -1 after the
  // manual reap so it is not killed twice.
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
      // The target is created later in this loop. The sweep must still refuse the link, because
      // the O_NOFOLLOW open fails on it.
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
  // Only one entry passes the name, kind, mark and gone-maker checks, so `before` runs exactly
  // once.
  EXPECT_EQ(before, std::vector<std::string>{dir + "/ours-abandoned"});
  for (const Case& c : cases) EXPECT_EQ(exists(dir + "/" + c.name), !c.removed) << c.name;

  // Left alone for their name, their maker, their kind; taken once that no longer holds.
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-file"));
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-unmarked"));
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-live"));
  // The name filter belongs to the sweep only; called directly, the abandoned directory under the
  // rejected name is removed.
  EXPECT_TRUE(remove_abandoned_directory(dir, "theirs-abandoned"));
  EXPECT_FALSE(exists(dir + "/theirs-abandoned"));
  ::kill(live_maker, SIGKILL);
  ASSERT_EQ(::waitpid(live_maker, nullptr, 0), live_maker);
  live_maker = -1;
  EXPECT_TRUE(remove_abandoned_directory(dir, "ours-live"));
  EXPECT_FALSE(exists(dir + "/ours-live"));
  // The entry no longer exists, so the open fails and a second call returns false.
  EXPECT_FALSE(remove_abandoned_directory(dir, "ours-live"));
}

}  // namespace
}  // namespace kestrane::base::posix
