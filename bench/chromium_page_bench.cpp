// What a loaded page costs after its load event, in one headless Chromium: readiness for each mode on a
// static local page (time from the load event to ready), offline verification of a 5 MB artifact file,
// and printing a 50-page document to PDF (bytes per second of the printed stream).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/sleep.hpp"
#include "browser_bench_support.hpp"
#include "chromium/offline/offline_verifier.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/readiness.hpp"
#include "chromium/pdf/print.hpp"
#include "chromium/transport/test_support.hpp"
#include "skip.hpp"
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
  void close(std::unique_ptr<page::ChromiumPage> page) {
    (void)run_awaitable(io, page::ChromiumPage::close(std::move(page)));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The least settling can take by the request's waits alone, from the load event at `loaded` to the
// start of settling at `start`, on a page that fits the viewport (the sweep takes one step) and
// whose network went quiet at its load event: the network windows count from there, the sweep's
// settle time and the DOM-quiet windows from the start of settling, one after the other.
double readiness_floor_ms(const ReadinessPolicy& readiness, double load_to_start_ms) {
  const double network = static_cast<double>(readiness.network_quiet);
  const double mutation = static_cast<double>(readiness.mutation_quiet);
  switch (readiness.mode) {
    case ReadinessMode::Load:
    case ReadinessMode::DomContentLoaded: return 0;
    case ReadinessMode::NetworkIdle: return std::max(0.0, network - load_to_start_ms);
    case ReadinessMode::RenderIdle: {
      const double sweep = readiness.lazy_load.sweep && readiness.lazy_load.sweep->max_steps > 0
                               ? static_cast<double>(readiness.lazy_load.sweep->settle)
                               : 0;
      // sweep and fonts, DOM quiet, network quiet (from the load), DOM quiet, network quiet
      const double first = std::max(sweep + mutation, network - load_to_start_ms);
      return std::max(first + mutation, network - load_to_start_ms);
    }
  }
  return 0;
}

// Navigation to the load event is outside the measured time; settling (the mode's waits and the
// collector's freeze) is the figure. "floor_ms" is what the request's waits alone take (above),
// "overshoot_ms" the median of settling's time above it (aim < 50 ms), and "freeze_raw_ms" the
// median of one bare "Runtime.evaluate" of the same freeze call after settling: the browser's part of
// the overshoot.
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
  std::vector<double> floors, overshoots, freezes;
  for (auto _ : state) {
    auto navigated = run_awaitable(f.io, page->navigate(url, std::chrono::seconds(30), 0, ReadinessMode::Load));
    const auto loaded = Clock::now();
    if (!navigated) {
      kestrane::bench::skip_with_error(state, navigated.error().to_string());
      break;
    }
    const auto start = Clock::now();
    auto settled = run_awaitable(f.io, page::settle(*page, readiness));
    if (!settled) {
      kestrane::bench::skip_with_error(state, settled.error().to_string());
      break;
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    const double floor =
        readiness_floor_ms(readiness, std::chrono::duration<double, std::milli>(start - loaded).count());
    floors.push_back(floor);
    overshoots.push_back(elapsed * 1000 - floor);
    const auto freeze_start = Clock::now();
    kestrane::base::json::Value freeze = kestrane::base::json::Object{
        {"expression", "__kestraneCollector.call(\"freeze\", [])"}, {"returnByValue", true}, {"awaitPromise", true}};
    (void)run_awaitable(f.io, f.client->command("Runtime.evaluate", std::move(freeze), page->session_id()));
    freezes.push_back(seconds_since(freeze_start) * 1000);
  }
  state.counters["floor_ms"] = median(floors);
  state.counters["overshoot_ms"] = median(overshoots);
  state.counters["freeze_raw_ms"] = median(freezes);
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
      std::string paragraph =
          "<p id=p" + std::to_string(i) + ">" + std::string(1000, static_cast<char>('a' + i % 26)) + "</p>\n";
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
      kestrane::bench::skip_with_error(state, verified.error().to_string());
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

std::filesystem::path write_artifact(const std::filesystem::path& dir, std::string name, std::size_t bytes) {
  const std::filesystem::path file = dir / name;
  std::ofstream out(file, std::ios::binary);
  out << "<!doctype html><html><head><meta charset=utf-8><title>artifact</title>"
         "<style>body{font:16px serif;margin:2em}p{max-width:60em}</style></head><body><h1>artifact</h1>";
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    std::string paragraph =
        "<p id=p" + std::to_string(i) + ">" + std::string(1000, static_cast<char>('a' + i % 26)) + "</p>\n";
    out << paragraph;
    written += paragraph.size();
  }
  out << "</body></html>";
  return file;
}

// Offline verification as a capture does it (a fresh page without collector, the verification, the
// page's close) against the raw DevTools sequence that does the same work: a fresh context, target and
// flat session ("raw_open_ms"), a load of the artifact's file:// URL to its load event ("raw_load_ms"),
// the page's first answer to an evaluation ("raw_answer_ms": the browser's own wait before anything can
// be checked), the stability check's 300 ms settled window, the context's disposal. Ours is split into
// the page's opening, the verification and the close. Rounds are interleaved; medians; "ratio" is ours
// / raw (aim <= 1.3). Argument 0: a one-paragraph artifact; 1: a 5 MB one.
void BM_OfflineAgainstRaw(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::size_t size = state.range(0) == 0 ? 1 : 5u << 20;
  state.SetLabel(state.range(0) == 0 ? "one paragraph" : "5 MB");
  const std::filesystem::path file =
      write_artifact(f.files.path(), "offline-" + std::to_string(state.range(0)) + ".html", size);
  const std::string url_text = "file://" + file.string();
  const kestrane::base::Url url = kestrane::base::Url::parse(url_text).value();
  const char* rounds_text = std::getenv("KESTRANE_BENCH_ROUNDS");
  const int rounds = rounds_text && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 11;
  for (auto _ : state) {
    std::vector<double> raw, raw_open, raw_load, raw_answer, open, verify, close, ours;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      const auto raw_start = Clock::now();
      auto page = run_awaitable(f.io, kestrane::bench::open_raw_page(*f.client));
      if (!page) {
        kestrane::bench::skip_with_error(state, page.error());
        return;
      }
      const auto raw_opened = Clock::now();
      std::string failure = run_awaitable(f.io, kestrane::bench::navigate_raw_page_to_load(*f.client, *page, url_text));
      raw_open.push_back(std::chrono::duration<double, std::milli>(raw_opened - raw_start).count());
      raw_load.push_back(seconds_since(raw_opened) * 1000);
      // The first answer of the loaded page: any check of it (the stability probe included) waits for
      // the renderer to finish what the load left it (a large document's first layout).
      const auto asked = Clock::now();
      if (failure.empty()) {
        kestrane::base::json::Value ready =
            kestrane::base::json::Object{{"expression", "document.readyState"}, {"returnByValue", true}};
        auto answered = run_awaitable(f.io, f.client->command("Runtime.evaluate", std::move(ready), page->session));
        if (!answered) failure = answered.error().to_string();
      }
      raw_answer.push_back(seconds_since(asked) * 1000);
      run_awaitable(f.io, []() -> asio::awaitable<void> {
        co_await kestrane::async::sleep_for(std::chrono::milliseconds(300));
      }());
      if (failure.empty()) failure = run_awaitable(f.io, kestrane::bench::dispose_raw_page(*f.client, *page));
      if (!failure.empty()) {
        kestrane::bench::skip_with_error(state, failure);
        return;
      }
      raw.push_back(seconds_since(raw_start) * 1000);

      const auto ours_start = Clock::now();
      std::unique_ptr<page::ChromiumPage> ours_page = f.open(false);
      if (!ours_page) {
        state.SkipWithError(f.failure.c_str());
        return;
      }
      const auto opened = Clock::now();
      auto verified =
          run_awaitable(f.io, offline::verify_offline_url(*ours_page, url, std::chrono::seconds(120), false));
      const auto checked = Clock::now();
      f.close(std::move(ours_page));
      const auto closed = Clock::now();
      if (!verified || !verified.value().stable || !verified.value().network_attempts.empty()) {
        kestrane::bench::skip_with_error(state,
                                         verified ? "the artifact did not verify" : verified.error().to_string());
        return;
      }
      auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
      open.push_back(ms(opened - ours_start));
      verify.push_back(ms(checked - opened));
      close.push_back(ms(closed - checked));
      ours.push_back(ms(closed - ours_start));
    }
    state.SetIterationTime(seconds_since(start));
    state.counters["raw_ms"] = median(raw);
    state.counters["raw_open_ms"] = median(raw_open);
    state.counters["raw_load_ms"] = median(raw_load);
    state.counters["raw_answer_ms"] = median(raw_answer);
    state.counters["open_ms"] = median(open);
    state.counters["verify_ms"] = median(verify);
    state.counters["close_ms"] = median(close);
    state.counters["ours_ms"] = median(ours);
    state.counters["ratio"] = median(raw) > 0 ? median(ours) / median(raw) : 0;
  }
}
BENCHMARK(BM_OfflineAgainstRaw)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  if (auto navigated = run_awaitable(f.io, page->navigate(url, std::chrono::seconds(30), 0, ReadinessMode::Load));
      !navigated) {
    kestrane::bench::skip_with_error(state, navigated.error().to_string());
    f.close(std::move(page));
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto printed = run_awaitable(f.io, pdf::print_to_pdf(*page, source, false, true, 256u << 20));
    if (!printed) {
      kestrane::bench::skip_with_error(state, printed.error().to_string());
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
