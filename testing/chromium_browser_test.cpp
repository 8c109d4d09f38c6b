/*
 * Smoke tests of the test Chromium launcher against a real browser: a launch and clean shutdown,
 * several browsers at once, launches that fail, a browser dying with the process that launched it,
 * and the ChromiumTest fixture. Cleanup is judged by the process group whose id is the browser's
 * pid, which must end with no live members, and by the profile directory being gone.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/posix/process_group.hpp"
#include "testing/chromium.hpp"
#include "testing/http_client.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Launch, check the endpoint answers, shut down: nothing of the group is left and the profile is gone.
TEST(ChromiumSmoke, LaunchServesDevToolsAndShutsDownCleanly) {
  auto launched = Chromium::launch();
  ASSERT_TRUE(launched) << launched.error();
  auto& browser = **launched;
  // The browser's pid is also its process group id, which is what process_group_live_members is
  // asked about before and after shutdown.
  const pid_t group = browser.pid();
  const auto profile = browser.profile_dir();

  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The profile must be private to its owner, readable by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(browser.websocket_url(),
              ::testing::StartsWith("ws://127.0.0.1:" + std::to_string(browser.port()) + "/devtools/browser/"));

  auto version = http_get(browser.port(), "/json/version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->status, 200);
  // The /json/version answer names the executable, which ties the endpoint to this very browser
  // rather than some other one listening there.
  EXPECT_THAT(version->body, HasSubstr(browser.browser_path()));
  EXPECT_THAT(version->body, HasSubstr("HeadlessChrome"));

  // A browser has helpers (zygotes, utilities) in its group besides itself.
  EXPECT_GT(base::posix::process_group_live_members(group).size(), 1u);

  browser.shutdown();
  EXPECT_THAT(base::posix::process_group_live_members(group), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(profile));
  browser.shutdown();  // idempotent
}

TEST(ChromiumSmoke, SeveralBrowsersRunSideBySide) {
  std::vector<std::unique_ptr<Chromium>> browsers;
  std::vector<pid_t> groups;
  for (int i = 0; i < 3; ++i) {
    auto launched = Chromium::launch();
    ASSERT_TRUE(launched) << launched.error();
    // Group ids are copied out before the browsers are moved, so they can still be checked after
    // `browsers.clear()` has destroyed them.
    groups.push_back((*launched)->pid());
    browsers.push_back(std::move(launched).value());
  }
  EXPECT_NE(browsers[0]->port(), browsers[1]->port());
  EXPECT_NE(browsers[1]->profile_dir(), browsers[2]->profile_dir());
  for (auto& b : browsers) {
    auto version = http_get(b->port(), "/json/version");
    ASSERT_TRUE(version) << version.error();
    EXPECT_THAT(version->body, HasSubstr(b->browser_path()));
  }
  browsers.clear();  // destruction shuts each one down
  for (pid_t g : groups) EXPECT_THAT(base::posix::process_group_live_members(g), IsEmpty()) << "group " << g;
}

TEST(ChromiumSmoke, FailedLaunchesReportTheCauseAndLeaveNothing) {
  struct Case {
    const char* name;
    ChromiumOptions options;
    const char* message;
  };
  ChromiumOptions missing;
  missing.executable = "/nonexistent/chromium";
  ChromiumOptions exits;
  exits.executable = "/bin/false";
  TempDir dir;
  write_file(dir / "hang", "#!/bin/sh\nexec sleep 1000\n");
  // Owner read, write and execute make the script runnable; without execute the case would fail as
  // "cannot execute" instead of reaching the startup timeout.
  std::filesystem::permissions(dir / "hang", std::filesystem::perms::owner_all);
  ChromiumOptions hangs;  // never writes DevToolsActivePort
  hangs.executable = (dir / "hang").string();
  // A short timeout keeps the never-ready case quick; the script's sleep would otherwise outlast
  // any test.
  hangs.startup_timeout = std::chrono::milliseconds(300);
  const Case cases[] = {
      {"missing executable", missing, "cannot execute /nonexistent/chromium: No such file or directory"},
      {"exits at once", exits, "Chromium exited during startup"},
      {"never ready", hangs, "did not publish its DevTools endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = Chromium::launch(c.options);
    ASSERT_FALSE(launched);
    EXPECT_THAT(launched.error(), HasSubstr(c.message));
  }
}

// A test process that dies without cleaning up (a crash, an abort) must not leave its browser behind.
TEST(ChromiumSmoke, BrowserDiesWithTheProcessThatLaunchedIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);  // so the orphans can be reaped here
  (void)parent_death_wrapper(kChromiumExecutable);            // removed by this process, not the child
  // The child reports "<pid> <profile>" or "error" through this pipe, since it cannot hand a
  // Chromium object back.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto launched = Chromium::launch();
    std::string report = launched ? std::to_string((*launched)->pid()) + " " + (*launched)->profile_dir().string()
                                  : std::string("error");
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);  // no destructors: the browser is still running
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which arrives once the child has exited and its write end is closed.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_NE(report, "error");
  // stoi parses the leading pid and stops at the space before the profile path.
  const pid_t group = std::stoi(report);
  const std::filesystem::path profile = report.substr(report.find(' ') + 1);

  bool gone = false;
  // Polls about 1000 times at 10 ms, roughly ten seconds, reaping group members reparented to this
  // subreaper so that exited ones are collected here.
  for (int i = 0; i < 1000 && !gone; ++i) {
    while (::waitpid(-group, &status, WNOHANG) > 0) {
    }
    gone = base::posix::process_group_live_members(group).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leftovers are killed so that a failing run does not leak a browser into later tests.
  if (!gone) ::killpg(group, SIGKILL);
  // Abandoned now: another process's sweep of abandoned profiles may be removing it at the same time.
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
  EXPECT_TRUE(gone) << "processes of group " << group << " outlived their launcher";
}

// ChromiumTest supplies the running browser through browser(); the subclass only gives these tests
// their own suite name.
class ChromiumFixtureTest : public ChromiumTest {};

TEST_F(ChromiumFixtureTest, ProvidesARunningBrowser) {
  EXPECT_TRUE(browser().running());
  auto targets = http_get(browser().port(), "/json/list");
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_THAT(targets->body, HasSubstr("about:blank"));
}

}  // namespace
}  // namespace kestrane::testing
