// The capture's browser stage, whole and step by step, beside the bare DevTools sequence, in
// interleaved rounds (BENCH_ROUNDS, default 10; medians printed).
// Ours, whole: the backend as a capture drives it (an explicit executable, a fresh copy of the wrapper
// script each round so that its version probe runs as in a new process): acquisition (probe beside
// the launch, connection, set-up) and then the page (ChromiumBackend lease, create_context with the
// collector). Ours, step by step on a second browser: the version probe, the launch to the DevTools
// endpoint (profile, spawn, endpoint wait), the connection, the launch's set-up (downloads denied,
// keeper context and page), page creation (ChromiumPage::create_with_target_limits), and the same
// page's steps one by one (guard proxy, context, download denial and target, attach, configuration,
// collector) on a second page; their sum is the stage run serially.
// Raw: Chromium spawned with a fresh profile and its endpoint file read every 2 ms, the connection,
// context, target and attach, then the same domain and emulation commands as ours, pipelined (their
// first reply waits for the new renderer: the browser's own start-up of the page).
// The aim compares the whole stage with raw launch + connection + context, target and attach.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/blocking_pool.hpp"
#include "chromium/backend/backend.hpp"
#include "chromium/collector/collector_script.hpp"
#include "chromium/discovery/discovery.hpp"
#include "chromium/launch/browser_process.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/emulation.hpp"
#include "chromium/proxy/validating_proxy.hpp"
#include "chromium/targets/session_parameters.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "skip.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"

// Passed to posix_spawn, so the raw Chromium inherits the benchmark's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = kestrane::base::json;
using namespace kestrane::chromium;
using Clock = std::chrono::steady_clock;
using Samples = std::map<std::string, std::vector<double>>;

// Returns milliseconds since start and moves start to now, so consecutive calls time consecutive
// steps. Starting at 0, a call at 120 ms returns 120, and the next at 150 ms returns 30.
double ms_since(Clock::time_point& start) {
  auto now = Clock::now();
  double out = std::chrono::duration<double, std::milli>(now - start).count();
  start = now;
  return out;
}

// A function-local static: two threads created on first use, shared by every round's
// start_browser_process.
kestrane::async::BlockingPool& blocking_pool() {
  static kestrane::async::BlockingPool pool(2);
  return pool;
}

// The emulation and domain commands of a new page, in the page's order (without the document-start
// scripts).
std::vector<PipelinedCommand> configuration_commands(const kestrane::model::policy::BrowserEnvironment& environment) {
  // The five enables take empty parameters. The list is used by both the step-by-step page (5e)
  // and the raw page (r4), so both send identical commands.
  std::vector<PipelinedCommand> configure;
  for (const char* method : {"Page.enable", "Runtime.enable", "DOM.enable", "Log.enable", "Security.enable"}) {
    configure.push_back(PipelinedCommand{method, json::Object{}});
  }
  configure.push_back(PipelinedCommand{"Network.enable", network_enable_parameters()});
  configure.push_back(PipelinedCommand{"Target.setAutoAttach", auto_attach_parameters()});
  configure.push_back(PipelinedCommand{"Page.setLifecycleEventsEnabled", json::Object{{"enabled", true}}});
  // A fixed 1440x900 desktop viewport at scale factor 1.
  configure.push_back(
      PipelinedCommand{"Emulation.setDeviceMetricsOverride",
                       json::Object{{"width", 1440}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}});
  // Timezone, locale and media come from the environment. Both callers pass a default-constructed
  // one.
  configure.push_back(
      PipelinedCommand{"Emulation.setTimezoneOverride", json::Object{{"timezoneId", environment.timezone}}});
  configure.push_back(PipelinedCommand{"Emulation.setLocaleOverride", json::Object{{"locale", environment.locale}}});
  configure.push_back(
      PipelinedCommand{"Emulation.setEmulatedMedia", page::emulated_media_parameters(environment, false)});
  return configure;
}

// A copy of the browser's wrapper script in a directory of its own: a new executable identity, so
// the backend probes it as a new process would.
struct FreshExecutable {
  // If mkdtemp fails, dir and path stay empty. Copy and permission errors land in ec and are not
  // checked.
  fs::path dir;
  fs::path path;
  FreshExecutable() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/stage-exe-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    path = dir / "chromium";
    std::error_code ec;
    fs::copy_file(kestrane::testing::kChromiumExecutable, path, ec);
    // Owner read, write and execute, so the copy can be run.
    fs::permissions(path, fs::perms::owner_all, ec);
  }
  ~FreshExecutable() {
    std::error_code ec;
    // Removes the copy together with the backend cache placed beside it.
    fs::remove_all(dir, ec);
  }
};

