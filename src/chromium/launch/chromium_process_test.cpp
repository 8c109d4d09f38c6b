/*
 * Tests a launch that fails after the process is already running, using a shell script in place of
 * the browser. The script records the --user-data-dir it was given and its pid, and writes a
 * stderr line holding a secret-looking token. It then publishes a DevToolsActivePort naming an
 * endpoint nobody serves and execs sleep so the process stays alive under the same pid.
 */
#include "chromium/launch/chromium_process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/posix/process_group.hpp"
#include "testing/blocking_pool.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrane::testing::run_async;

using kestrane::testing::test_blocking_pool;

// A browser that publishes an endpoint nobody listens on: the connection fails after the process
// started, so the launch must kill it, keep its stderr and remove the profile.
TEST(ChromiumProcessTest, FailedConnectionCleansUpAndKeepsStderr) {
  kestrane::testing::TempDir dir;
  fs::path script = dir / "browser";
  kestrane::testing::write_file(
      script,
      "#!/bin/sh\n"
      "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n"
      "echo \"$profile\" > '" +
          (dir / "profile").string() +
          "'\n"
          "echo $$ > '" +
          (dir / "pid").string() +
          "'\n"
          "echo 'listening with token=abc' >&2\n"
          "printf '1\\n/devtools/browser/none\\n' > \"$profile/DevToolsActivePort\"\n"
          "exec sleep 30\n");
  ::chmod(script.c_str(), 0755);

  std::optional<model::Result<ChromiumProcess>> launched;
  run_async([&]() -> asio::awaitable<void> {
    model::PortablePath executable(script.string());
    std::vector<std::string> extra;
    launched.emplace(co_await ChromiumProcess::launch(executable, extra, true, test_blocking_pool()));
  });
  // A connect failure surfaces as kestrane.browser.cdp_connect with the stderr tail attached as
  // browserStderr.
  ASSERT_FALSE(launched->has_value());
  const auto& error = launched->error();
  EXPECT_EQ(error.code, "kestrane.browser.cdp_connect");
  ASSERT_NE(error.detail("browserStderr"), nullptr);
  // token=abc is a name=value word whose key names a secret, so its value becomes <redacted>; no
  // words follow, so nothing else is appended.
  EXPECT_EQ(*error.detail("browserStderr")->as_string(), "listening with token=<redacted>");

  std::string profile = kestrane::testing::read_file(dir / "profile");
  // Drops the newline that echo appended.
  profile.pop_back();
  EXPECT_FALSE(fs::exists(profile));
  // exec keeps the shell's pid, so this is the sleeping process; the test uses it as the group id,
  // which holds when the script leads its own group.
  pid_t pgid = std::stoi(kestrane::testing::read_file(dir / "pid"));
  // Polls for up to 400 × 25 ms = 10 s, since the killed group may take a moment to empty.
  for (int i = 0; i < 400 && !base::posix::process_group_live_members(pgid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(base::posix::process_group_live_members(pgid).empty());
}

}  // namespace
}  // namespace kestrane::chromium
