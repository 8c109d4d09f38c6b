// Navigation through the page's guard proxy and request interception against a raw DevTools navigation,
// on a page of 200 subresources (180 images, 20 stylesheets) and on a page of 2,000 images. Each round
// runs the ways one after the other (interleaved, so a change of machine load hits them alike) and
// times the navigation alone, from "Page.navigate" to the load event:
//   raw          a fresh context, no proxy, no companions
//   raw_proxy    a fresh context behind a ValidatingProxy (loopback admitted), nothing else
//   raw_domains  raw_proxy with the page's own set-up sent raw (the same domains enabled, the same
//                scripts added, the same emulation), nobody listening to the events: what the browser
//                itself spends on them
//   raw_fetch    raw_domains plus "Fetch.enable" with the guard's patterns, each pause answered at once
//                by a bare handler (a request continued; a response's body read whole and fulfilled
//                with the same bytes): the browser's own interception cost
//   page_proxy   a ChromiumPage (companions, observer, activity) whose proxy holds the guard, no interception
//   page_guard   a ChromiumPage under enable_network_guard: proxy, interception, captured response bodies
// page_proxy − raw_domains is our event handling; page_guard − raw_fetch our interception. The counters
// are medians over the rounds; "guard_ratio" is page_guard / raw, the figure the aim (≤ 1.2 on the
// 200-subresource page) is about; "fetch_ratio" is raw_fetch / raw, the browser's floor for it. The
// "cpu_*" counters are this process's CPU time during each navigation (the connection, the proxy and
// the test server are in it for every row): what the page's own event handling adds shows there. "captured" is the
// number of image and stylesheet bodies the observed record holds complete after the last guarded navigation (every one
// of them must be there).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "async/task_set.hpp"
#include "base/bytes/base64.hpp"
#include "browser/network/network_guard.hpp"
#include "browser_bench_support.hpp"
#include "chromium/collector/collector_script.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/emulation.hpp"
#include "chromium/proxy/validating_proxy.hpp"
#include "chromium/targets/frame_target_manager.hpp"
#include "chromium/targets/session_parameters.hpp"
#include "image_page_support.hpp"
#include "model/policy/network.hpp"
#include "skip.hpp"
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

// CPU time of this whole process (our tasks, the DevTools connection, the proxy and the test server).
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Timed {
  double ms = 0;
  double cpu_ms = 0;
};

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

enum class Raw { plain, proxy, domains, fetch };

// The set-up a ChromiumPage sends to its session, sent raw.
std::vector<PipelinedCommand> page_setup_commands() {
  std::vector<PipelinedCommand> commands;
  for (const char* method : {"Page.enable", "Runtime.enable", "DOM.enable", "Log.enable", "Security.enable"})
    commands.push_back(PipelinedCommand{method, json::Object{}});
  commands.push_back(PipelinedCommand{"Network.enable", network_enable_parameters()});
  commands.push_back(PipelinedCommand{"Target.setAutoAttach", auto_attach_parameters()});
  json::Value blocker = json::Object{{"source", direct_transport_blocking_script(false)}, {"runImmediately", true}};
  commands.push_back(PipelinedCommand{"Page.addScriptToEvaluateOnNewDocument", std::move(blocker)});
  commands.push_back(PipelinedCommand{"Page.setLifecycleEventsEnabled", json::Object{{"enabled", true}}});
  model::policy::BrowserEnvironment environment;
  json::Value metrics = json::Object{{"width", static_cast<std::int64_t>(environment.viewport.width)},
                                     {"height", static_cast<std::int64_t>(environment.viewport.height)},
                                     {"deviceScaleFactor", static_cast<std::int64_t>(environment.viewport.scale)},
                                     {"mobile", false}};
  commands.push_back(PipelinedCommand{"Emulation.setDeviceMetricsOverride", std::move(metrics)});
  commands.push_back(
      PipelinedCommand{"Emulation.setTimezoneOverride", json::Object{{"timezoneId", environment.timezone}}});
  commands.push_back(PipelinedCommand{"Emulation.setLocaleOverride", json::Object{{"locale", environment.locale}}});
  commands.push_back(
      PipelinedCommand{"Emulation.setEmulatedMedia", page::emulated_media_parameters(environment, false)});
  json::Value collector = json::Object{{"source", std::string(collector_script())}, {"runImmediately", true}};
  commands.push_back(PipelinedCommand{"Page.addScriptToEvaluateOnNewDocument", std::move(collector)});
  return commands;
}

