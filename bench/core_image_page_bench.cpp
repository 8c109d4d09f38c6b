// The 2,000-image page: Kestrane's capture of it (the default profile, as `kestrane capture` runs it, to an
// in-memory artifact) against Chromium's own load of it over raw DevTools (a fresh context, navigate to the
// load event). Compare the medians; the aim is a capture within twice the browser's load. The counter
// "failed" is the number of resources the artifact lost: it must be 0 however loaded the machine.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "browser_bench_support.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"
#include "model/policy/profile.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "engine_bench_support.hpp"

using kestrane::testing::run_awaitable;

namespace {

namespace asio = boost::asio;
namespace core = kestrane::core;
namespace model = kestrane::model;
using namespace kestrane::chromium;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 3;
constexpr int kImages = 2000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A 4x4 opaque PNG whose colour follows the index, so no two images share their bytes.
std::string tiny_png(int index) {
  std::string raw;
  for (int y = 0; y < 4; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 4; ++x) {
      raw.push_back(static_cast<char>(index & 0xff));
      raw.push_back(static_cast<char>((index >> 8) & 0xff));
      raw.push_back(static_cast<char>(x * 60));
      raw.push_back(static_cast<char>(0xff));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, 4);
  put_u32(header, 4);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return png;
}

struct Fixture : kestrane::bench::BrowserConnection {
  kestrane::testing::TempDir tmp{"kestrane-image-page-bench-"};
  kestrane::testing::HttpServer server;
  kestrane::async::Runtime rt{{.worker_threads = 4}};
  std::optional<core::Kestrane> engine;

  Fixture() {
    if (!failure.empty()) return;
    if (auto started = server.start(); !started) {
      failure = started.error();
      return;
    }
    std::string page = "<!doctype html><html><head><meta charset=utf-8><title>images</title></head><body>";
    for (int i = 0; i < kImages; ++i) {
      page += "<img src=\"/i" + std::to_string(i) + ".png\" width=4 height=4>";
      server.serve("/i" + std::to_string(i) + ".png", tiny_png(i), "image/png");
    }
    page += "</body></html>";
    server.serve("/images.html", page);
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

asio::awaitable<core::CaptureResult> capture_once(core::CaptureService service, model::request::CaptureRequest request) {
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
    auto builder = model::request::CaptureRequest::builder(f.server.url("/images.html"));
    model::request::CaptureRequest request = std::move(builder->request());
    model::policy::CaptureProfile::named("default")->apply_to(request);
    model::policy::NetworkRules rules;
    rules.allow_loopback = true;
    request.network = model::policy::NetworkPolicy::custom(rules);
    request.output = model::request::MemoryOutput{request.limits.artifact_bytes};
    const auto start = Clock::now();
    auto result = f.rt.block_on(capture_once(f.engine->capture_service(), std::move(request)));
    if (!result || !*result) {
      state.SkipWithError(result ? result->error().to_string().c_str() : "the capture task failed");
      break;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    const auto& t = (*result)->timings;
    state.counters["navigation_ms"] = static_cast<double>(t.navigation);
    state.counters["readiness_ms"] = static_cast<double>(t.readiness);
    state.counters["resources_ms"] = static_cast<double>(t.resources);
    state.counters["verification_ms"] = static_cast<double>(t.verification);
    state.counters["failed"] = static_cast<double>((*result)->warnings.size());
  }
}

asio::awaitable<std::string> raw_load(CdpClient c, std::string url) {
  auto page = co_await kestrane::bench::open_raw_page(c);
  if (!page) co_return page.error();
  if (std::string failure = co_await kestrane::bench::navigate_raw_page_to_load(c, *page, std::move(url)); !failure.empty())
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
    std::string failure = run_awaitable(f.io, raw_load(*f.client, f.server.url("/images.html")));
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
  }
}

BENCHMARK(BM_ChromiumLoadImagePage)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureImagePage)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

