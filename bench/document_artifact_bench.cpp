// Static verification throughput of a 64 MiB artifact (64 embedded 768 KiB images plus an ordinary page
// around them), and manifest inspection of an artifact whose body nests 10^6 divs. "peak_heap_MB" is the
// highest live heap during one call above what was live before it (counting allocation functions).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/bytes/base64.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/verify.hpp"
#include "heap_counter.hpp"
#include "pseudo_random_bytes.hpp"

namespace {

namespace doc = kestrane::document;

// Each of the 64 images is 768 KiB from pseudo_random_bytes with its own seed. It is registered in
// the manifest through add_embedded and also inlined as a base64 data URL in an img element.
// Base64 turns 786,432 bytes into 1,048,576 characters, so the body carries about 64 MiB of image
// text.
std::string large_artifact() {
  auto m = doc::test::sample_manifest();
  std::string body = "<body><main>";
  for (int i = 0; i < 64; ++i) {
    const std::string image = pseudo_random_bytes(768 * 1024, static_cast<std::uint64_t>(i) + 1);
    doc::test::add_embedded(m, 1, image, "image/png");
    body += "<article><h2>Picture " + std::to_string(i) +
            "</h2><p>Some text &amp; more text about it.</p>"
            "<img alt=x src=\"data:image/png;base64," +
            kestrane::base::base64_encode(image) + "\"></article>";
  }
  body += "</main></body>";
  return doc::test::encode_html("<!DOCTYPE html><html><head><title>big</title></head>" + body, m);
}

void report_heap(benchmark::State& state, std::size_t peak) {
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_VerifyStatic64MiB(benchmark::State& state) {
  const std::string artifact = large_artifact();
  // The artifact is checked once before timing, and the benchmark is skipped if it fails, so the
  // timed loop never measures a rejected artifact.
  if (!doc::verify_static(artifact)) {
    state.SkipWithError("artifact does not verify");
    return;
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    // g_peak is reset to the current live count, so g_peak minus before is the rise during this
    // one call; peak keeps the largest rise over all iterations.
    g_peak.store(before);
    auto report = doc::verify_static(artifact);
    benchmark::DoNotOptimize(report);
    peak = std::max(peak, g_peak.load() - before);
  }
  // Throughput counts the whole artifact once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * artifact.size()));
  state.counters["artifact_MB"] = static_cast<double>(artifact.size()) / (1024.0 * 1024.0);
  report_heap(state, peak);
}
BENCHMARK(BM_VerifyStatic64MiB)->Unit(benchmark::kMillisecond);

void BM_InspectMillionNestedDivs(benchmark::State& state) {
  std::string html =
      "<!DOCTYPE html><html><head><script id=kestrane-manifest type=application/vnd.kestrane.manifest+json>" +
      kestrane::model::write_artifact_manifest(doc::test::sample_manifest()) + "</script></head><body>";
  // One million unclosed "<div>" tags of five bytes each are appended; reserving that space first
  // keeps the loop from reallocating.
  html.reserve(html.size() + 5 * 1000000);
  for (int i = 0; i < 1000000; ++i) html += "<div>";
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    // This is the same per-call peak measurement as in the verification benchmark.
    g_peak.store(before);
    auto manifest = doc::inspect_html(html);
    if (!manifest) state.SkipWithError("inspection failed");
    benchmark::DoNotOptimize(manifest);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  report_heap(state, peak);
}
BENCHMARK(BM_InspectMillionNestedDivs)->Unit(benchmark::kMillisecond);

}  // namespace
