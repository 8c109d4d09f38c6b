// The 2,000-image page: Kestrane's capture of it (the default profile, as `kestrane capture` runs it, to an
// in-memory artifact) against Chromium's own load of it over raw DevTools (a fresh context, navigate to the
// load event). Compare the medians; the aim is a capture within twice the browser's load. The counter
// "failed" is the number of resources the artifact lost: it must be 0 however loaded the machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "browser_bench_support.hpp"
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
namespace core = kestrane::core;
namespace model = kestrane::model;
using namespace kestrane::chromium;
using Clock = std::chrono::steady_clock;

// Each benchmark below runs one timed iteration per repetition, so three repetitions give three
// samples for the median the header compares.
constexpr int kRepetitions = 3;
// Handed to serve_image_page below, so the page served at "/images.html" references this many
// images.
constexpr int kImages = 2000;

// Elapsed steady-clock time in fractional milliseconds; callers divide by 1000 because
// SetIterationTime takes seconds, so 1,250.0 ms is reported as 1.25 s.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Built once and shared by both benchmarks. It inherits BrowserConnection, whose `failure`, `io`
// and `client` are used here and in the raw Chromium benchmark. The first failing step records its
// message and returns, which leaves later members unset, and every benchmark then skips.
struct Fixture : kestrane::bench::BrowserConnection {
  kestrane::testing::TempDir tmp{"kestrane-image-page-bench-"};
  kestrane::testing::HttpServer server;
  // Four workers drive the Kestrane capture through block_on; the raw DevTools load runs on the
  // inherited `io` instead.
  kestrane::async::Runtime rt{{.worker_threads = 4}};
  // Stays empty when the engine cannot be built, so it is dereferenced only after `failure` is
  // checked to be empty.
  std::optional<core::Kestrane> engine;

  Fixture() {
    // An error already recorded while opening the browser connection stops setup before the server
    // starts.
    if (!failure.empty()) return;
    if (auto started = server.start(); !started) {
      failure = started.error();
      return;
    }
    // The page route must exist before either benchmark requests it; the page is registered at
    // "/images.html" with its images under "/".
    kestrane::bench::serve_image_page(server, "/images.html", "/", kImages);
    // The browsers directory sits inside the temporary directory, so it goes away with it.
    auto built = kestrane::bench::system_chromium_engine(tmp.path() / "browsers");
    if (!built) {
      failure = built.error().to_string();
      return;
    }
    engine.emplace(std::move(*built));
  }
};

// A function-local static is built on the first call and reused afterwards, so the server start
// and the engine build fall outside every timed region.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The service and the request are taken by value, so the coroutine owns them across its
// suspensions. A failed start is turned into the same error shape the job's result carries, so the
// caller checks only one shape.
asio::awaitable<core::CaptureResult> capture_once(core::CaptureService service,
                                                  model::request::CaptureRequest request) {
  auto job = co_await service.start(std::move(request));
  if (!job) co_return kestrane::base::err(job.error());
  co_return co_await job->result();
}

void BM_CaptureImagePage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  for (auto _ : state) {
    // The request is built before the clock starts, so only the capture itself is timed.
    model::request::CaptureRequest request = kestrane::bench::local_default_request(f.server.url("/images.html"));
    const auto start = Clock::now();
    auto result = f.rt.block_on(capture_once(f.engine->capture_service(), std::move(request)));
    // There are two levels of failure: the outer one means block_on could not produce the task's
    // value, and the inner one is the capture's own error. The message is chosen to match.
    if (!result || !*result) {
      kestrane::bench::skip_with_error(state,
                                       result ? result->error().to_string() : std::string("the capture task failed"));
      break;
    }
    // Manual time reports the wall time of the whole capture rather than the CPU time of this
    // thread.
    state.SetIterationTime(ms_since(start) / 1000.0);
    const auto& t = (*result)->timings;
    state.counters["navigation_ms"] = static_cast<double>(t.navigation);
    state.counters["readiness_ms"] = static_cast<double>(t.readiness);
    state.counters["resources_ms"] = static_cast<double>(t.resources);
    state.counters["verification_ms"] = static_cast<double>(t.verification);
    // Each warning on the receipt is counted as a lost resource, which is the figure the header
    // requires to stay 0.
    state.counters["failed"] = static_cast<double>((*result)->warnings.size());
  }
}

// Returns an empty string on success or an error message otherwise. The page is disposed only
// after the load succeeds, and dispose's own result becomes the return value.
asio::awaitable<std::string> raw_load(CdpClient c, std::string url) {
  auto page = co_await kestrane::bench::open_raw_page(c);
  if (!page) co_return page.error();
  if (std::string failure = co_await kestrane::bench::navigate_raw_page_to_load(c, *page, std::move(url));
      !failure.empty())
    co_return failure;
  co_return co_await kestrane::bench::dispose_raw_page(c, *page);
}

void BM_ChromiumLoadImagePage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    // Runs on the connection's own io_context and client, not on the Kestrane runtime.
    std::string failure = run_awaitable(f.io, raw_load(*f.client, f.server.url("/images.html")));
    if (!failure.empty()) {
      kestrane::bench::skip_with_error(state, failure);
      break;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
  }
}

// Registered first, so in the default registration order the browser's own load runs before the
// capture.
BENCHMARK(BM_ChromiumLoadImagePage)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureImagePage)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