// One round of the whole stage through the backend; the failure's text, empty on success.
asio::awaitable<std::string> ours_whole(Samples& s) {
  // A new executable each round, so the backend cannot reuse an earlier round's probe.
  FreshExecutable executable;
  ChromiumBackendOptions options;
  // Placing the cache inside the temporary directory means it is discarded with it and starts
  // empty every round.
  options.cache_dir = (executable.dir / "cache").string();
  ChromiumBackend backend(options);
  kestrane::browser::BrowserAcquireRequest request;
  request.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  request.browser =
      kestrane::model::request::BrowserSpec::executable(kestrane::model::PortablePath(executable.path.string()));
  request.headless = true;
  kestrane::async::CancellationToken token;
  // t is advanced per phase by ms_since, while whole keeps the round's start for the total.
  auto t = Clock::now();
  auto whole = t;
  auto lease = co_await backend.acquire(request, token);
  if (!lease) co_return lease.error().to_string();
  // The numeric prefixes of sample keys set the order in which the std::map prints them.
  s["0a acquisition (probe beside launch, connect, set-up)"].push_back(ms_since(t));
  kestrane::browser::BrowserContextRequest context_request;
  context_request.maximum_frames = 256;
  // 64 << 20 is 67,108,864 and 512 << 20 is 536,870,912, the same pair the step-by-step page uses.
  context_request.resource_limits = {64 << 20, 512 << 20};
  auto context = co_await (*lease)->create_context(context_request, token);
  if (!context) co_return context.error().to_string();
  s["0b page creation"].push_back(ms_since(t));
  // Measured from the round's start, so it covers 0a plus 0b.
  s["0 browser stage, whole"].push_back(ms_since(whole));
  (void)co_await (*context)->close();
  (void)co_await (*lease)->close();
  (void)co_await backend.close();
  // Closing the context, lease and backend happens after the last sample and is not timed.
  co_return std::string();
}

