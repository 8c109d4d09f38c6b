// Local browser launch and close against Debian's Chromium, 10 runs each: launch to ready (profile,
// spawn, endpoint, DevTools connection, downloads denied, keeper context and page), start to endpoint
// (the browser is then closed as a launch would close it, and must leave nothing in TMPDIR) and close
// (keeper disposed, Browser.close, exit, group shut down, profile removed).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "chromium/launch/browser_process.hpp"
#include "chromium/launch/chromium_process.hpp"
#include "chromium/transport/client.hpp"
#include "skip.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrane::chromium::CdpClient;
using kestrane::chromium::ChromiumProcess;
using kestrane::chromium::StartedBrowser;
using kestrane::testing::run_async;

using Clock = std::chrono::steady_clock;

kestrane::async::BlockingPool& blocking_pool() {
  static kestrane::async::BlockingPool pool(2);
  return pool;
}

asio::awaitable<kestrane::model::Result<ChromiumProcess>> launch() {
  kestrane::model::PortablePath executable(kestrane::testing::kChromiumExecutable);
  std::vector<std::string> extra;
  co_return co_await ChromiumProcess::launch(executable, extra, true, blocking_pool());
}

void BM_LaunchToReady(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<std::string> failure;
    run_async([&]() -> asio::awaitable<void> {
      auto start = Clock::now();
      auto browser = co_await launch();
      auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (!browser) {
        failure = browser.error().to_string();
        co_return;
      }
      state.SetIterationTime(elapsed);
      (void)co_await std::move(*browser).close();
    });
    if (failure) {
      kestrane::bench::skip_with_error(state, *failure);
      break;
    }
  }
}
BENCHMARK(BM_LaunchToReady)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Chromium keeps per-run "org.chromium.Chromium.*" directories in TMPDIR and removes them only when it
// closes normally. The start-to-endpoint case runs with TMPDIR pointing at a directory of its own and
// fails when anything of the browser's is left there after a run.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    std::string pattern = (fs::temp_directory_path() / "kestrane-launch-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
      ::setenv("TMPDIR", dir_.c_str(), 1);
    }
  }
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

  bool ok() const { return !dir_.empty(); }
  // Names of whatever is in the directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  std::optional<std::string> old_;
  fs::path dir_;
};

// Closes a browser started without a client as ChromiumProcess::close does: "Browser.close" over a
// connection of its own, a bounded wait for the exit, then the group's shutdown.
asio::awaitable<void> close_started(StartedBrowser& browser) {
  const std::string endpoint = browser.endpoint.href();
  auto connected = co_await CdpClient::connect(endpoint);
  if (connected) {
    CdpClient client = std::move(*connected);
    client.set_owned_browser(true);
    kestrane::base::json::Value no_params = kestrane::base::json::Object{};
    (void)co_await client.command_with_timeout("Browser.close", std::move(no_params), std::nullopt,
                                               kestrane::chromium::kBrowserCloseTimeout);
    (void)co_await client.close();
  }
  (void)co_await browser.monitor.wait_for(kestrane::chromium::kExitWait);
  (void)co_await browser.group.shutdown();
}

// The part before the DevTools connection: profile, spawn and the endpoint wait.
void BM_StartToEndpoint(benchmark::State& state) {
  const PrivateTmpdir tmpdir;
  if (!tmpdir.ok()) {
    state.SkipWithError("cannot create a private TMPDIR");
    return;
  }
  for (auto _ : state) {
    std::optional<std::string> failure;
    run_async([&]() -> asio::awaitable<void> {
      kestrane::model::PortablePath executable(kestrane::testing::kChromiumExecutable);
      std::vector<std::string> extra;
      auto start = Clock::now();
      auto started = co_await kestrane::chromium::start_browser_process(executable, extra, true, blocking_pool());
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (!started) {
        failure = started.error().to_string();
        co_return;
      }
      co_await close_started(*started);
    });
    if (!failure) {
      // The profile went with the run's StartedBrowser; nothing else may stay.
      if (auto left = tmpdir.leftovers(); !left.empty()) failure = "the browser left " + left.front() + " in TMPDIR";
    }
    if (failure) {
      kestrane::bench::skip_with_error(state, *failure);
      break;
    }
  }
}
BENCHMARK(BM_StartToEndpoint)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Close(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<std::string> failure;
    run_async([&]() -> asio::awaitable<void> {
      auto browser = co_await launch();
      if (!browser) {
        failure = browser.error().to_string();
        co_return;
      }
      auto start = Clock::now();
      auto closed = co_await std::move(*browser).close();
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (!closed) failure = closed.error().to_string();
    });
    if (failure) {
      kestrane::bench::skip_with_error(state, *failure);
      break;
    }
  }
}
BENCHMARK(BM_Close)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
