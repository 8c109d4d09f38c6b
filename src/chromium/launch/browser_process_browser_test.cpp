/*
 * Runs the launcher against a real installed Chromium. It starts the browser headless through
 * start_browser_process, checks that the live process carries the switches chromium_arguments
 * builds, and checks that a clean group shutdown maps to a successful process outcome. It also
 * probes the same executable for its product and version. Each coroutine runs to completion inside
 * run_async, so the StartedBrowser is destroyed when its lambda ends, and the checks after it see
 * what that destruction left behind.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "chromium/discovery/discovery.hpp"
#include "chromium/launch/browser_process.hpp"
#include "testing/blocking_pool.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrane::testing::run_async;

using kestrane::testing::test_blocking_pool;

// Splits /proc/<pid>/cmdline, where each argument ends with a NUL byte, into separate strings; for
// example "a\0b\0" gives {"a", "b"}, and any text after the last NUL is not kept.
std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = kestrane::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(BrowserProcessBrowserTest, DebianChromiumGetsOurArgumentsAndShutsDownCleanly) {
  fs::path profile;
  run_async([&]() -> asio::awaitable<void> {
    model::PortablePath executable(kestrane::testing::kChromiumExecutable);
    std::vector<std::string> extra;
    auto started = co_await start_browser_process(executable, extra, true, test_blocking_pool());
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return;
    }
    profile = started->profile.path();
    EXPECT_EQ(started->endpoint.href().rfind("ws://127.0.0.1:", 0), 0u) << started->endpoint.href();

    // Debian's wrapper execs the real binary with its own flags first, and Chromium rewrites its
    // process title with the URL moved ahead of the switches: compare the switches at the tail.
    auto expected = chromium_arguments(profile.string(), extra, true, ::geteuid() == 0);
    EXPECT_EQ(expected.back(), "about:blank");
    expected.pop_back();
    auto actual = cmdline(started->group.id());
    // Only the first about:blank is erased, wherever the process title put it; the remaining
    // switches must then form the tail of the live command line, in the same order.
    auto blank = std::find(actual.begin(), actual.end(), "about:blank");
    EXPECT_NE(blank, actual.end());
    if (blank != actual.end()) actual.erase(blank);
    EXPECT_GE(actual.size(), expected.size());
    if (actual.size() >= expected.size()) {
      EXPECT_EQ(std::vector<std::string>(actual.end() - static_cast<std::ptrdiff_t>(expected.size()), actual.end()),
                expected);
    }

    EXPECT_FALSE(started->group.live_members().empty());
    // The group must report no live member once shutdown returns, before the monitor is asked,
    // with a 10 s bound, for the exit outcome that map_process_task must accept together with the
    // kept diagnostics.
    auto shut = co_await started->group.shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_TRUE(started->group.live_members().empty());
    auto outcome = co_await started->monitor.wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(outcome.has_value());
    if (outcome) {
      EXPECT_TRUE(map_process_task(*outcome, started->diagnostics).has_value());
    }
  });
  // Checked after run_async returns: by then the StartedBrowser has been destroyed, and destroying
  // it deletes the profile, so the recorded path must be set but no longer exist.
  EXPECT_FALSE(profile.empty());
  EXPECT_FALSE(fs::exists(profile));
}

TEST(BrowserProcessBrowserTest, ProbesDebianChromium) {
  std::optional<model::Result<model::BrowserInfo>> info;
  run_async([&]() -> asio::awaitable<void> {
    model::PortablePath path(kestrane::testing::kChromiumExecutable);
    // The executable is probed as a system browser and must be identified as Chromium with a
    // non-empty version string.
    info.emplace(co_await probe(path, model::BrowserSource::System));
  });
  ASSERT_TRUE(info->has_value()) << info->error();
  EXPECT_EQ((*info)->product, model::BrowserProduct::Chromium);
  EXPECT_FALSE((*info)->version.empty());
}

}  // namespace
}  // namespace kestrane::chromium
