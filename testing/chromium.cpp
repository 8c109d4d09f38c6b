/*
 * Starts a headless Chromium for tests in one of two ways and records the port, path and URL of
 * its DevTools endpoint. The product path runs the browser through a shell wrapper that adds the
 * parent-death prefix. The stock path spawns the browser directly with the base flags and an
 * ephemeral debugging port. State holds the IO thread, a one-thread blocking pool, the stderr
 * diagnostics and whichever launch was made; pid, running and shutdown choose the product launch
 * when `started` is set and the stock group otherwise. The destructor and the fixture's TearDown
 * both end in shutdown, which is the only place State is released.
 */
#include "testing/chromium.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "base/json/value.hpp"
#include "chromium/launch/browser_process.hpp"
#include "chromium/launch/diagnostics.hpp"
#include "testing/io_thread.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Wraps text in single quotes for /bin/sh; an embedded quote closes the quoted run, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The stderr text is appended only when the "browserStderr" detail exists and holds a string;
// otherwise the plain error text is returned.
std::string describe(const model::KestraneError& error) {
  std::string text = error.to_string();
  if (const auto* lines = error.detail("browserStderr")) {
    if (const auto* stderr_text = lines->as_string()) text += "; browser stderr:\n" + stderr_text->str();
  }
  return text;
}

}  // namespace

struct Chromium::State {
  // Declared first so that they go last: the browser's monitor runs on `io`, file reads on `blocking`.
  IoThread io;
  async::BlockingPool blocking{1, std::nullopt, "kestrane-test"};
  std::unique_ptr<TempDir> dir;  // a stock browser's profile
  // The stderr callback of a stock spawn captures a copy of this object, and log_tail reads its
  // snapshot.
  chromium::BrowserDiagnostics diagnostics;
  std::optional<chromium::StartedBrowser> started;  // the product's launch
  ProcessGroup stock;                               // a stock browser
};

std::vector<std::string> chromium_base_flags(const fs::path& profile_dir) {
  std::vector<std::string> flags = {
      "--headless",
      "--user-data-dir=" + profile_dir.string(),
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
  };
  // --no-sandbox is appended after the quiet switches, and only when running_as_root reports true.
  if (running_as_root()) flags.push_back("--no-sandbox");
  return flags;
}

// The mutex guards the static map, and the static TempDir keeps every script until static
// destruction. A wrapper is named after the map size at insertion, so the first executable gets
// chromium-0 and the second chromium-1. A repeated executable gets its existing path back without
// the script being rewritten.
fs::path parent_death_wrapper(const std::string& executable) {
  static std::mutex mutex;
  static TempDir dir("kestrane-chromium-");
  static std::map<std::string, fs::path> wrappers;
  std::lock_guard lock(mutex);
  auto [at, added] = wrappers.try_emplace(executable, dir / ("chromium-" + std::to_string(wrappers.size())));
  if (added) {
    // The script execs the quoted prefix parts and then the quoted executable, with "$@" passing
    // the browser's arguments through unchanged, so the shell is replaced instead of staying as a
    // parent.
    std::string script = "#!/bin/sh\nexec";
    for (const auto& part : parent_death_prefix()) script += " " + shell_quote(part);
    script += " " + shell_quote(executable) + " \"$@\"\n";
    write_file(at->second, script);
    // Without the owner execute bit the launch could not run the script.
    fs::permissions(at->second, fs::perms::owner_all);
  }
  return at->second;
}

Chromium::Chromium() : state_(std::make_unique<State>()) {}

Chromium::~Chromium() { shutdown(); }

