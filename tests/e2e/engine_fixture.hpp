// What every end-to-end fixture runs on: a private TMPDIR (the browser's profiles and staging files land
// where a test can look for them), a started test server and an engine over Debian's Chromium with
// loopback admitted. Fixtures derive from it beside ::testing::Test and call start_engine() in SetUp and
// stop_engine() in TearDown, then expect_nothing_left_behind() where every case must clean up after itself.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/kestrane.hpp"
#include "model/policy/network.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::e2e {

class EngineFixture {
 protected:
  explicit EngineFixture(std::string_view tmp_prefix = "kestrane-e2e-") : tmp{tmp_prefix} {}

  static model::policy::NetworkPolicy loopback_policy() {
    model::policy::NetworkRules rules;
    rules.allow_loopback = true;
    return model::policy::NetworkPolicy::custom(rules);
  }

  // `maximum_contexts` absent: the engine's default.
  void start_engine(std::optional<std::uint16_t> maximum_contexts = std::nullopt) {
    previous_tmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ASSERT_TRUE(server.start());
    core::KestraneBuilder builder;
    if (maximum_contexts) builder.maximum_contexts(*maximum_contexts);
    auto engine = builder.browser_path(std::filesystem::path(testing::kChromiumExecutable))
                      .browser_source(model::BrowserSourcePolicy::System)
                      .browser_installation(model::BrowserInstallationPolicy::ExistingOnly)
                      .cache_dir(tmp.path() / "browsers")
                      .network_policy(loopback_policy())
                      .build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
  }

  void stop_engine() {
    if (engine_) (void)kestrane::testing::run_awaitable(rt, engine_->close());
    engine_.reset();
    server.stop();
    if (previous_tmp_)
      ::setenv("TMPDIR", previous_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Once the engine is closed nothing of the browser remains: no process started with a path in the
  // private TMPDIR, and no profile ("kestrane-browser-*"), staging file or other entry in it but the
  // engine's browser cache.
  void expect_nothing_left_behind() const {
    // Chromium's zygotes lead groups of their own, out of reach of the browser's group kill: they end by
    // themselves once the browser is gone, which a loaded machine can delay past the engine's close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_mentioning(tmp.path().string()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(processes_mentioning(tmp.path().string()), std::vector<int>{});
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
      EXPECT_EQ(entry.path().filename(), "browsers") << "left behind: " << entry.path();
  }

  // Pids of live processes whose command line mentions `needle`.
  static std::vector<int> processes_mentioning(const std::string& needle) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string cmdline;
      try {
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::ios_base::failure&) {
        continue;  // the process ended while its command line was read
      }
      if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  }

  async::Runtime rt{{.worker_threads = 3}};
  testing::TempDir tmp;
  testing::HttpServer server;
  std::optional<core::Kestrane> engine_;

 private:
  std::optional<std::string> previous_tmp_;
};

}  // namespace kestrane::e2e
