// Headless Chromium for tests: a fresh private profile per launch, DevTools on an ephemeral port,
// the whole process group killed and reaped on shutdown. Tests that use it carry the CTest label
// `browser`.
//
// The browser is killed if the thread that launched it dies (a crashing test leaves nothing behind),
// so launch it from the test's own thread, not from a short-lived helper thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::testing {

inline constexpr const char* kChromiumExecutable = "/usr/bin/chromium";

// Flags every test browser gets: headless, the given profile, no first-run UI, and the switches that
// keep it quiet on a closed network; --no-sandbox only when running as root.
std::vector<std::string> chromium_base_flags(const std::filesystem::path& profile_dir);

// The contents of a profile's DevToolsActivePort file: the port on the first line and the browser
// target's path ("/devtools/browser/<id>") on the second.
struct DevToolsActivePort {
  std::uint16_t port = 0;
  std::string browser_path;
};
// nullopt while the file is incomplete or malformed.
std::optional<DevToolsActivePort> parse_devtools_active_port(std::string_view text);

struct ChromiumOptions {
  std::string executable = kChromiumExecutable;
  std::vector<std::string> extra_flags;  // placed after the base flags, before the initial URL
  std::chrono::milliseconds startup_timeout{30000};
};

class Chromium {
 public:
  static base::Result<std::unique_ptr<Chromium>, std::string> launch(const ChromiumOptions& options = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  std::uint16_t port() const { return endpoint_.port; }
  const std::string& browser_path() const { return endpoint_.browser_path; }
  // "ws://127.0.0.1:<port>/devtools/browser/<id>"
  std::string websocket_url() const;
  // The process group id (the browser's own pid).
  pid_t pid() const { return process_.pid(); }
  bool running() { return !process_.poll(); }
  const std::filesystem::path& profile_dir() const { return profile_; }
  const std::filesystem::path& log_path() const { return log_; }
  std::string log_tail(std::size_t max_bytes = 4000) const;

  // Terminates the process group, reaps it and removes the profile. Idempotent.
  void shutdown();

 private:
  Chromium() = default;

  std::unique_ptr<TempDir> dir_;
  std::filesystem::path profile_;
  std::filesystem::path log_;
  ProcessGroup process_;
  DevToolsActivePort endpoint_;
};

// Fixture: a browser per test, launched in SetUp (a failed launch fails the test) and shut down in
// TearDown; the browser log is printed when the test failed.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to pass extra flags.
  virtual ChromiumOptions chromium_options() const { return {}; }

  Chromium& browser() { return *browser_; }

 private:
  std::unique_ptr<Chromium> browser_;
};

}  // namespace kestrane::testing
