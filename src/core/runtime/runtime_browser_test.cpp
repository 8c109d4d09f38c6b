// The runtime over the real Chromium backend and Debian's Chromium.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/capture_service/job.hpp"
#include "core/runtime/pages.hpp"
#include "testing/chromium.hpp"
#include "testing/core/test_support.hpp"
#include "testing/process.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose command line mentions `needle`, with whether each is a browser's main process.
std::vector<std::pair<pid_t, bool>> processes_mentioning(const std::string& needle) {
  std::vector<std::pair<pid_t, bool>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = kestrane::testing::read_proc_file(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string s = kestrane::testing::read_proc_file(e.path() / "stat");
    const auto close = s.rfind(')');
    if (close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z') continue;  // zombie
    out.emplace_back(std::stoi(name), cmdline.find("--type=") == std::string::npos);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return done();
}

class RuntimeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_)
      ::setenv("TMPDIR", previous_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  KestraneBuilder builder() {
    KestraneBuilder b;
    b.browser_path(fs::path(kestrane::testing::kChromiumExecutable))
        .browser_source(model::BrowserSourcePolicy::System)
        .browser_installation(model::BrowserInstallationPolicy::ExistingOnly)
        .cache_dir(cache.path() / "browsers");
    return b;
  }

  kestrane::testing::TempDir tmp;
  kestrane::testing::TempDir cache;
  std::optional<std::string> previous_;
};

TEST_F(RuntimeBrowserTest, RecyclingAfterOneJobStartsANewBrowserAndCloseLeavesNothing) {
  async::Runtime rt({.worker_threads = 3});
  const fs::path dir = tmp.path();
  auto engine = builder().recycle_after_jobs(1).build();
  ASSERT_TRUE(engine) << engine.error();
  auto runtime = engine->runtime();
  std::vector<std::string> browsers;
  for (int i = 0; i < 2; ++i) {
    auto info = run_awaitable(rt, runtime->ensure_browser(std::nullopt));
    ASSERT_TRUE(info) << info.error();
    auto running = processes_mentioning(dir.string());
    auto main = std::find_if(running.begin(), running.end(), [](const auto& p) { return p.second; });
    ASSERT_NE(main, running.end());
    browsers.push_back(std::to_string(main->first));
    // One finished capture job makes the recycle due; the registry's idle check closes the browser.
    auto id = model::CaptureId::generate(std::chrono::system_clock::now());
    ASSERT_TRUE(runtime->register_job(id, std::make_shared<JobControl>(async::CancellationToken())));
    runtime->unregister_job(id, rt.executor());
    ASSERT_TRUE(eventually([&] { return processes_mentioning(dir.string()).empty(); }, 20s));
  }
  EXPECT_NE(browsers[0], browsers[1]) << "the second acquisition started a new browser process";
  ASSERT_TRUE(run_awaitable(rt, engine->close()));
  EXPECT_TRUE(processes_mentioning(dir.string()).empty());
}

// A browser that stops answering (SIGSTOP) must not make close leave a process, the profile or the
// browser's own temporary files behind.
TEST_F(RuntimeBrowserTest, CloseWithAStoppedBrowserLeavesNoProcessAndNoFiles) {
  async::Runtime rt({.worker_threads = 3});
  const fs::path dir = tmp.path();
  auto engine = builder().build();
  ASSERT_TRUE(engine) << engine.error();
  auto runtime = engine->runtime();
  auto info = run_awaitable(rt, runtime->ensure_browser(std::nullopt));
  ASSERT_TRUE(info) << info.error();
  auto running = processes_mentioning(dir.string());
  auto main = std::find_if(running.begin(), running.end(), [](const auto& p) { return p.second; });
  ASSERT_NE(main, running.end());
  // The whole group stops: the connection close then waits too, and the backend's own close
  // outlasts its stage.
  ASSERT_EQ(::killpg(::getpgid(main->first), SIGSTOP), 0);

  auto closed = run_awaitable(rt, engine->close());
  if (!closed) {
    EXPECT_EQ(closed.error().message, "browser backend did not stop before the shutdown deadline");
  }
  // The files are gone when close returns (a command line exits right after); killed processes
  // may take a moment to leave /proc.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << ::testing::PrintToString(left);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(dir.string()).empty(); }, 10s));
}

}  // namespace
}  // namespace kestrane::core
