/*
 * Checks ProcessGroup end to end with real shells. Standard output must land in the chosen file
 * and standard-error lines must reach the handler in order. A program that cannot be executed must
 * fail at spawn with an errno message. terminate must SIGKILL members that ignore SIGTERM, leave
 * the group empty, report the leader's signal and be safe to call again.
 */
#include "testing/process.hpp"

#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/posix/process_group.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProcessGroupTest, RoutesOutputAndReportsTheExit) {
  TempDir dir;
  // The handler runs on the group's own thread while the test reads `lines` on its own, so both
  // sides take this mutex.
  std::mutex mutex;
  std::vector<std::string> lines;
  SpawnOptions options;
  options.stdout_file = dir / "out";
  options.stderr_line = [&](std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  };
  // One stdout line, two stderr lines and exit status 3, so the file, the handler and the reported
  // status can each be checked from one run.
  auto child = ProcessGroup::spawn({"/bin/sh", "-c", "echo out; echo one >&2; echo two >&2; exit 3"}, options);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status 3");
  EXPECT_FALSE(child->running());
  // The shell exec'd the command with stdout redirected to this file, and the leader has already
  // been reaped, so its write is complete.
  EXPECT_EQ(read_file(dir / "out"), "out\n");
  std::lock_guard lock(mutex);
  EXPECT_THAT(lines, ElementsAre("one", "two"));
}

TEST(ProcessGroupTest, AMissingProgramIsReported) {
  auto child = ProcessGroup::spawn({"/nonexistent/program"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "cannot execute /nonexistent/program: No such file or directory");
}

// Members that ignore SIGTERM are killed after the grace; nothing of the group is left running.
TEST(ProcessGroupTest, TerminateEndsTheWholeGroup) {
  SpawnOptions options;
  options.grace = std::chrono::milliseconds(100);
  auto child = ProcessGroup::spawn({"/bin/sh", "-c", "trap '' TERM; sleep 1000 & sleep 1000 & wait"}, options);
  ASSERT_TRUE(child) << child.error();
  const pid_t group = child->pid();
  // The shell and both sleeps, once the shell has started them.
  for (int i = 0; i < 6000 && base::posix::process_group_live_members(group).size() < 3; ++i) {
    // Polls for at most 6000 × 10 ms = 60 s before the assertion below gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(base::posix::process_group_live_members(group).size(), 3u);
  // poll returns nullopt while the monitor has not finished.
  EXPECT_FALSE(child->poll());
  child->terminate();
  EXPECT_THAT(base::posix::process_group_live_members(group), IsEmpty());
  auto status = child->poll();
  ASSERT_TRUE(status);
  // The shell traps TERM, so only the SIGKILL sent after the 100 ms grace ends the leader.
  EXPECT_EQ(status->describe(), "signal 9");
  child->terminate();  // idempotent
}

}  // namespace
}  // namespace kestrane::testing
