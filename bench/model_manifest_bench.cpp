// Writing and reading an artifact manifest with 10,000 resource records.
#include <benchmark/benchmark.h>

#include <string>

#include "base/bytes/sink.hpp"
#include "model/manifest/manifest.hpp"

namespace {

using namespace kestrane;
using namespace kestrane::model;

ArtifactManifest large_manifest(std::uint32_t records) {
  ArtifactManifest m;
  m.generator = {"kestrane", "0.1.0"};
  m.source = ManifestSource{RedactedUrl("https://example.test/"), RedactedUrl("https://example.test/"),
                            ContentDigest::sha256("a"), ContentDigest::sha256("b")};
  m.browser = BrowserInfo{BrowserProduct::Chromium,
                          "120.0",
                          BrowserSource::System,
                          PortablePath("/usr/bin/chromium"),
                          std::nullopt,
                          std::nullopt,
                          "1.3"};
  m.view_state = {"0", "0"};
  for (std::uint32_t i = 0; i < records; ++i) {
    std::string url = "https://cdn.example.test/assets/image-" + std::to_string(i) + ".png?v=1";
    ResourceRecord r{
        ResourceId{i},
        FrameId{i % 4},
        RedactedUrl(url),
        ContentDigest::sha256(url),
        ResourceOutcome{EmbeddedOutcome{ContentDigest::sha256(std::to_string(i)), "image/png", 1024}},
        ResourceProvenance{
            ResourceRetrievalSource::ObservedResponse, RedactedUrl(url), ContentDigest::sha256(url), 200, {}, 1024}};
    m.resource_records.push_back(std::move(r));
    m.resources.discovered++;
    m.resources.embedded++;
    m.resources.embedded_bytes += 1024;
  }
  return m;
}

void BM_WriteManifestCompact(benchmark::State& state) {
  const auto m = large_manifest(10000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_artifact_manifest(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteManifestCompact)->Unit(benchmark::kMillisecond);

void BM_WriteManifestReadable(benchmark::State& state) {
  const auto m = large_manifest(10000);
  for (auto _ : state) {
    base::BufferSink sink;
    write_artifact_manifest_readable(m, sink);
    benchmark::DoNotOptimize(sink.size());
  }
}
BENCHMARK(BM_WriteManifestReadable)->Unit(benchmark::kMillisecond);

void BM_ReadManifest(benchmark::State& state) {
  const std::string text = write_artifact_manifest(large_manifest(10000));
  for (auto _ : state) {
    auto m = read_artifact_manifest(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

}  // namespace