// A bare answer to one pause: a request continued; a response's body read whole and fulfilled with it.
asio::awaitable<void> answer_pause(CdpClient c, std::string session, std::shared_ptr<const json::Value> params) {
  const json::Value& p = *params;
  const std::string request_id = *p["requestId"].as_string();
  if (!p.get("responseStatusCode")) {
    json::Value go = json::Object{{"requestId", request_id}};
    (void)co_await c.command("Fetch.continueRequest", std::move(go), session);
    co_return;
  }
  json::Value read = json::Object{{"requestId", request_id}};
  auto body = co_await c.command("Fetch.getResponseBody", std::move(read), session);
  if (!body) {
    json::Value go = json::Object{{"requestId", request_id}};
    (void)co_await c.command("Fetch.continueResponse", std::move(go), session);
    co_return;
  }
  std::string bytes = *body.value()["body"].as_string();
  if (body.value()["base64Encoded"].as_bool() != std::optional<bool>(true))
    bytes = kestrane::base::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  json::Array headers;
  if (const json::Array* given = p["responseHeaders"].as_array()) headers = *given;
  json::Value fulfil = json::Object{{"requestId", request_id},
                                    {"responseCode", p["responseStatusCode"].as_u64().value_or(200)},
                                    {"responseHeaders", std::move(headers)},
                                    {"body", std::move(bytes)}};
  (void)co_await c.command("Fetch.fulfillRequest", std::move(fulfil), session);
}

asio::awaitable<void> answer_pauses(CdpClient c, CdpEventReceiver inbox) {
  auto executor = co_await asio::this_coro::executor;
  kestrane::async::TaskSet<void> answers;
  for (;;) {
    auto event = co_await inbox.recv();
    if (!event) break;
    if (event.value().method_name() != "Fetch.requestPaused" || !event.value().session_id) continue;
    while (answers.try_join_next()) {
    }
    answers.spawn(executor, answer_pause(c, *event.value().session_id, event.value().params));
  }
  while (co_await answers.join_next()) {
  }
}

