#include "chromium/backend/backend.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "async/sleep.hpp"
#include "chromium/backend/doctor.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::chromium {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::request::BrowserSpec;

TEST(ChromiumBackend, FrameLimitBoundsTheTargetManager) {
  struct Case {
    std::uint32_t limit;
    std::uint64_t frames;
    std::uint64_t targets;
  };
  const Case cases[] = {{0, 0, 1}, {1, 0, 1}, {2, 1, 4}, {256, 255, 1020}, {257, 256, 1024}, {1000, 999, 1024}};
  for (const auto& c : cases) {
    page::FrameTargetLimits got = target_limits_for(c.limit);
    EXPECT_EQ(got.maximum_frames, c.frames) << c.limit;
    EXPECT_EQ(got.maximum_targets, c.targets) << c.limit;
  }
}

TEST(ChromiumBackend, RecoveryActionsAndOutputKinds) {
  auto error = model::KestraneError("kestrane.browser.unavailable", "none found");
  EXPECT_EQ(recovery_action(error), (model::RecoveryAction{"kestrane.browser.unavailable", "none found", "", {}}));
  EXPECT_EQ(io_error_kind(EACCES), 1u);
  EXPECT_EQ(io_error_kind(EEXIST), 12u);
  EXPECT_EQ(io_error_kind(EHWPOISON), 41u);
}

// Acquisitions of a script standing in for a browser: its version probe and its launch run side by
// side, and whatever order they end in, the probe decides and nothing of a stopped launch is left.
class ProbedLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* previous = ::getenv("TMPDIR")) previous_tmpdir_ = previous;
    ::setenv("TMPDIR", profiles_.path().c_str(), 1);  // where the launch makes its profile
  }
  void TearDown() override {
    if (previous_tmpdir_)
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Shell that writes the pid file whole (renamed into place), so a reader never sees it empty.
  std::string record_pid(const char* name) const {
    const std::string path = (dir_ / name).string();
    return "echo $$ > '" + path + ".tmp' && mv '" + path + ".tmp' '" + path + "'";
  }
  // `version` answers --version; as a browser the script records its pid, then runs `launch` with
  // $profile set.
  fs::path fake_browser(const std::string& version, const std::string& launch) {
    fs::path script = dir_ / "browser";
    kestrane::testing::write_file(
        script,
        "#!/bin/sh\n"
        "if [ \"$1\" = --version ]; then " +
            record_pid("probe.pid") + "; " + version +
            "; exit; fi\n"
            "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n" +
            record_pid("browser.pid") + "\n" + launch + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  // The recorded processes that are still there (unreaped ones included).
  std::vector<std::string> live_processes() const {
    std::vector<std::string> out;
    for (const char* name : {"probe.pid", "browser.pid"}) {
      if (!fs::exists(dir_ / name)) continue;
      pid_t pid = std::stoi(kestrane::testing::read_file(dir_ / name));
      if (::kill(pid, 0) == 0 || errno != ESRCH) out.push_back(name);
    }
    return out;
  }
  bool leftovers() const { return !live_processes().empty() || !fs::is_empty(profiles_.path()); }

  static browser::BrowserAcquireRequest request(BrowserSpec spec) {
    browser::BrowserAcquireRequest out;
    out.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
    out.browser = std::move(spec);
    out.headless = true;
    return out;
  }
  ChromiumBackendOptions options_for(const fs::path& script) const {
    ChromiumBackendOptions options;
    options.cache_dir = (dir_ / "cache").string();
    options.discovery.source_policy = model::BrowserSourcePolicy::System;
    options.discovery.system_locations = SystemLocations{{script.string()}, {}};
    return options;
  }

  kestrane::testing::TempDir dir_;
  kestrane::testing::TempDir profiles_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(ProbedLaunch, TheProbeDecidesWhicheverEndsFirst) {
  const std::string publish = "printf '1\\n/devtools/browser/none\\n' > \"$profile/DevToolsActivePort\"; exec sleep 30";
  struct Case {
    const char* name;
    std::string version;
    std::string launch;
    const char* code;
    std::string message;  // "{path}" stands for the script
  };
  const Case cases[] = {
      {"an old browser: the waiting launch is stopped", "echo 'Chromium 119.0.6045.0'", "exec sleep 30",
       "kestrane.browser.incompatible", "browser major 119 is older than the minimum supported major 120"},
      {"an unrecognised answer", "echo 'Firefox 130.0'", "exec sleep 30", "kestrane.browser.version",
       "browser version output is unrecognized for `{path}`"},
      {"the launch failed first, then the probe", "sleep 0.3; echo 'Chromium 130.0.0.0'; exit 1", publish,
       "kestrane.browser.probe", "browser version probe failed for `{path}`: version probe exited unsuccessfully"},
      {"the launch fails while a sound probe runs", "sleep 0.3; echo 'Chromium 130.0.0.0'; exit 0", "exit 3",
       "kestrane.browser.launch", "Chromium exited during startup"},
      {"both fail: the probe's error", "exit 1", "exit 3", "kestrane.browser.probe",
       "browser version probe failed for `{path}`: version probe exited unsuccessfully"},
  };
  for (const Case& c : cases) {
    for (bool explicit_selection : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (explicit_selection ? " (explicit)" : " (discovered)"));
      fs::remove(dir_ / "probe.pid");
      fs::remove(dir_ / "browser.pid");
      const fs::path script = fake_browser(c.version, c.launch);
      std::string message = c.message;
      if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, script.string());
      BrowserSpec spec =
          explicit_selection ? BrowserSpec::executable(model::PortablePath(script.string())) : BrowserSpec();
      std::optional<model::Result<std::unique_ptr<browser::BrowserLease>>> got;
      kestrane::testing::run_async([&]() -> asio::awaitable<void> {
        ChromiumBackend backend(options_for(script));
        async::CancellationToken token;
        got.emplace(co_await backend.acquire(request(spec), token));
        (void)co_await backend.close();
      });
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().code.str(), c.code);
      EXPECT_EQ(got->error().message, message);
      EXPECT_EQ(live_processes(), std::vector<std::string>{});
      EXPECT_TRUE(fs::is_empty(profiles_.path()));
    }
  }
}

// The acquisition abandoned while the probe and the launch both wait: both processes go and the
// profile is deleted.
TEST_F(ProbedLaunch, AnAbandonedAcquisitionLeavesNothing) {
  const fs::path script = fake_browser("exec sleep 30", "exec sleep 30");
  bool abandoned = false;
  bool cleaned = false;
  kestrane::testing::run_async([&]() -> asio::awaitable<void> {
    ChromiumBackend backend(options_for(script));
    async::CancellationToken token;
    auto cancel_once_both_run = [](fs::path dir, async::CancellationToken cancel) -> asio::awaitable<void> {
      for (int i = 0; i < 1000 && !(fs::exists(dir / "probe.pid") && fs::exists(dir / "browser.pid")); ++i) {
        co_await async::sleep_for(std::chrono::milliseconds(10));
      }
      cancel.cancel();
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, cancel_once_both_run(dir_.path(), token), asio::detached);
    const browser::BrowserAcquireRequest auto_request = request(BrowserSpec());
    auto acquired = co_await async::race_cancel(token, backend.acquire(auto_request, token));
    abandoned = !acquired.has_value();
    // The stopped launch cleans up on its own task.
    for (int i = 0; i < 1000 && leftovers(); ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
    cleaned = !leftovers();
    (void)co_await backend.close();
  });
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(cleaned) << ::testing::PrintToString(live_processes());
}

}  // namespace
}  // namespace kestrane::chromium
