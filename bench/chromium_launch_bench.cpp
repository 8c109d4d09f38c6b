// Local browser launch and close against Debian's Chromium, 10 runs each: launch to ready (profile,
// spawn, endpoint, DevTools connection, downloads denied, keeper context and page) and close
// (keeper disposed, Browser.close, exit, group shut down, profile removed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "chromium/launch/chromium_process.hpp"
#include "chromium/run_async_test_support.hpp"
#include "testing/chromium.hpp"

namespace {

namespace asio = boost::asio;
using kestrane::chromium::ChromiumProcess;
using kestrane::chromium::testing::run_async;
using Clock = std::chrono::steady_clock;

asio::awaitable<kestrane::model::Result<ChromiumProcess>> launch() {
  kestrane::model::PortablePath executable(kestrane::testing::kChromiumExecutable);
  std::vector<std::string> extra;
  co_return co_await ChromiumProcess::launch(executable, extra, true);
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
      state.SkipWithError(failure->c_str());
      break;
    }
  }
}
BENCHMARK(BM_LaunchToReady)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The part before the DevTools connection: profile, spawn and the endpoint wait.
void BM_StartToEndpoint(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<std::string> failure;
    run_async([&]() -> asio::awaitable<void> {
      kestrane::model::PortablePath executable(kestrane::testing::kChromiumExecutable);
      std::vector<std::string> extra;
      auto start = Clock::now();
      auto started = co_await kestrane::chromium::start_browser_process(executable, extra, true);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (!started) {
        failure = started.error().to_string();
        co_return;
      }
      (void)co_await started->group.shutdown();
    });
    if (failure) {
      state.SkipWithError(failure->c_str());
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
      state.SkipWithError(failure->c_str());
      break;
    }
  }
}
BENCHMARK(BM_Close)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