// Raw navigation, with or without a guard proxy in front of the context, the page's set-up and a bare
// interception; the navigation's milliseconds.
asio::awaitable<kestrane::base::Result<Timed, std::string>> raw_navigation(CdpClient c, std::string url, Raw way) {
  std::optional<proxy::ValidatingProxy> guard_proxy;
  json::Object context_params{{"disposeOnDetach", true}};
  if (way != Raw::plain) {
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
  PageEvents events = c.page_events(page.session);
  std::optional<kestrane::async::JoinHandle<void>> answering;
  if (way == Raw::fetch) {
    auto executor = co_await asio::this_coro::executor;
    answering.emplace(kestrane::async::spawn(executor, answer_pauses(c, events.channels().interception.subscribe())));
  }
  if (way == Raw::domains || way == Raw::fetch) {
    auto set_up = co_await c.pipeline(page_setup_commands(), page.session);
    if (!set_up) co_return kestrane::base::err(set_up.error().to_string());
  } else {
    json::Value none = json::Object{};
    auto enabled = co_await c.command("Page.enable", std::move(none), page.session);
    if (!enabled) co_return kestrane::base::err(enabled.error().to_string());
  }
  if (way == Raw::fetch) {
    auto enabled = co_await c.command("Fetch.enable", fetch_enable_parameters(false), page.session);
    if (!enabled) co_return kestrane::base::err(enabled.error().to_string());
  }

  // The page's routes stay with `events` (a second registration of the session would take them over).
  CdpEventReceiver inbox = events.channels().navigation.subscribe();
  const auto start = Clock::now();
  const double cpu_start = process_cpu_ms();
  std::string failure;
  json::Value navigate_params = json::Object{{"url", std::move(url)}};
  if (auto navigated = co_await c.command("Page.navigate", std::move(navigate_params), page.session); !navigated)
    failure = navigated.error().to_string();
  while (failure.empty()) {
    auto event = co_await inbox.recv();
    if (!event)
      failure = "event stream ended";
    else if (event.value().method_name() == "Page.loadEventFired")
      break;
  }
  const Timed elapsed{ms_since(start), process_cpu_ms() - cpu_start};
  if (failure.empty()) failure = co_await kestrane::bench::dispose_raw_page(c, page);
  events.channels().close_all();
  if (answering) (void)co_await answering->join();
  if (guard_proxy) co_await guard_proxy->close();
  if (!failure.empty()) co_return kestrane::base::err(failure);
  co_return elapsed;
}

struct PageRun {
  double navigate_ms = 0;
  double cpu_ms = 0;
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
  const double cpu_start = process_cpu_ms();
  auto navigated = co_await p->navigate(url, std::chrono::seconds(120), 5, model::policy::ReadinessMode::Load);
  PageRun run;
  run.navigate_ms = ms_since(start);
  run.cpu_ms = process_cpu_ms() - cpu_start;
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
    std::vector<double> raw, raw_proxy, raw_domains, raw_fetch, page_proxy, page_guard;
    std::vector<double> cpu[4];  // raw_domains, raw_fetch, page_proxy, page_guard
    std::uint64_t captured = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      std::vector<kestrane::base::Result<Timed, std::string>> raws;
      for (Raw way : {Raw::plain, Raw::proxy, Raw::domains, Raw::fetch})
        raws.push_back(run_awaitable(f.io, raw_navigation(*f.client, url, way)));
      auto c = run_awaitable(f.io, page_navigation(*f.client, url, false));
      auto d = run_awaitable(f.io, page_navigation(*f.client, url, true));
      for (const auto& r : raws) {
        if (!r) {
          kestrane::bench::skip_with_error(state, r.error());
          return;
        }
      }
      for (const auto* failed : {c ? nullptr : &c.error(), d ? nullptr : &d.error()}) {
        if (failed) {
          kestrane::bench::skip_with_error(state, *failed);
          return;
        }
      }
      raw.push_back(raws[0]->ms);
      raw_proxy.push_back(raws[1]->ms);
      raw_domains.push_back(raws[2]->ms);
      raw_fetch.push_back(raws[3]->ms);
      page_proxy.push_back(c->navigate_ms);
      page_guard.push_back(d->navigate_ms);
      cpu[0].push_back(raws[2]->cpu_ms);
      cpu[1].push_back(raws[3]->cpu_ms);
      cpu[2].push_back(c->cpu_ms);
      cpu[3].push_back(d->cpu_ms);
      captured = d->captured;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    const double raw_ms = median(raw);
    state.counters["raw_ms"] = raw_ms;
    state.counters["raw_proxy_ms"] = median(raw_proxy);
    state.counters["raw_domains_ms"] = median(raw_domains);
    state.counters["raw_fetch_ms"] = median(raw_fetch);
    state.counters["page_proxy_ms"] = median(page_proxy);
    state.counters["page_guard_ms"] = median(page_guard);
    state.counters["guard_ratio"] = raw_ms > 0 ? median(page_guard) / raw_ms : 0;
    state.counters["fetch_ratio"] = raw_ms > 0 ? median(raw_fetch) / raw_ms : 0;
    state.counters["cpu_raw_domains_ms"] = median(cpu[0]);
    state.counters["cpu_raw_fetch_ms"] = median(cpu[1]);
    state.counters["cpu_page_proxy_ms"] = median(cpu[2]);
    state.counters["cpu_page_guard_ms"] = median(cpu[3]);
    state.counters["captured"] = static_cast<double>(captured);
  }
}

// KESTRANE_BENCH_ROUNDS overrides the number of rounds (a quick look while changing the code).
int rounds_or(int fallback) {
  const char* text = std::getenv("KESTRANE_BENCH_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

void BM_NavigateTwoHundredSubresources(benchmark::State& state) {
  run_rounds(state, "/two-hundred.html", rounds_or(11));
}
void BM_NavigateTwoThousandImages(benchmark::State& state) { run_rounds(state, "/two-thousand.html", rounds_or(5)); }

BENCHMARK(BM_NavigateTwoHundredSubresources)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NavigateTwoThousandImages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
