// Headless Chromium for tests, launched through the product's launch path (throwaway profile, the
// product's switches, DevTools on an ephemeral port, supervised process group) and shut down with
// its whole process group. Tests that use it carry the CTest label `browser`.
//
// The browser is killed when its Chromium object's thread ends, so a test process that crashes
// leaves nothing behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kestrane::testing {

inline constexpr const char* kChromiumExecutable = "/usr/bin/chromium";

// Flags of a browser run without the product's launch path (--dump-dom, --screenshot, a stock
// control browser): headless, the given profile, no first-run UI, and the switches that keep it quiet
// on a closed network; --no-sandbox only when running as root.
std::vector<std::string> chromium_base_flags(const std::filesystem::path& profile_dir);

// What the fixture starts through the product's launch path for `executable`: a script that gives the
// browser a parent-death signal (posix_spawn cannot) and execs it. One per executable, shared by the
// test process and removed when it exits normally; a test that forks and launches in the child makes
// it first, so that the child leaves nothing of its own.
std::filesystem::path parent_death_wrapper(const std::string& executable);

struct ChromiumOptions {
  std::string executable = kChromiumExecutable;
  std::vector<std::string> extra_flags;  // after the launch's own switches, before the initial URL
  std::chrono::milliseconds startup_timeout{30000};
  // A stock browser: a plain profile and chromium_base_flags only, none of the product's switches or
  // profile preferences. For a control that must do what Chromium does by default (the product's
  // launch keeps WebRTC off non-proxied UDP, for one).
  bool stock = false;
};

// Thread safety: one thread at a time.
class Chromium {
 public:
  static base::Result<std::unique_ptr<Chromium>, std::string> launch(const ChromiumOptions& options = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  std::uint16_t port() const { return port_; }
  // "/devtools/browser/<id>"
  const std::string& browser_path() const { return browser_path_; }
  // "ws://127.0.0.1:<port>/devtools/browser/<id>"
  const std::string& websocket_url() const { return websocket_url_; }
  // The process group id (the browser's own pid); -1 once shut down.
  pid_t pid() const;
  bool running() const;
  const std::filesystem::path& profile_dir() const { return profile_; }
  // The end of what the browser wrote to standard error (the product's redacted lines, unless stock).
  std::string log_tail(std::size_t max_bytes = 4000) const;

  // Terminates the process group, reaps it and removes the profile. Idempotent.
  void shutdown();

  struct State;

 private:
  Chromium();

  std::unique_ptr<State> state_;
  std::filesystem::path profile_;
  std::uint16_t port_ = 0;
  std::string browser_path_;
  std::string websocket_url_;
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
