// The export service on a 20 MB artifact over Debian's Chromium: one export to ZIP, MHTML and
// self-extracting HTML (read, offline proof, three encodings with their self-checks, transaction), and
// the offline proof alone, so the proof's share of an export's wall time can be read off.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "base/bytes/base64.hpp"
#include "core/engine/kestrane.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "engine_bench_support.hpp"
#include "pseudo_random_bytes.hpp"
#include "skip.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace core = kestrane::core;
namespace doc = kestrane::document;
namespace model = kestrane::model;
using kestrane::testing::run_awaitable;

// Built once on first use and shared by both benchmarks, so the input and the engine are made only
// once. A failed engine build leaves `failure` set, and each benchmark then skips.
struct Fixture {
  kestrane::async::Runtime rt{{.worker_threads = 2}};
  kestrane::testing::TempDir tmp{"kestrane-export-bench-"};
  std::optional<core::Kestrane> engine;
  std::filesystem::path input;
  std::size_t bytes = 0;
  std::string failure;

  Fixture() {
    auto m = doc::test::sample_manifest();
    std::string body = "<body><main>";
    // Twenty pseudo-random 512x512 BMPs, seeded 1 to 20, are each added to the manifest and
    // inlined as a data URL, with 200 paragraphs of text alongside.
    for (int i = 0; i < 20; ++i) {
      const std::string image = pseudo_random_bmp(512, 512, static_cast<std::uint64_t>(i) + 1);
      doc::test::add_embedded(m, 1, image, "image/bmp");
      body += "<article><h2>Picture " + std::to_string(i) + "</h2>";
      for (int p = 0; p < 200; ++p) body += "<p>Some text &amp; more text about picture " + std::to_string(p) + ".</p>";
      body += "<img alt=x width=64 height=64 src=\"data:image/bmp;base64," + kestrane::base::base64_encode(image) +
              "\"></article>";
    }
    const std::string html = doc::test::encode_html("<!DOCTYPE html><html><head><title>big</title></head>" + body, m);
    // The size of the encoded HTML, used for the bytes-processed figure.
    bytes = html.size();
    input = tmp / "big.html";
    kestrane::testing::write_file(input, html);
    auto built = kestrane::bench::system_chromium_engine(tmp.path() / "browsers");
    if (!built) {
      failure = built.error().to_string();
      return;
    }
    engine.emplace(std::move(*built));
  }
  // Runs at static destruction and closes the engine on the fixture's own runtime.
  ~Fixture() {
    if (engine) (void)run_awaitable(rt, engine->close());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExportThreeFormats(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  int run = 0;
  for (auto _ : state) {
    model::exports::ExportRequest request;
    // Each iteration writes to a new directory (out0, out1, ...), so no export meets the files of
    // an earlier one.
    request.output_directory = model::PortablePath((f.tmp / ("out" + std::to_string(run++))).string());
    request.base_name = "big";
    request.formats = {model::exports::FormatSpec{model::exports::FormatSpec::Zip{}},
                       model::exports::FormatSpec{model::exports::FormatSpec::Mhtml{}},
                       model::exports::FormatSpec{model::exports::FormatSpec::SelfExtractingHtml{}}};
    auto result = run_awaitable(f.rt, f.engine->artifact_service().export_artifact(
                                          core::ArtifactInput::path(model::PortablePath(f.input.string())), request));
    // The first error skips the benchmark and ends the loop.
    if (!result) {
      kestrane::bench::skip_with_error(state, result.error().to_string());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
// Real time is used because the work runs on the runtime's threads, not the benchmark thread.
BENCHMARK(BM_ExportThreeFormats)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OfflineProofAlone(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  for (auto _ : state) {
    // Only the offline proof, on the same input, so its time can be set against a whole export's.
    auto report = run_awaitable(
        f.rt, f.engine->artifact_service().verify(core::ArtifactInput::path(model::PortablePath(f.input.string())),
                                                  model::policy::VerificationMode::Offline));
    if (!report) {
      kestrane::bench::skip_with_error(state, report.error().to_string());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_OfflineProofAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