// One round of ours step by step; the failure's text, empty on success.
asio::awaitable<std::string> ours(Samples& s) {
  // Each step is followed by ms_since, so every sample holds that step alone.
  auto t = Clock::now();
  auto probed = co_await run_version_probe(kestrane::model::PortablePath(kestrane::testing::kChromiumExecutable),
                                           kestrane::model::BrowserSource::System);
  if (!probed) co_return probed.error().to_string();
  s["1 discovery and version probe"].push_back(ms_since(t));
  std::vector<std::string> none;
  // No extra arguments, headless, with the shared pool and the endpoint timeout.
  auto started = co_await start_browser_process(kestrane::model::PortablePath(kestrane::testing::kChromiumExecutable),
                                                none, true, blocking_pool(), kEndpointTimeout);
  if (!started) co_return started.error().to_string();
  s["2 launch to endpoint"].push_back(ms_since(t));
  auto connected = co_await CdpClient::connect(started->endpoint.href());
  if (!connected) co_return connected.error().to_string();
  CdpClient client = std::move(*connected);
  client.set_owned_browser(true);
  s["3 connect"].push_back(ms_since(t));
  SetDownloadBehaviorCommand deny;
  deny.behavior = "deny";
  CreateBrowserContextCommand keeper;
  keeper.dispose_on_detach = false;
  std::vector<PipelinedCommand> setup;
  // The download denial and the keeper context travel in one pipelined round trip. Reply 1 is the
  // keeper's context.
  setup.push_back(CdpClient::pipelined(deny));
  setup.push_back(CdpClient::pipelined(keeper));
  auto replies = co_await client.pipeline(std::move(setup), std::nullopt);
  if (!replies) co_return replies.error().to_string();
  CreateTargetCommand keeper_page;
  keeper_page.url = "about:blank";
  keeper_page.browser_context_id = *(*replies)[1]["browserContextId"].as_string();
  // The keeper page opens in the background inside the keeper context.
  keeper_page.background = true;
  if (auto made = co_await client.execute(keeper_page, std::nullopt); !made) co_return made.error().to_string();
  s["4 launch set-up (downloads, keeper)"].push_back(ms_since(t));

  page::PageOptions options;
  options.target_limits = {255, 1020};
  options.resource_limits = {64 << 20, 512 << 20};
  options.install_collector = true;
  kestrane::model::policy::BrowserEnvironment environment;
  // Timed as one sample, then closed. The following ms_since discards the close time so 5a starts
  // clean.
  auto page = co_await page::ChromiumPage::create_with_target_limits(client, environment, options);
  if (!page) co_return page.error().to_string();
  s["5 page creation (all of it)"].push_back(ms_since(t));
  (void)co_await page::ChromiumPage::close(std::move(*page));
  ms_since(t);

  // The page's steps one by one, as creation runs them.
  auto proxy = co_await proxy::ValidatingProxy::start(client.proxy_connections());
  if (!proxy) co_return proxy.error().to_string();
  s["5a proxy start"].push_back(ms_since(t));
  CreateBrowserContextCommand context;
  context.dispose_on_detach = true;
  context.proxy_server = "http://" + proxy->address_text();
  // Chromium's "<-loopback>" rule removes the implicit loopback bypass, so loopback traffic also
  // goes through the proxy.
  context.proxy_bypass_list = "<-loopback>";
  auto made_context = co_await client.execute(context, std::nullopt);
  if (!made_context) co_return made_context.error().to_string();
  s["5b context"].push_back(ms_since(t));
  SetDownloadBehaviorCommand downloads;
  downloads.behavior = "deny";
  downloads.browser_context_id = made_context->browser_context_id;
  downloads.events_enabled = true;
  CreateTargetCommand target;
  target.url = "about:blank";
  target.browser_context_id = made_context->browser_context_id;
  target.new_window = true;
  target.background = false;
  std::vector<PipelinedCommand> opening;
  opening.push_back(CdpClient::pipelined(downloads));
  opening.push_back(CdpClient::pipelined(target));
  // Pipelined together. Reply 1 carries the new target's id.
  auto opened = co_await client.pipeline(std::move(opening), std::nullopt);
  if (!opened) co_return opened.error().to_string();
  s["5c downloads and target"].push_back(ms_since(t));
  // flatten makes the session usable over this same connection, addressed by sessionId.
  json::Value attach = json::Object{{"targetId", *(*opened)[1]["targetId"].as_string()}, {"flatten", true}};
  auto attached = co_await client.command("Target.attachToTarget", std::move(attach), std::nullopt);
  if (!attached) co_return attached.error().to_string();
  std::string session = *attached.value()["sessionId"].as_string();
  s["5d attach"].push_back(ms_since(t));
  std::vector<PipelinedCommand> configure = configuration_commands(environment);
  // All configuration commands go out pipelined on the page's session, one sample for the batch.
  if (auto done = co_await client.pipeline(std::move(configure), session); !done) co_return done.error().to_string();
  s["5e domains and emulation (pipelined)"].push_back(ms_since(t));
  // runImmediately also runs the collector in the document already present.
  json::Value collector = json::Object{{"source", std::string(collector_script())}, {"runImmediately", true}};
  auto installed = co_await client.command("Page.addScriptToEvaluateOnNewDocument", std::move(collector), session);
  if (!installed) co_return installed.error().to_string();
  s["5f collector install"].push_back(ms_since(t));
  // Teardown is untimed: dispose of the context, stop the proxy, close the browser, then wait up
  // to 5 s for the process to end.
  json::Value dispose = json::Object{{"browserContextId", made_context->browser_context_id}};
  (void)co_await client.command("Target.disposeBrowserContext", std::move(dispose), std::nullopt);
  co_await proxy->close();

  json::Value close_params = json::Object{};
  (void)co_await client.command("Browser.close", std::move(close_params), std::nullopt);
  (void)co_await client.close();
  (void)co_await started->monitor.wait_for(std::chrono::seconds(5));
  co_return std::string();
}

// t is shared by reference with raw(), so r2 starts exactly where r1 ended.
asio::awaitable<std::string> raw_connection(std::string endpoint, Samples& s, Clock::time_point& t) {
  auto connected = co_await CdpClient::connect(endpoint);
  if (!connected) co_return connected.error().to_string();
  CdpClient c = std::move(*connected);
  s["r2 connect"].push_back(ms_since(t));
  json::Value context_params = json::Object{{"disposeOnDetach", true}};
  auto context = co_await c.command("Target.createBrowserContext", std::move(context_params), std::nullopt);
  if (!context) co_return context.error().to_string();
  json::Value target_params =
      json::Object{{"url", "about:blank"}, {"browserContextId", *context.value()["browserContextId"].as_string()}};
  auto target = co_await c.command("Target.createTarget", std::move(target_params), std::nullopt);
  if (!target) co_return target.error().to_string();
  json::Value attach_params = json::Object{{"targetId", *target.value()["targetId"].as_string()}, {"flatten", true}};
  auto attached = co_await c.command("Target.attachToTarget", std::move(attach_params), std::nullopt);
  if (!attached) co_return attached.error().to_string();
  // The three commands go out one after another, awaited in turn, and form a single sample.
  s["r3 context, target, attach"].push_back(ms_since(t));
  kestrane::model::policy::BrowserEnvironment environment;
  std::string session = *attached.value()["sessionId"].as_string();
  // The same commands as step 5e, so r4 is directly comparable.
  auto configured = co_await c.pipeline(configuration_commands(environment), session);
  if (!configured) co_return configured.error().to_string();
  s["r4 domains and emulation (pipelined)"].push_back(ms_since(t));
  // The browser closes itself here; raw() then reaps the process with waitpid.
  json::Value close_params = json::Object{};
  (void)co_await c.command("Browser.close", std::move(close_params), std::nullopt);
  (void)co_await c.close();
  co_return std::string();
}

