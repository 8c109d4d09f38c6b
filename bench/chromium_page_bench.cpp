// What a loaded page costs after its load event, in one headless Chromium: readiness for each mode on a
// static local page (time from the load event to ready), offline verification of a 5 MB artifact file,
// and printing a 50-page document to PDF (bytes per second of the printed stream).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "browser_bench_support.hpp"
#include "chromium/offline/offline_verifier.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/readiness.hpp"
#include "chromium/pdf/print.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

using kestrane::testing::run_awaitable;

namespace {

namespace asio = boost::asio;
using namespace kestrane::chromium;
using kestrane::model::policy::ReadinessMode;
using kestrane::model::policy::ReadinessPolicy;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One browser, one connection, one page server and one directory of artifact files for every run.
struct Fixture : kestrane::bench::BrowserConnection {
  kestrane::testing::HttpServer server;
  kestrane::testing::TempDir files;

  Fixture() {
    if (!failure.empty()) return;
    if (auto started = server.start(); !started) failure = started.error();
    server.serve("/static", "<!doctype html><title>bench</title><body><h1>static</h1><p>a still local page</p></body>");
    std::string pages = "<!doctype html><title>pages</title><style>section{break-after:page}</style><body>";
    for (int i = 0; i < 50; ++i) {
      pages += "<section><h2>Page " + std::to_string(i + 1) + "</h2>";
      for (int p = 0; p < 12; ++p) pages += "<p>" + std::string(300, static_cast<char>('a' + (i + p) % 26)) + "</p>";
      pages += "</section>";
    }
    server.serve("/pages", pages + "</body>");
  }

  std::unique_ptr<page::ChromiumPage> open(bool collector) {
    page::PageOptions options;
    options.target_limits = {16, 32};
    options.resource_limits = {1 << 20, 8 << 20};
    options.install_collector = collector;
    auto created = run_awaitable(io, page::ChromiumPage::create_with_target_limits(
                                     *client, kestrane::model::policy::BrowserEnvironment{}, options));
    if (!created) {
      failure = created.error().to_string();
      return nullptr;
    }
    return std::move(created).value();
  }
  void close(std::unique_ptr<page::ChromiumPage> page) { (void)run_awaitable(io, page::ChromiumPage::close(std::move(page))); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Navigation to the load event is outside the measured time; settling (the mode's waits and the
// collector's freeze) is the figure.
void BM_ReadinessAfterLoad(benchmark::State& state) {
  Fixture& f = fixture();
  const ReadinessMode modes[] = {ReadinessMode::Load, ReadinessMode::DomContentLoaded, ReadinessMode::NetworkIdle,
                                 ReadinessMode::RenderIdle};
  const ReadinessMode mode = modes[state.range(0)];
  state.SetLabel(std::string(kestrane::model::policy::to_string(mode)));
  std::unique_ptr<page::ChromiumPage> page = f.failure.empty() ? f.open(true) : nullptr;
  if (!page) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const kestrane::base::Url url = kestrane::base::Url::parse(f.server.url("/static")).value();
  ReadinessPolicy readiness = ReadinessPolicy::standard();
  readiness.mode = mode;
  for (auto _ : state) {
    auto navigated = run_awaitable(f.io, page->navigate(url, std::chrono::seconds(30), 0, ReadinessMode::Load));
    if (!navigated) {
      state.SkipWithError(navigated.error().to_string().c_str());
      break;
    }
    const auto start = Clock::now();
    auto settled = run_awaitable(f.io, page::settle(*page, readiness));
    if (!settled) {
      state.SkipWithError(settled.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(seconds_since(start));
  }
  f.close(std::move(page));
}
BENCHMARK(BM_ReadinessAfterLoad)->DenseRange(0, 3)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A fresh offline page per run, as the verifier gets; the verification alone is measured.
void BM_OfflineVerification5MB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::filesystem::path file = f.files.path() / "artifact.html";
  {
    std::ofstream out(file, std::ios::binary);
    out << "<!doctype html><title>artifact</title><body>";
    std::size_t written = 0;
    for (int i = 0; written < 5u << 20; ++i) {
      std::string paragraph = "<p id=p" + std::to_string(i) + ">" + std::string(1000, static_cast<char>('a' + i % 26)) + "</p>\n";
      out << paragraph;
      written += paragraph.size();
    }
    out << "</body>";
  }
  const kestrane::base::Url url = kestrane::base::Url::parse("file://" + file.string()).value();
  for (auto _ : state) {
    std::unique_ptr<page::ChromiumPage> page = f.failure.empty() ? f.open(false) : nullptr;
    if (!page) {
      state.SkipWithError(f.failure.c_str());
      break;
    }
    const auto start = Clock::now();
    auto verified = run_awaitable(f.io, offline::verify_offline_url(*page, url, std::chrono::seconds(120), false));
    const double elapsed = seconds_since(start);
    f.close(std::move(page));
    if (!verified) {
      state.SkipWithError(verified.error().to_string().c_str());
      break;
    }
    if (!verified.value().stable) {
      state.SkipWithError("the artifact did not become stable");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file)));
}
BENCHMARK(BM_OfflineVerification5MB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Preparation, printing and reading the stream of a 50-page document; bytes/s counts the PDF bytes.
void BM_PrintFiftyPages(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<page::ChromiumPage> page = f.failure.empty() ? f.open(false) : nullptr;
  if (!page) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::string source = f.server.url("/pages");
  const kestrane::base::Url url = kestrane::base::Url::parse(source).value();
  if (auto navigated = run_awaitable(f.io, page->navigate(url, std::chrono::seconds(30), 0, ReadinessMode::Load)); !navigated) {
    state.SkipWithError(navigated.error().to_string().c_str());
    f.close(std::move(page));
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto printed = run_awaitable(f.io, pdf::print_to_pdf(*page, source, false, true, 256u << 20));
    if (!printed) {
      state.SkipWithError(printed.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(seconds_since(start));
    bytes += printed.value().size();
    state.counters["pdf_bytes"] = static_cast<double>(printed.value().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  f.close(std::move(page));
}
BENCHMARK(BM_PrintFiftyPages)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
