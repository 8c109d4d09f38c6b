// Navigation through the page's guard proxy and request interception against a raw DevTools navigation,
// on a page of 200 subresources (180 images, 20 stylesheets) and on a page of 2,000 images. Each round
// runs the four ways one after the other (interleaved, so a change of machine load hits them alike) and
// times the navigation alone, from "Page.navigate" to the load event:
//   raw        a fresh context, no proxy, no companions
//   raw_proxy  a fresh context behind a ValidatingProxy (loopback admitted), nothing else
//   page_proxy a ChromiumPage (companions, observer, activity) whose proxy holds the guard, no interception
//   page_guard a ChromiumPage under enable_network_guard: proxy, interception, captured response bodies
// The counters are medians over the rounds; "guard_ratio" is page_guard / raw, the figure the aim (≤ 1.2
// on the 200-subresource page) is about. "captured" is the number of image and stylesheet bodies the
// observed record holds complete after the last guarded navigation (every one of them must be there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "browser/network/network_guard.hpp"
#include "browser_bench_support.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/proxy/validating_proxy.hpp"
#include "image_page_support.hpp"
#include "model/policy/network.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

using kestrane::testing::run_awaitable;

namespace {

namespace asio = boost::asio;
namespace json = kestrane::base::json;
namespace model = kestrane::model;
using namespace kestrane::chromium;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Fixture : kestrane::bench::BrowserConnection {
  kestrane::testing::HttpServer server;

  Fixture() {
    if (!failure.empty()) return;
    if (auto started = server.start(); !started) {
      failure = started.error();
      return;
    }
    kestrane::bench::serve_image_page(server, "/two-hundred.html", "/a/", 180, 20);
    kestrane::bench::serve_image_page(server, "/two-thousand.html", "/b/", 2000);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

kestrane::browser::NetworkGuard loopback_guard(const kestrane::base::Url& url) {
  model::policy::NetworkRules rules;
  rules.allow_loopback = true;
  return kestrane::browser::NetworkGuard::create(model::policy::NetworkPolicy::custom(rules), url).value();
}

// Raw navigation, with or without a guard proxy in front of the context; the navigation's milliseconds.
asio::awaitable<kestrane::base::Result<double, std::string>> raw_navigation(CdpClient c, std::string url, bool proxied) {
  std::optional<proxy::ValidatingProxy> guard_proxy;
  json::Object context_params{{"disposeOnDetach", true}};
  if (proxied) {
    auto started = co_await proxy::ValidatingProxy::start(c.proxy_connections());
    if (!started) co_return kestrane::base::err(started.error().to_string());
    guard_proxy.emplace(std::move(started).value());
    kestrane::browser::NetworkGuard guard = loopback_guard(kestrane::base::Url::parse(url).value());
    co_await guard_proxy->set_guard(std::move(guard));
    context_params.push_back("proxyServer", "http://" + guard_proxy->address_text());
    context_params.push_back("proxyBypassList", "<-loopback>");
  }
  json::Value context_value(std::move(context_params));
  auto context = co_await c.command("Target.createBrowserContext", std::move(context_value), std::nullopt);
  if (!context) co_return kestrane::base::err(context.error().to_string());
  kestrane::bench::RawPage page;
  page.context_id = *context.value()["browserContextId"].as_string();
  json::Value target_params = json::Object{{"url", "about:blank"}, {"browserContextId", page.context_id}};
  auto target = co_await c.command("Target.createTarget", std::move(target_params), std::nullopt);
  if (!target) co_return kestrane::base::err(target.error().to_string());
  json::Value attach_params = json::Object{{"targetId", *target.value()["targetId"].as_string()}, {"flatten", true}};
  auto attached = co_await c.command("Target.attachToTarget", std::move(attach_params), std::nullopt);
  if (!attached) co_return kestrane::base::err(attached.error().to_string());
  page.session = *attached.value()["sessionId"].as_string();
  json::Value none = json::Object{};
  auto enabled = co_await c.command("Page.enable", std::move(none), page.session);
  if (!enabled) co_return kestrane::base::err(enabled.error().to_string());

  const auto start = Clock::now();
  std::string failure = co_await kestrane::bench::navigate_raw_page_to_load(c, page, std::move(url));
  const double elapsed = ms_since(start);
  if (failure.empty()) failure = co_await kestrane::bench::dispose_raw_page(c, page);
  if (guard_proxy) co_await guard_proxy->close();
  if (!failure.empty()) co_return kestrane::base::err(failure);
  co_return elapsed;
}

struct PageRun {
  double navigate_ms = 0;
  std::uint64_t captured = 0;  // complete bodies in the observed record
};

// Kestrane's page: under the guard with interception, or with the guard on its proxy alone.
asio::awaitable<kestrane::base::Result<PageRun, std::string>> page_navigation(CdpClient c, std::string url_text,
                                                                              bool intercept) {
  page::PageOptions options;
  options.target_limits = {16, 32};
  options.resource_limits = {1 << 20, 64 << 20};
  options.install_collector = true;
  model::policy::BrowserEnvironment environment;
  auto created = co_await page::ChromiumPage::create_with_target_limits(c, environment, options);
  if (!created) co_return kestrane::base::err(created.error().to_string());
  std::unique_ptr<page::ChromiumPage> p = std::move(created).value();
  const kestrane::base::Url url = kestrane::base::Url::parse(url_text).value();
  kestrane::browser::NetworkGuard guard = loopback_guard(url);
  if (intercept) {
    std::vector<model::credentials::RequestHeader> no_headers;
    auto enabled = co_await p->enable_network_guard(std::move(guard), std::move(no_headers), url);
    if (!enabled) co_return kestrane::base::err(enabled.error().to_string());
  } else {
    auto slot = co_await p->validating_proxy_lock().lock();
    co_await p->validating_proxy()->set_guard(std::move(guard));
  }
  const auto start = Clock::now();
  auto navigated = co_await p->navigate(url, std::chrono::seconds(120), 5, model::policy::ReadinessMode::Load);
  PageRun run;
  run.navigate_ms = ms_since(start);
  {
    auto locked = co_await p->observed_resources().state()->mutex.lock();
    for (const auto& [key, response] : p->observed_resources().state()->state.records)
      if (std::holds_alternative<resources::BodyComplete>(response.body)) ++run.captured;
  }
  auto closed = co_await page::ChromiumPage::close(std::move(p));
  if (!navigated) co_return kestrane::base::err(navigated.error().to_string());
  if (!closed) co_return kestrane::base::err(closed.error().to_string());
  co_return run;
}

void run_rounds(benchmark::State& state, const std::string& path, int rounds) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::string url = f.server.url(path);
  for (auto _ : state) {
    std::vector<double> raw, raw_proxy, page_proxy, page_guard;
    std::uint64_t captured = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      auto a = run_awaitable(f.io, raw_navigation(*f.client, url, false));
      auto b = run_awaitable(f.io, raw_navigation(*f.client, url, true));
      auto c = run_awaitable(f.io, page_navigation(*f.client, url, false));
      auto d = run_awaitable(f.io, page_navigation(*f.client, url, true));
      for (const auto* failed : {a ? nullptr : &a.error(), b ? nullptr : &b.error()}) {
        if (failed) {
          state.SkipWithError(failed->c_str());
          return;
        }
      }
      for (const auto* failed : {c ? nullptr : &c.error(), d ? nullptr : &d.error()}) {
        if (failed) {
          state.SkipWithError(failed->c_str());
          return;
        }
      }
      raw.push_back(*a);
      raw_proxy.push_back(*b);
      page_proxy.push_back(c->navigate_ms);
      page_guard.push_back(d->navigate_ms);
      captured = d->captured;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    const double raw_ms = median(raw);
    state.counters["raw_ms"] = raw_ms;
    state.counters["raw_proxy_ms"] = median(raw_proxy);
    state.counters["page_proxy_ms"] = median(page_proxy);
    state.counters["page_guard_ms"] = median(page_guard);
    state.counters["guard_ratio"] = raw_ms > 0 ? median(page_guard) / raw_ms : 0;
    state.counters["captured"] = static_cast<double>(captured);
  }
}

// KESTRANE_BENCH_ROUNDS overrides the number of rounds (a quick look while changing the code).
int rounds_or(int fallback) {
  const char* text = std::getenv("KESTRANE_BENCH_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

void BM_NavigateTwoHundredSubresources(benchmark::State& state) { run_rounds(state, "/two-hundred.html", rounds_or(11)); }
void BM_NavigateTwoThousandImages(benchmark::State& state) { run_rounds(state, "/two-thousand.html", rounds_or(5)); }

BENCHMARK(BM_NavigateTwoHundredSubresources)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NavigateTwoThousandImages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
