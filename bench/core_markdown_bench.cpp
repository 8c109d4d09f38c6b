// The Markdown export of a 20 MB artifact showing 1,000 distinct images (14 KB each, around headings,
// paragraphs, a table and a code block per picture): encoding (which includes the encoder's own
// verification), the verifier alone, and verify_format of the stored bundle (reading the directory back
// within its limits, verifying, computing the directory record). Aim: encode + verify at 20 MB/s or more.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "base/bytes/base64.hpp"
#include "core/engine/kestrane.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "engine_bench_support.hpp"
#include "export/markdown/encoder.hpp"
#include "export/markdown/markdown_test_support.hpp"
#include "pseudo_random_bytes.hpp"
#include "skip.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace core = kestrane::core;
namespace doc = kestrane::document;
namespace md = kestrane::exports::markdown;
namespace model = kestrane::model;
using kestrane::testing::run_awaitable;

// A 256 MiB cap (2^28 bytes), passed as the last argument of every encode_markdown call. It is far
// above the roughly 20 MB artifact, so it never limits these runs.
constexpr std::uint64_t kMaxBytes = 268'435'456;

// Holds the artifact and its manifest, built once. `failure` is set only by the engine build, so
// the encode and verify benchmarks, which do not check it, still run when Chromium cannot be
// started.
struct Fixture {
  std::string html;
  model::ArtifactManifest manifest;
  kestrane::async::Runtime rt{{.worker_threads = 2}};
  kestrane::testing::TempDir tmp{"kestrane-markdown-bench-"};
  std::optional<core::Kestrane> engine;
  std::string failure;

  Fixture() {
    // The sample manifest is extended with every picture as an embedded resource, so the manifest
    // agrees with the data URIs in the body.
    auto m = doc::test::sample_manifest();
    std::string body = "<body><main>";
    for (int i = 0; i < 1000; ++i) {
      // The seed is i+1, which runs from 1 to 1000, so each picture gets its own 14,336 bytes.
      const std::string image = pseudo_random_bytes(14 * 1024, static_cast<std::uint64_t>(i) + 1);
      doc::test::add_embedded(m, 1, image, "image/png");
      const std::string n = std::to_string(i);
      body += "<article><h2>Picture " + n + "</h2>";
      // Eight paragraphs per article supply the text around each picture.
      for (int p = 0; p < 8; ++p) body += "<p>Some text &amp; more <em>text</em> about picture " + n + ".</p>";
      body += "<table><tr><th>Key</th><th>Value</th></tr><tr><td>id</td><td><code>" + n +
              "</code></td></tr></table>"
              "<pre><code>let picture = " +
              n +
              ";\nshow(picture);\n</code></pre>"
              "<p><img alt=\"Picture " +
              n + "\" src=\"data:image/png;base64," + kestrane::base::base64_encode(image) + "\"></p></article>";
    }
    body += "</main></body>";
    html = doc::test::encode_html("<!DOCTYPE html><html><head><title>big</title></head>" + body, m);
    // The benchmarks use the manifest read back from the finished HTML, not `m`, so their input
    // matches what inspect_html sees.
    manifest = doc::inspect_html(html).value();
    auto built = kestrane::bench::system_chromium_engine(tmp.path() / "browsers");
    if (!built) {
      failure = built.error().to_string();
      return;
    }
    engine.emplace(std::move(*built));
  }
  // Members are destroyed in reverse order, so the engine is closed while `rt` is still alive; the
  // close result is discarded.
  ~Fixture() {
    if (engine) (void)run_awaitable(rt, engine->close());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EncodeMarkdown(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t text = 0;
  std::size_t assets = 0;
  for (auto _ : state) {
    // Each iteration encodes the same input from scratch, so the time includes the encoder's own
    // verification on every pass.
    auto bundle = md::encode_markdown(f.html, f.manifest, true, 10'000, kMaxBytes);
    if (!bundle) {
      kestrane::bench::skip_with_error(state, bundle.error().to_string());
      return;
    }
    // Only the last iteration's sizes survive; they feed the counters after the loop.
    text = bundle->index.size();
    assets = bundle->assets.size();
    benchmark::DoNotOptimize(bundle);
  }
  // Throughput counts artifact bytes, so the reported rate compares directly with the 20 MB/s aim.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.html.size()));
  state.counters["artifact_MB"] = static_cast<double>(f.html.size()) / 1e6;
  state.counters["index_MB"] = static_cast<double>(text) / 1e6;
  state.counters["assets"] = static_cast<double>(assets);
}
BENCHMARK(BM_EncodeMarkdown)->Unit(benchmark::kMillisecond);

void BM_VerifyMarkdown(benchmark::State& state) {
  const Fixture& f = fixture();
  // The bundle is encoded once outside the loop, so only verify_markdown is timed.
  const md::MarkdownBundle bundle = md::encode_markdown(f.html, f.manifest, true, 10'000, kMaxBytes).value();
  // Throughput here counts output bytes, the index plus every asset, unlike the encode benchmark,
  // which counts input bytes.
  std::uint64_t bytes = bundle.index.size();
  for (const auto& [path, asset] : bundle.assets) bytes += asset.size();
  for (auto _ : state) {
    if (!md::verify_markdown(bundle)) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VerifyMarkdown)->Unit(benchmark::kMillisecond);

// This is the only benchmark here that needs the engine, so it alone checks `failure`.
void BM_VerifyFormatMarkdown(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const md::MarkdownBundle bundle = md::encode_markdown(f.html, f.manifest, true, 10'000, kMaxBytes).value();
  // The bundle is written to disk once; each iteration reads it back through the artifact service.
  const std::filesystem::path dir = f.tmp / "bundle-markdown";
  md::test::write_bundle(dir, bundle);
  const core::ArtifactService service = f.engine->artifact_service();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto record = run_awaitable(
        f.rt, service.verify_format(model::PortablePath(dir.string()), model::exports::ArtifactFormat::Markdown));
    if (!record) {
      kestrane::bench::skip_with_error(state, record.error().to_string());
      return;
    }
    // The byte count comes from the returned directory record and feeds both the throughput and
    // bundle_MB.
    bytes = record->bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bundle_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_VerifyFormatMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace
