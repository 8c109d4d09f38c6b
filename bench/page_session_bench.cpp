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

#include "chromium/page/chromium_page.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"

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
struct Fixture {
  asio::io_context io;
  std::unique_ptr<kestrane::testing::Chromium> browser;
  std::optional<CdpClient> client;
  kestrane::testing::HttpServer server;
  std::string failure;

  Fixture() {
    auto launched = kestrane::testing::Chromium::launch();
    if (!launched) {
      failure = launched.error();
      return;
    }
    browser = std::move(launched).value();
    auto connected = test::run(io, CdpClient::connect(browser->websocket_url()));
    if (!connected) {
      failure = connected.error().to_string();
      return;
    }
    client.emplace(std::move(connected).value());
    client->set_owned_browser(true);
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
    auto created = test::run(f.io, page::ChromiumPage::create_with_target_limits(
                                       *f.client, kestrane::model::policy::BrowserEnvironment{}, options));
    if (!created) {
      state.SkipWithError(created.error().to_string().c_str());
      break;
    }
    const double create_ms = ms_since(start);
    auto navigate_start = Clock::now();
    auto navigated = test::run(f.io, created.value()->navigate(url, std::chrono::seconds(30), 5,
                                                                kestrane::model::policy::ReadinessMode::Load));
    if (!navigated) {
      state.SkipWithError(navigated.error().to_string().c_str());
      break;
    }
    const double navigate_ms = ms_since(navigate_start);
    auto close_start = Clock::now();
    auto closed = test::run(f.io, page::ChromiumPage::close(std::move(created).value()));
    if (!closed) {
      state.SkipWithError(closed.error().to_string().c_str());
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
  json::Value context_params = json::Object{{"disposeOnDetach", true}};
  auto context = co_await c.command("Target.createBrowserContext", std::move(context_params), std::nullopt);
  if (!context) co_return context.error().to_string();
  const std::string context_id = *context.value()["browserContextId"].as_string();
  json::Value target_params = json::Object{{"url", "about:blank"}, {"browserContextId", context_id}};
  auto target = co_await c.command("Target.createTarget", std::move(target_params), std::nullopt);
  if (!target) co_return target.error().to_string();
  json::Value attach_params = json::Object{{"targetId", *target.value()["targetId"].as_string()}, {"flatten", true}};
  auto attached = co_await c.command("Target.attachToTarget", std::move(attach_params), std::nullopt);
  if (!attached) co_return attached.error().to_string();
  const std::string session = *attached.value()["sessionId"].as_string();
  PageEvents events = c.page_events(session);
  CdpEventReceiver inbox = events.channels().navigation.subscribe();
  json::Value none = json::Object{};
  auto enabled = co_await c.command("Page.enable", std::move(none), session);
  if (!enabled) co_return enabled.error().to_string();
  phases.create_ms = ms_since(start);
  const auto navigate_start = Clock::now();
  json::Value navigate_params = json::Object{{"url", url}};
  auto navigated = co_await c.command("Page.navigate", std::move(navigate_params), session);
  if (!navigated) co_return navigated.error().to_string();
  for (;;) {
    auto event = co_await inbox.recv();
    if (!event) co_return std::string("event stream ended");
    if (event.value().method_name() == "Page.loadEventFired") break;
  }
  phases.navigate_ms = ms_since(navigate_start);
  const auto close_start = Clock::now();
  json::Value dispose_params = json::Object{{"browserContextId", context_id}};
  auto disposed = co_await c.command("Target.disposeBrowserContext", std::move(dispose_params), std::nullopt);
  if (!disposed) co_return disposed.error().to_string();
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
    std::string failure = test::run(f.io, raw_life(*f.client, url, phases));
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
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