base::Result<std::unique_ptr<Chromium>, std::string> Chromium::launch(const ChromiumOptions& options) {
  // The product checks the program it starts, which here is a wrapper: check the browser itself.
  if (::access(options.executable.c_str(), X_OK) != 0) {
    return base::err("cannot execute " + options.executable + ": " + std::strerror(errno));
  }
  become_subreaper();
  // The constructor is private, so make_unique cannot reach it and new is used directly.
  std::unique_ptr<Chromium> browser(new Chromium());
  State& state = *browser->state_;
  // Starts as an empty success, and each branch overwrites it before the port and URL are read.
  model::Result<base::Url> endpoint = base::Url();
  if (!options.stock) {
    const model::PortablePath executable(parent_death_wrapper(options.executable).string());
    // run blocks until the coroutine finishes, which keeps the by-reference captures of
    // executable, options and state valid.
    auto started = state.io.run([&]() -> asio::awaitable<model::Result<chromium::StartedBrowser>> {
      co_return co_await chromium::start_browser_process(executable, options.extra_flags, true, state.blocking,
                                                         options.startup_timeout);
    });
    // Returning here destroys browser, and its destructor runs shutdown.
    if (!started) return base::err(describe(started.error()));
    state.started.emplace(std::move(*started));
    // Copied so that log_tail has the product launch's stderr lines as well.
    state.diagnostics = state.started->diagnostics;
    browser->profile_ = state.started->profile.path();
    endpoint = state.started->endpoint;
  } else {
    state.dir = std::make_unique<TempDir>("kestrane-chromium-");
    browser->profile_ = *state.dir / "profile";
    // Mode 0700 keeps the profile private to the owner; mkdir also fails if the directory already
    // exists.
    if (::mkdir(browser->profile_.c_str(), 0700) != 0) {
      return base::err("cannot create profile " + browser->profile_.string() + ": " + std::strerror(errno));
    }
    std::vector<std::string> argv = {options.executable};
    for (auto& flag : chromium_base_flags(browser->profile_)) argv.push_back(std::move(flag));
    // Port 0 lets the browser pick a free port, which wait_for_endpoint then learns through the
    // profile directory.
    argv.push_back("--remote-debugging-port=0");
    argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
    // Final argv order: executable, base flags, debugging port, extra flags, initial URL.
    argv.push_back("about:blank");
    SpawnOptions spawn_options;
    spawn_options.stderr_line = [diagnostics = state.diagnostics](std::string line) {
      diagnostics.push(std::move(line));
    };
    auto spawned = ProcessGroup::spawn(argv, std::move(spawn_options));
    if (!spawned) return base::err(std::move(spawned).error());
    state.stock = std::move(*spawned);
    endpoint = state.io.run([&] {
      return chromium::wait_for_endpoint(browser->profile_, state.stock.group(), state.blocking,
                                         options.startup_timeout);
    });
    if (!endpoint) {
      // The tail is read before shutdown, because shutdown resets state_ and log_tail would then
      // return an empty string.
      std::string message = describe(endpoint.error()) + "; log:\n" + browser->log_tail();
      browser->shutdown();
      return base::err(std::move(message));
    }
  }
  // A URL without a port leaves port_ at 0.
  browser->port_ = endpoint->port().value_or(0);
  browser->browser_path_ = endpoint->pathname();
  browser->websocket_url_ = endpoint->href();
  return browser;
}

pid_t Chromium::pid() const {
  if (!state_) return -1;
  return state_->started ? state_->started->group.id() : state_->stock.pid();
}

bool Chromium::running() const {
  if (!state_) return false;
  return state_->started ? !state_->started->monitor.finished() : state_->stock.running();
}

// Keeps only the last max_bytes bytes: 5000 bytes of lines with the default 4000 drops the first
// 1000, which may cut a line partway.
std::string Chromium::log_tail(std::size_t max_bytes) const {
  if (!state_) return {};
  std::string text;
  for (const auto& line : state_->diagnostics.snapshot().lines) text += line + "\n";
  if (text.size() > max_bytes) text.erase(0, text.size() - max_bytes);
  return text;
}

// Resetting state_ makes every later call return at once, which is what makes shutdown idempotent;
// pid then returns -1.
void Chromium::shutdown() {
  if (!state_) return;
  if (auto& started = state_->started) {
    // Runs on the IO thread and blocks until the group is shut down and the monitor has finished.
    state_->io.run([&] { return shut_down(started->group, started->monitor); });
    started.reset();  // deletes the profile, now that nothing writes to it
  }
  // Called in both modes; in the product mode stock is the default-constructed group.
  state_->stock.terminate();
  state_.reset();
}

void ChromiumTest::SetUp() {
  auto launched = Chromium::launch(chromium_options());
  // A failed ASSERT_TRUE returns from SetUp and leaves browser_ null, which TearDown checks.
  ASSERT_TRUE(launched) << launched.error();
  browser_ = std::move(launched).value();
}

void ChromiumTest::TearDown() {
  if (!browser_) return;
  // Printed before shutdown, which would discard the diagnostics.
  if (HasFailure()) std::cerr << "--- chromium log (tail) ---\n" << browser_->log_tail() << "\n---\n";
  browser_->shutdown();
  browser_.reset();
}

}  // namespace kestrane::testing