// The raw baseline, run synchronously. Spawn and endpoint polling block the thread, and only the
// connection runs on an io_context.
std::string raw(Samples& s) {
  auto t = Clock::now();
  char pattern[] = "/tmp/raw-stage-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "mkdtemp";
  const fs::path profile(pattern);
  // Port 0 lets Chromium choose a port and report it in the profile's DevToolsActivePort file.
  std::vector<std::string> args = {kestrane::testing::kChromiumExecutable, "--headless=new",
                                   "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile.string(),  "--no-first-run"};
  // As root, Chromium's sandbox does not start, so --no-sandbox is added only then.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Browser stdout and stderr go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path and does not search PATH.
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "spawn";
  std::string endpoint;
  for (int i = 0; i < 15000 && endpoint.empty(); ++i) {
    std::ifstream in(profile / "DevToolsActivePort");
    std::string port, path;
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty())
      endpoint = "ws://127.0.0.1:" + port + path;
    if (endpoint.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string failure = endpoint.empty() ? std::string("no endpoint") : std::string();
  if (failure.empty()) {
    s["r1 launch to endpoint"].push_back(ms_since(t));
    asio::io_context io;
    // A fresh io_context for each raw round.
    failure = kestrane::testing::run_awaitable(io, raw_connection(endpoint, s, t));
  }
  // On success Browser.close has been sent, so waitpid reaps a normal exit. Only on failure is the
  // process killed first.
  if (!failure.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  // The profile is removed only after the process has exited.
  fs::remove_all(profile, ec);
  return failure;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Averages the two middle values on even sizes. For example, {10,30,20,40} gives (20+30)/2 = 25.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One benchmark iteration runs every round. Each round runs whole, step by step, then raw, so all
// three see the same load.
void BM_BrowserStageSteps(benchmark::State& state) {
  // BENCH_ROUNDS is read with atoi; the default is 10.
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 10;
  Samples s;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      if (std::string failure = kestrane::testing::run_awaitable(ours_whole(s)); !failure.empty()) {
        // The first failing round ends the benchmark without printing the summary.
        kestrane::bench::skip_with_error(state, failure);
        return;
      }
      asio::io_context io;
      if (std::string failure = kestrane::testing::run_awaitable(io, ours(s)); !failure.empty()) {
        kestrane::bench::skip_with_error(state, failure);
        return;
      }
      if (std::string failure = raw(s); !failure.empty()) {
        kestrane::bench::skip_with_error(state, failure);
        return;
      }
    }
  }
  // "?" is printed when /proc/loadavg cannot be read.
  char load_text[64] = "?";
  if (std::ifstream load("/proc/loadavg"); load) load.getline(load_text, sizeof load_text);
  std::printf("\nnproc %ld, load average at the end %s, %d rounds; medians in ms\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              load_text, rounds);
  for (const auto& [step, values] : s) std::printf("  %-40s %8.1f\n", step.c_str(), median(values));
  // Sums the medians of steps 1 to 5. Steps 5a to 5f are the second page's breakdown and are left
  // out.
  const double serial = median(s["1 discovery and version probe"]) + median(s["2 launch to endpoint"]) +
                        median(s["3 connect"]) + median(s["4 launch set-up (downloads, keeper)"]) +
                        median(s["5 page creation (all of it)"]);
  const double whole = median(s["0 browser stage, whole"]);
  // The aim's floor is raw launch, connection, and context, target and attach. raw_page adds the
  // pipelined configuration.
  const double raw_floor =
      median(s["r1 launch to endpoint"]) + median(s["r2 connect"]) + median(s["r3 context, target, attach"]);
  const double raw_page = raw_floor + median(s["r4 domains and emulation (pipelined)"]);
  std::printf("  steps run serially %.1f ms (without the probe %.1f)\n", serial,
              serial - median(s["1 discovery and version probe"]));
  // Ratios divide ours by raw. For example, a 900 ms stage against a 600 ms floor prints x1.50.
  std::printf(
      "  browser stage %.1f ms against raw %.1f ms: x%.2f; against raw with the page's domains %.1f ms: x%.2f\n", whole,
      raw_floor, whole / raw_floor, raw_page, whole / raw_page);
}

BENCHMARK(BM_BrowserStageSteps)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
