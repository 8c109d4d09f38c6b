// End-to-end capture time of a local page with 200 images, 3 frames and 20 stylesheets, with the
// receipt's phase timings as counters: once under the default profile (render-idle readiness with the
// lazy-load sweep, offline verification) and once with the fast settings (load readiness, static
// verification). Beside them, in the same run, what Chromium itself needs to load the same page and
// save it as MHTML over raw DevTools (Page.captureSnapshot). The figures to compare are the medians:
// fast settings against the snapshot, and the capture's total minus the snapshot's load time (Kestrane's
// own overhead above the page's load).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "async/runtime.hpp"
#include "browser_bench_support.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"
#include "engine_bench_support.hpp"
#include "image_page_support.hpp"
#include "model/policy/profile.hpp"
#include "skip.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

using kestrane::testing::run_awaitable;

namespace {

namespace asio = boost::asio;
namespace json = kestrane::base::json;
namespace core = kestrane::core;
namespace model = kestrane::model;
using namespace kestrane::chromium;
using Clock = std::chrono::steady_clock;

// Ten repetitions of one iteration each. ReportAggregatesOnly keeps only the aggregate rows such
// as the median, which are the figures the header compares.
constexpr int kRepetitions = 10;
constexpr int kImages = 200;
// Each stylesheet below is a separate request, so the page makes 20 stylesheet fetches besides its
// frames and images.
constexpr int kStylesheets = 20;

// Wall time in fractional milliseconds; divided by 1000 wherever SetIterationTime needs seconds.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using kestrane::bench::tiny_png;

// Like the image-page benchmark, it inherits the raw DevTools connection, so one browser setup
// serves both the Kestrane captures and Chromium's own load.
struct Fixture : kestrane::bench::BrowserConnection {
  kestrane::testing::TempDir tmp{"kestrane-pipeline-bench-"};
  kestrane::testing::HttpServer server;
  kestrane::async::Runtime rt{{.worker_threads = 4}};
  std::optional<core::Kestrane> engine;

