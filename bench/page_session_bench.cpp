// A page's life in one headless Chromium: create (proxy, context, target, session, companions,
// configuration) -> navigate to a local page -> close, 50 repetitions; the median is the figure. The
// raw benchmark sends the DevTools commands a bare capture needs for the same life (context, target,
// flat session, Page.enable, navigate to the load event, disposal), so the difference between the two
// is the time spent in Kestrane's own steps. Counters split the page's life into its three phases.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "browser_bench_support.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/transport/test_support.hpp"
#include "skip.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

using kestrane::testing::run_awaitable;

namespace {

namespace asio = boost::asio;
namespace json = kestrane::base::json;
using namespace kestrane::chromium;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One browser, one connection and one page server for every repetition.
struct Fixture : kestrane::bench::BrowserConnection {
  kestrane::testing::HttpServer server;

  Fixture() {
    if (!failure.empty()) return;
    if (auto started = server.start(); !started) failure = started.error();
    server.serve("/page", "<!doctype html><title>bench</title><p>local page</p><img src=\"/i.png\">");
    server.serve("/i.png", kestrane::testing::HttpReply::text("png", "image/png"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PageCreateNavigateClose(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const kestrane::base::Url url = kestrane::base::Url::parse(f.server.url("/page")).value();
  page::PageOptions options;
  options.target_limits = {16, 32};
  options.resource_limits = {1 << 20, 8 << 20};
  options.install_collector = true;
  for (auto _ : state) {
    auto start = Clock::now();
    auto created = run_awaitable(f.io, page::ChromiumPage::create_with_target_limits(
                                           *f.client, kestrane::model::policy::BrowserEnvironment{}, options));
    if (!created) {
      kestrane::bench::skip_with_error(state, created.error().to_string());
      break;
    }
    const double create_ms = ms_since(start);
    auto navigate_start = Clock::now();
    auto navigated = run_awaitable(f.io, created.value()->navigate(url, std::chrono::seconds(30), 5,
                                                                   kestrane::model::policy::ReadinessMode::Load));
    if (!navigated) {
      kestrane::bench::skip_with_error(state, navigated.error().to_string());
      break;
    }
    const double navigate_ms = ms_since(navigate_start);
    auto close_start = Clock::now();
    auto closed = run_awaitable(f.io, page::ChromiumPage::close(std::move(created).value()));
    if (!closed) {
      kestrane::bench::skip_with_error(state, closed.error().to_string());
      break;
    }
    const double close_ms = ms_since(close_start);
    state.SetIterationTime(ms_since(start) / 1000.0);
    state.counters["create_ms"] = create_ms;
    state.counters["navigate_ms"] = navigate_ms;
    state.counters["close_ms"] = close_ms;
  }
}
BENCHMARK(BM_PageCreateNavigateClose)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Phases {
  double create_ms = 0;
  double navigate_ms = 0;
  double close_ms = 0;
};

// The raw life of one page; the failure's text, empty on success.
asio::awaitable<std::string> raw_life(CdpClient c, std::string url, Phases& phases) {
  const auto start = Clock::now();
  auto page = co_await kestrane::bench::open_raw_page(c);
  if (!page) co_return page.error();
  phases.create_ms = ms_since(start);
  const auto navigate_start = Clock::now();
  if (std::string failure = co_await kestrane::bench::navigate_raw_page_to_load(c, *page, std::move(url));
      !failure.empty())
    co_return failure;
  phases.navigate_ms = ms_since(navigate_start);
  const auto close_start = Clock::now();
  if (std::string failure = co_await kestrane::bench::dispose_raw_page(c, *page); !failure.empty()) co_return failure;
  phases.close_ms = ms_since(close_start);
  co_return std::string();
}

// The same life over raw DevTools commands, without proxy, companions or configuration.
void BM_RawDevToolsCommands(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::string url = f.server.url("/page");
  for (auto _ : state) {
    Phases phases;
    auto start = Clock::now();
    std::string failure = run_awaitable(f.io, raw_life(*f.client, url, phases));
    if (!failure.empty()) {
      kestrane::bench::skip_with_error(state, failure);
      break;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    state.counters["create_ms"] = phases.create_ms;
    state.counters["navigate_ms"] = phases.navigate_ms;
    state.counters["close_ms"] = phases.close_ms;
  }
}
BENCHMARK(BM_RawDevToolsCommands)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
