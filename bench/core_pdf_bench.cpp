// PDF export of a 50-page artifact over Debian's Chromium, its steps timed apart: the browser's print
// (offline load under print media, then printing), embedding the metadata (checks, rewrite, re-check),
// verifying the final file, and verify_format of the stored PDF (read and verify, in MB/s of PDF).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "core/engine/kestrane.hpp"
#include "core/offline/proven_artifact.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "engine_bench_support.hpp"
#include "export/pdf/pdf.hpp"
#include "skip.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace core = kestrane::core;
namespace doc = kestrane::document;
namespace model = kestrane::model;
using kestrane::testing::run_awaitable;

// The constructor runs the export pipeline once, in a fixed order: build the HTML, build the
// engine, get the static proof, wrap it as an offline artifact, print, embed metadata, write the
// file. Each step needs the previous one. The first failure is recorded and the remaining members
// stay empty.
struct Fixture {
  kestrane::async::Runtime rt{{.worker_threads = 2}};
  kestrane::testing::TempDir tmp{"kestrane-pdf-bench-"};
  std::optional<core::Kestrane> engine;
  std::string html;
  // Optional because the offline artifact can only be made after a proof has been obtained.
  std::optional<core::offline::OfflineHtmlArtifact> artifact;
  // The browser's PDF before metadata is embedded; it is the input to the embed benchmark and the
  // size behind pdf_bytes.
  std::string printed;
  // The PDF after embedding; it is verified in memory and is also the content written to `stored`.
  std::string final_pdf;
  std::filesystem::path stored;
  std::string failure;

  Fixture() {
    std::string body = "<body>";
    // Fifty sections, each ending in `break-after: page`, so each section ends with a page break.
    for (int page = 0; page < 50; ++page) {
      body += "<section style=\"break-after: page\"><h1>Page " + std::to_string(page) + "</h1>";
      // Twelve paragraphs with one link each, which is 600 links across the document.
      for (int p = 0; p < 12; ++p) {
        body += "<p>Paragraph " + std::to_string(p) + " of page " + std::to_string(page) +
                ": some text &amp; more text, with <a href=\"https://example.com/" + std::to_string(p) +
                "\">a link</a> and <em>emphasis</em>.</p>";
      }
      body += "</section>";
    }
    html = doc::test::encode_html("<!DOCTYPE html><html lang=en><head><title>Fifty pages</title></head>" + body,
                                  doc::test::sample_manifest());
    auto built = kestrane::bench::system_chromium_engine(tmp.path() / "browsers");
    if (!built) {
      failure = built.error().to_string();
      return;
    }
    engine.emplace(std::move(*built));
    // The proof and its report are both moved into from_static_proof below, so `proof` is not used
    // after that.
    auto proof = run_awaitable(rt, engine->artifact_service().verify_html_proof(html, true));
    if (!proof) {
      failure = proof.error().to_string();
      return;
    }
    auto offline =
        core::offline::OfflineHtmlArtifact::from_static_proof(std::move(proof->proof), std::move(proof->report));
    if (!offline) {
      failure = offline.error().to_string();
      return;
    }
    artifact.emplace(std::move(*offline));
    // The same arguments, including the 256 MiB cap (268,435,456 bytes), are repeated in BM_Print,
    // so the fixture's print matches what is timed there.
    auto pdf = run_awaitable(rt, engine->artifact_service().render_pdf(*artifact, false, false, 268'435'456));
    if (!pdf) {
      failure = pdf.error().to_string();
      return;
    }
    printed = std::move(*pdf);
    // This step reads the manifest and digest from the artifact's proof, so `artifact` must be set
    // before embedding.
    auto embedded = kestrane::exports::pdf::embed_pdf_metadata(printed, html, artifact->proof().manifest,
                                                               artifact->proof().sha256, 268'435'456);
    if (!embedded) {
      failure = embedded.error().to_string();
      return;
    }
    final_pdf = std::move(embedded->bytes);
    stored = tmp / "fifty.pdf";
    kestrane::testing::write_file(stored, final_pdf);
  }
  // The artifact is released first; then the engine is closed on `rt`, which is still alive
  // because it is declared first.
  ~Fixture() {
    artifact.reset();
    if (engine) (void)run_awaitable(rt, engine->close());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A common guard: it returns true when setup succeeded; otherwise it marks the benchmark skipped
// with the setup message.
bool ready(benchmark::State& state, const Fixture& f) {
  if (f.failure.empty()) return true;
  state.SkipWithError(f.failure.c_str());
  return false;
}

void BM_Print(benchmark::State& state) {
  Fixture& f = fixture();
  if (!ready(state, f)) return;
  for (auto _ : state) {
    // Each iteration prints again from the same artifact, and the bytes are discarded.
    auto pdf = run_awaitable(f.rt, f.engine->artifact_service().render_pdf(*f.artifact, false, false, 268'435'456));
    if (!pdf) {
      kestrane::bench::skip_with_error(state, pdf.error().to_string());
      return;
    }
  }
  // Reports the size of the fixture's printed PDF, not the size of any output from the loop.
  state.counters["pdf_bytes"] = static_cast<double>(f.printed.size());
}
// Fixed at three iterations, and wall-clock time is used because the printing happens on the
// runtime's threads and in the browser, not on the calling thread.
BENCHMARK(BM_Print)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Embed(benchmark::State& state) {
  Fixture& f = fixture();
  if (!ready(state, f)) return;
  for (auto _ : state) {
    // The input is unchanged between iterations, so each pass redoes the same checks, rewrite and
    // re-check.
    auto pdf = kestrane::exports::pdf::embed_pdf_metadata(f.printed, f.html, f.artifact->proof().manifest,
                                                          f.artifact->proof().sha256, 268'435'456);
    if (!pdf) {
      kestrane::bench::skip_with_error(state, pdf.error().to_string());
      return;
    }
  }
  // Throughput is measured in input bytes, the printed PDF before metadata.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.printed.size()));
}
BENCHMARK(BM_Embed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyKestranePdf(benchmark::State& state) {
  Fixture& f = fixture();
  if (!ready(state, f)) return;
  for (auto _ : state) {
    // Verification runs on the in-memory final PDF, so no file I/O is timed here.
    if (!kestrane::exports::pdf::verify_kestrane_pdf(f.final_pdf)) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.final_pdf.size()));
}
BENCHMARK(BM_VerifyKestranePdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyFormat(benchmark::State& state) {
  Fixture& f = fixture();
  if (!ready(state, f)) return;
  // Each iteration reads the stored file from disk and verifies it.
  for (auto _ : state) {
    auto verified =
        run_awaitable(f.rt, f.engine->artifact_service().verify_format(model::PortablePath(f.stored.string()),
                                                                       model::exports::ArtifactFormat::Pdf));
    if (!verified) {
      kestrane::bench::skip_with_error(state, verified.error().to_string());
      return;
    }
  }
  // The stored file holds exactly final_pdf, so its size gives the MB/s of PDF.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.final_pdf.size()));
}
BENCHMARK(BM_VerifyFormat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