  Fixture() {
    // A failure from the browser connection leaves the server unstarted and the page unbuilt.
    if (!failure.empty()) return;
    if (auto started = server.start(); !started) {
      failure = started.error();
      return;
    }
    std::string page = "<!doctype html><html><head><meta charset=utf-8><title>bench</title>";
    for (int i = 0; i < kStylesheets; ++i) {
      // The link and its route are added together, so every referenced stylesheet exists. For
      // example, i=3 gives "/s3.css" serving ".c3{color:#103}".
      page += "<link rel=stylesheet href=\"/s" + std::to_string(i) + ".css\">";
      server.serve("/s" + std::to_string(i) + ".css",
                   ".c" + std::to_string(i) + "{color:#" + std::to_string(100 + i) + "}", "text/css");
    }
    page += "</head><body>";
    for (int f = 0; f < 3; ++f) {
      // The three frames are 200 by 80; each frame's paragraph uses class c1, which is defined by
      // "/s1.css".
      page += "<iframe src=\"/frame" + std::to_string(f) + ".html\" width=200 height=80></iframe>";
      server.serve("/frame" + std::to_string(f) + ".html",
                   "<!doctype html><p class=c1>frame " + std::to_string(f) + "</p>");
    }
    for (int i = 0; i < kImages; ++i) {
      page += "<img src=\"/i" + std::to_string(i) + ".png\" width=4 height=4>";
      // Each image gets its own PNG, produced by tiny_png from its index.
      server.serve("/i" + std::to_string(i) + ".png", tiny_png(i), "image/png");
    }
    page += "</body></html>";
    // The page is registered last, once its markup holds every stylesheet, frame and image.
    server.serve("/page.html", page);

    auto built = kestrane::bench::system_chromium_engine(tmp.path() / "browsers");
    if (!built) {
      failure = built.error().to_string();
      return;
    }
    engine.emplace(std::move(*built));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// With fast=false the local default request is returned unchanged. With fast=true it switches to
// load-event readiness, turns off the lazy-load sweep, sets both quiet windows to zero and uses
// static verification.
model::request::CaptureRequest bench_request(const std::string& url, bool fast) {
  model::request::CaptureRequest request = kestrane::bench::local_default_request(url);
  if (fast) {
    request.readiness.mode = model::policy::ReadinessMode::Load;
    request.readiness.lazy_load = model::policy::LazyLoadPolicy::disabled();
    request.readiness.network_quiet = 0;
    request.readiness.mutation_quiet = 0;
    request.verification = model::policy::VerificationMode::Static;
  }
  return request;
}

// Owns its arguments by value across suspension, and reshapes a start failure into a CaptureResult
// error.
asio::awaitable<core::CaptureResult> capture_once(core::CaptureService service,
                                                  model::request::CaptureRequest request) {
  auto job = co_await service.start(std::move(request));
  if (!job) co_return kestrane::base::err(job.error());
  co_return co_await job->result();
}

// The shared body of both capture benchmarks; `fast` picks the request settings.
void run_capture(benchmark::State& state, bool fast) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::string url = f.server.url("/page.html");
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = f.rt.block_on(capture_once(f.engine->capture_service(), bench_request(url, fast)));
    // The outer check covers block_on failing to yield the task's value; the inner one covers the
    // capture's own error.
    if (!result || !*result) {
      kestrane::bench::skip_with_error(state,
                                       result ? result->error().to_string() : std::string("the capture task failed"));
      break;
    }
    // The iteration time is the full wall time around block_on, so it includes job start and
    // result delivery as well as the receipt's total.
    state.SetIterationTime(ms_since(start) / 1000.0);
    const auto& t = (*result)->timings;
    // The counters are the receipt's own phase timings; with one iteration per repetition, each
    // repetition reports its own capture.
    state.counters["total_ms"] = static_cast<double>(t.total);
    state.counters["validation_ms"] = static_cast<double>(t.validation);
    state.counters["browser_ms"] = static_cast<double>(t.browser);
    state.counters["navigation_ms"] = static_cast<double>(t.navigation);
    state.counters["readiness_ms"] = static_cast<double>(t.readiness);
    state.counters["collection_ms"] = static_cast<double>(t.collection);
    state.counters["resources_ms"] = static_cast<double>(t.resources);
    state.counters["transform_ms"] = static_cast<double>(t.transform);
    state.counters["encoding_ms"] = static_cast<double>(t.encoding);
    state.counters["verification_ms"] = static_cast<double>(t.verification);
    state.counters["commit_ms"] = static_cast<double>(t.commit);
    // std::get throws std::bad_variant_access unless the receipt's artifact is the in-memory
    // alternative. The size is divided by 1024, so 51,200 bytes show as 50 KB.
    state.counters["artifact_kb"] =
        static_cast<double>(std::get<model::ReceiptArtifact::InMemory>((*result)->artifact.value).content.size()) /
        1024.0;
  }
}

void BM_CaptureDefaultProfile(benchmark::State& state) { run_capture(state, false); }
void BM_CaptureLoadReadinessStaticVerification(benchmark::State& state) { run_capture(state, true); }

// Filled in by raw_snapshot through a reference; a phase that is never reached stays 0.
struct SnapshotPhases {
  double load_ms = 0;
  double snapshot_ms = 0;
  double mhtml_kb = 0;
};

// Chromium alone: a fresh context and page, navigate to the load event, save as MHTML, dispose.
asio::awaitable<std::string> raw_snapshot(CdpClient c, std::string url, SnapshotPhases& phases) {
  // Opening the page falls outside load_ms but inside the outer iteration time.
  auto page = co_await kestrane::bench::open_raw_page(c);
  if (!page) co_return page.error();
  // load_ms spans only the navigation up to the load event.
  const auto navigate_start = Clock::now();
  if (std::string failure = co_await kestrane::bench::navigate_raw_page_to_load(c, *page, std::move(url));
      !failure.empty())
    co_return failure;
  phases.load_ms = ms_since(navigate_start);
  const auto snapshot_start = Clock::now();
  json::Value snapshot_params = json::Object{{"format", "mhtml"}};
  // Page.captureSnapshot is sent on the page's own session and asked for MHTML.
  auto snapshot = co_await c.command("Page.captureSnapshot", std::move(snapshot_params), page->session);
  if (!snapshot) co_return snapshot.error().to_string();
  const auto* data = snapshot.value()["data"].as_string();
  // A missing or empty data string counts as a failure, so a snapshot that saved nothing is never
  // timed as a success.
  if (!data || data->empty()) co_return std::string("empty snapshot");
  // The snapshot time includes the DevTools round trip and the data check.
  phases.snapshot_ms = ms_since(snapshot_start);
  // Measured on the returned string as received.
  phases.mhtml_kb = static_cast<double>(data->size()) / 1024.0;
  // Disposing the page is outside both phases but inside the outer iteration time, and its result
  // becomes the coroutine's result.
  co_return co_await kestrane::bench::dispose_raw_page(c, *page);
}

void BM_ChromiumLoadAndMhtmlSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::string url = f.server.url("/page.html");
  for (auto _ : state) {
    SnapshotPhases phases;
    const auto start = Clock::now();
    // Uses the raw connection's io_context and client, not the Kestrane runtime, so the two stacks
    // do not share threads.
    std::string failure = run_awaitable(f.io, raw_snapshot(*f.client, url, phases));
    if (!failure.empty()) {
      kestrane::bench::skip_with_error(state, failure);
      break;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    state.counters["load_ms"] = phases.load_ms;
    state.counters["snapshot_ms"] = phases.snapshot_ms;
    state.counters["mhtml_kb"] = phases.mhtml_kb;
  }
}

// Registration order is the raw snapshot, then the fast capture, then the default profile.
BENCHMARK(BM_ChromiumLoadAndMhtmlSnapshot)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureLoadReadinessStaticVerification)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureDefaultProfile)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
