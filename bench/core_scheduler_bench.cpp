// The scheduler: a batch of 100 local pages through `CaptureService::batch` over Debian's Chromium at
// concurrency 1 and 4 (the engine keeps 4 contexts), in pages per minute with the process's peak RSS;
// the plan digest of 100,000 jobs; one persist of a 10,000-record resume manifest. Aims: 60 pages per
// minute or more, concurrency 4 at least twice concurrency 1; the digest under 1 s; the persist under
// 100 ms. Read the figures with `nproc`: on 2 cores concurrency buys less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "base/bytes/sha256.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"
#include "core/scheduler/job/digest.hpp"
#include "core/scheduler/resume/manifest.hpp"
#include "engine_bench_support.hpp"
#include "model/policy/profile.hpp"
#include "skip.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace core = kestrane::core;
namespace model = kestrane::model;
using model::schedule::BatchJob;
using model::schedule::BatchRequest;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;

// An ordinary small article: a heading, a few paragraphs, one stylesheet shared by every page.
std::string article(int index) {
  // The index appears in the title and in the heading, so every page's HTML differs.
  std::string page = "<!doctype html><html><head><meta charset=utf-8><title>Page " + std::to_string(index) +
                     "</title><link rel=stylesheet href=/site.css></head><body><h1>Page " + std::to_string(index) +
                     "</h1>";
  // Twelve paragraphs make an ordinary small article.
  for (int p = 0; p < 12; ++p) {
    page += "<p>Paragraph " + std::to_string(p) +
            ": the archive keeps what the reader saw, with every resource embedded and a manifest of how.</p>";
  }
  return page + "</body></html>";
}

// Starts the local server and builds the engine once. `failure` holds the first setup error, and a
// batch run skips when it is set.
struct Fixture {
  kestrane::testing::TempDir tmp{"kestrane-scheduler-bench-"};
  kestrane::testing::HttpServer server;
  kestrane::async::Runtime rt{{.worker_threads = 4}};
  std::optional<core::Kestrane> engine;
  std::string failure;

  Fixture() {
    if (auto started = server.start(); !started) {
      failure = started.error();
      return;
    }
    // A single stylesheet route shared by all 100 pages.
    server.serve("/site.css", "body{font:16px/1.5 serif;margin:2em}h1{color:#234}", "text/css");
    // Serves "/p0.html" through "/p99.html", the URLs the batch jobs name.
    for (int i = 0; i < kPages; ++i) server.serve("/p" + std::to_string(i) + ".html", article(i));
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

// A job as `kestrane batch` would run it: the default profile, loopback admitted, a file output.
model::request::CaptureRequest page_request(const std::string& url, const std::filesystem::path& output) {
  model::request::CaptureRequest request = kestrane::bench::local_default_request(url);
  // The Replace policy lets each repetition overwrite the outputs of the previous one in the same
  // directory.
  request.output =
      model::request::FileOutput{model::PortablePath(output.string()), model::policy::ConflictPolicy::Replace};
  return request;
}

// ru_maxrss is the process's high-water mark in kilobytes on Linux, so dividing by 1024 gives MiB;
// for example 524,288 reads as 512.0.
double peak_rss_mib() {
  // Zero-initialised, so if getrusage fails the result reads 0 rather than garbage.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BatchOfLocalPages(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  // 1 or 4, taken from the Arg values registered below.
  const auto concurrency = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    // A separate output directory per concurrency keeps the two settings' files apart.
    const auto out = f.tmp.path() / ("out-" + std::to_string(concurrency));
    std::filesystem::create_directories(out);
    BatchRequest request;
    request.concurrency = concurrency;
    for (int i = 0; i < kPages; ++i) {
      const std::string id = "p" + std::to_string(i);
      // The id names both the URL and the file: for "p7" the job fetches "/p7.html" and writes
      // "out-N/p7.html".
      request.jobs.push_back(BatchJob{id, page_request(f.server.url("/" + id + ".html"), out / (id + ".html"))});
    }
    // The clock starts only after the 100 jobs are built, so the time covers batch() alone.
    const auto start = Clock::now();
    auto result = f.rt.block_on(f.engine->capture_service().batch(std::move(request)));
    // Taken before the result is checked, so the measured time ends when block_on returns.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result || !*result) {
      kestrane::bench::skip_with_error(state,
                                       result ? (*result).error().to_string() : std::string("the batch task failed"));
      break;
    }
    std::size_t succeeded = 0;
    // Only successful captures count, so pages_per_min reflects finished pages; for example 100 in
    // 80 s gives 75.
    for (const auto& outcome : (*result)->outcomes) {
      if (std::holds_alternative<model::schedule::SucceededCapture>(outcome.value)) ++succeeded;
    }
    state.SetIterationTime(seconds);
    state.counters["pages_per_min"] = static_cast<double>(succeeded) * 60.0 / seconds;
    state.counters["succeeded"] = static_cast<double>(succeeded);
    // This is a process-wide peak, so the concurrency 4 run, registered after 1, reports the
    // larger of both runs' peaks.
    state.counters["peak_rss_MiB"] = peak_rss_mib();
  }
}
BENCHMARK(BM_BatchOfLocalPages)
    ->ArgName("concurrency")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The 100,000 jobs are built once, outside the loop, so only batch_plan_digest is timed.
void BM_PlanDigestOf100000Jobs(benchmark::State& state) {
  std::vector<BatchJob> jobs;
  jobs.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "job-" + std::to_string(i);
    jobs.push_back(BatchJob{id, page_request("https://site.example/articles/" + id, "/archive/" + id + ".html")});
  }
  for (auto _ : state) {
    auto digest = core::scheduler::batch_plan_digest(jobs);
    if (!digest) {
      kestrane::bench::skip_with_error(state, digest.error().to_string());
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
}
BENCHMARK(BM_PlanDigestOf100000Jobs)->Unit(benchmark::kMillisecond);

void BM_PersistManifestOf10000Records(benchmark::State& state) {
  kestrane::testing::TempDir tmp{"kestrane-scheduler-bench-"};
  model::schedule::ResumeManifest manifest;
  // Every digest in the manifest is the SHA-256 of a fixed string; only size matters for timing
  // the persist.
  manifest.plan_sha256 = model::ContentDigest(kestrane::base::sha256("plan"));
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 10000; ++i) {
    const std::string id = "job-" + std::to_string(i);
    model::schedule::ResumeJobRecord record;
    record.request_sha256 = model::ContentDigest(kestrane::base::sha256(id));
    // All capture ids are generated from the same timestamp `now`.
    record.capture_id = model::CaptureId::generate(now);
    record.artifact_sha256 = model::ContentDigest(kestrane::base::sha256(id + "artifact"));
    record.artifact_path = model::PortablePath("/archive/pages/" + id + ".html");
    // Keys run from "job-0" to "job-9999", so all 10,000 records are kept.
    manifest.jobs.emplace(id, std::move(record));
  }
  const model::PortablePath path((tmp.path() / "resume.json").string());
  for (auto _ : state) {
    // Each iteration persists the same manifest to the same path, replacing the previous file.
    auto written =
        core::scheduler::resume::persist_manifest(path, manifest, core::scheduler::resume::kManifestByteLimit);
    if (!written) {
      kestrane::bench::skip_with_error(state, written.error().to_string());
      break;
    }
  }
  // Reads the size of the file left by the last persist; this runs after the loop even when an
  // iteration failed.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(tmp.path() / "resume.json"));
}
BENCHMARK(BM_PersistManifestOf10000Records)->Unit(benchmark::kMillisecond);

}  // namespace
