/*
 * Runs tests against a real headless browser. They check that a launch leaves exactly the keeper
 * context with its one blank page. They also check that each way a ChromiumProcess can end leaves
 * no live group member and no profile directory: a normal close, a close of a SIGSTOPped browser,
 * dropping it, and aborting a close. The profile path and group id are copied out of the
 * coroutine, so they can be checked after run_async has returned and every local has been
 * destroyed.
 */
#include "chromium/launch/chromium_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/sleep.hpp"
#include "async/task.hpp"
#include "base/posix/process_group.hpp"
#include "testing/blocking_pool.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrane::testing::run_async;

using kestrane::testing::test_blocking_pool;

// No extra switches, headless, and the default stop token, so these launches are never cancelled.
asio::awaitable<model::Result<ChromiumProcess>> launch_headless() {
  model::PortablePath executable(kestrane::testing::kChromiumExecutable);
  std::vector<std::string> extra;
  co_return co_await ChromiumProcess::launch(executable, extra, true, test_blocking_pool());
}

TEST(ChromiumProcessBrowserTest, LaunchPreparesTheKeeperAndCloseLeavesNothing) {
  fs::path profile;
  // Stays -1 if the launch fails, in which case ADD_FAILURE has already failed the test.
  pid_t pgid = -1;
  run_async([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_headless();
    if (!launched) {
      ADD_FAILURE() << launched.error();
      co_return;
    }
    ChromiumProcess& browser = *launched;
    profile = browser.profile_dir();
    pgid = browser.process_group_id();
    EXPECT_TRUE(browser.client().owned_browser());
    EXPECT_FALSE(browser.keeper_context_id().empty());

    base::json::Value no_params = base::json::Object{};
    auto contexts = co_await browser.client().command("Target.getBrowserContexts", no_params, std::nullopt);
    EXPECT_TRUE(contexts.has_value());
    if (contexts) {
      const auto* ids = (*contexts)["browserContextIds"].as_array();
      EXPECT_NE(ids, nullptr);
      if (ids) {
        // Target.getBrowserContexts omits the default context, so the single id listed must be the
        // keeper's.
        EXPECT_EQ(ids->size(), 1u);
        if (!ids->empty()) {
          EXPECT_EQ(*(*ids)[0].as_string(), browser.keeper_context_id());
        }
      }
    }
    auto targets = co_await browser.client().command("Target.getTargets", no_params, std::nullopt);
    EXPECT_TRUE(targets.has_value());
    if (targets) {
      int keeper_pages = 0;
      // Counts only pages in the keeper context; exactly one is expected, the background page the
      // launch created.
      for (const auto& t : *(*targets)["targetInfos"].as_array()) {
        const auto* context = t["browserContextId"].as_string();
        // Recent builds also list their own "browser_ui" targets in every context.
        if (context && *context == browser.keeper_context_id() && *t["type"].as_string() == "page") {
          ++keeper_pages;
          EXPECT_EQ(*t["url"].as_string(), "about:blank");
        }
      }
      EXPECT_EQ(keeper_pages, 1);
    }

    // close consumes the object, so `browser` is not used after this.
    auto closed = co_await std::move(browser).close();
    EXPECT_TRUE(closed.has_value()) << (closed ? std::string() : closed.error().to_string());
  });
  // These checks run after run_async returns, when the ChromiumProcess has already been destroyed.
  EXPECT_FALSE(profile.empty());
  EXPECT_FALSE(fs::exists(profile));
  // No polling here: close only succeeds after the group was reaped and shut down.
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

// A browser that cannot answer (stopped) is killed with its whole group after the first wait.
TEST(ChromiumProcessBrowserTest, UnresponsiveBrowserIsKilled) {
  fs::path profile;
  pid_t pgid = -1;
  run_async([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_headless();
    if (!launched) {
      ADD_FAILURE() << launched.error();
      co_return;
    }
    profile = launched->profile_dir();
    pgid = launched->process_group_id();
    ::killpg(pgid, SIGSTOP);
    auto closed = co_await std::move(*launched).close();
    // The kill path counts as success, since close reports an error only when the kill or the
    // second wait fails.
    EXPECT_TRUE(closed.has_value()) << (closed ? std::string() : closed.error().to_string());
  });
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

TEST(ChromiumProcessBrowserTest, DroppingALaunchedBrowserKillsItAndRemovesItsProfile) {
  fs::path profile;
  pid_t pgid = -1;
  run_async([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_headless();
    if (!launched) {
      ADD_FAILURE() << launched.error();
      co_return;
    }
    profile = launched->profile_dir();
    // The ChromiumProcess is destroyed without close when this coroutine's frame ends.
    pgid = launched->process_group_id();
  });
  // The profile must already be gone here, while group members may linger briefly and are polled
  // for.
  EXPECT_FALSE(fs::exists(profile));
  // Polls for up to 400 × 25 ms = 10 s before requiring an empty group.
  for (int i = 0; i < 400 && !base::posix::process_group_live_members(pgid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

// A close abandoned part-way (its caller's deadline passed) still kills the group and deletes the
// profile as it unwinds.
TEST(ChromiumProcessBrowserTest, AbortedCloseStillKillsTheBrowserAndRemovesItsProfile) {
  fs::path profile;
  pid_t pgid = -1;
  run_async([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_headless();
    if (!launched) {
      ADD_FAILURE() << launched.error();
      co_return;
    }
    profile = launched->profile_dir();
    pgid = launched->process_group_id();
    ::killpg(pgid, SIGSTOP);
    // spawn runs close as its own task so it can be aborted from here; the launched object now
    // lives in that task.
    auto closing = async::spawn(co_await asio::this_coro::executor, std::move(*launched).close());
    co_await async::sleep_for(std::chrono::milliseconds(500));  // inside the close's first 2 s wait
    // Aborting destroys the close's frame, and unwinding its locals is what must kill the group
    // and delete the profile.
    closing.abort();
    auto joined = co_await closing.join();
    // An aborted task yields no value from join.
    EXPECT_FALSE(joined.has_value());
  });
  EXPECT_FALSE(fs::exists(profile));
  for (int i = 0; i < 400 && !base::posix::process_group_live_members(pgid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

}  // namespace
}  // namespace kestrane::chromium
