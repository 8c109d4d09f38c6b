// The export formats on a 20 MB artifact (20 embedded 768 KiB images around an ordinary page): encode
// (which includes the encoder's own verification), the output's size, and verification alone. The
// reference a format is measured against: Deflate of the same bytes at the format's level plus one
// static verification, the work no encoder can avoid. Aims: encode within 2x of its reference; ZIP and
// MHTML verification at 50 MB/s or more.
#include <benchmark/benchmark.h>

#include <string>

#include "base/bytes/base64.hpp"
#include "base/bytes/deflate.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/verify.hpp"
#include "export/mhtml.hpp"
#include "export/self_extracting.hpp"
#include "export/zip.hpp"
#include "pseudo_random_bytes.hpp"
#include "skip.hpp"

namespace {

namespace doc = kestrane::document;
namespace ex = kestrane::exports;

struct Artifact {
  std::string html;
  kestrane::model::ArtifactManifest manifest;
};

const Artifact& artifact() {
  static const Artifact a = [] {
    auto m = doc::test::sample_manifest();
    std::string body = "<body><main>";
    for (int i = 0; i < 20; ++i) {
      const std::string image = pseudo_random_bytes(768 * 1024, static_cast<std::uint64_t>(i) + 1);
      doc::test::add_embedded(m, 1, image, "image/png");
      body += "<article><h2>Picture " + std::to_string(i) + "</h2>";
      for (int p = 0; p < 200; ++p) body += "<p>Some text &amp; more text about picture " + std::to_string(p) + ".</p>";
      body += "<img alt=x src=\"data:image/png;base64," + kestrane::base::base64_encode(image) + "\"></article>";
    }
    body += "</main></body>";
    Artifact out;
    out.html = doc::test::encode_html("<!DOCTYPE html><html><head><title>big</title></head>" + body, m);
    out.manifest = doc::inspect_html(out.html).value();
    return out;
  }();
  return a;
}

enum Format { kZip, kMhtml, kSelfExtracting };

kestrane::model::Result<std::string> encode(Format f) {
  const auto& a = artifact();
  switch (f) {
    case kZip: return ex::encode_zip(a.html, a.manifest);
    case kMhtml: return ex::encode_mhtml(a.html, a.manifest);
    case kSelfExtracting: return ex::encode_self_extracting(a.html);
  }
  return ex::encode_zip(a.html, a.manifest);
}

bool verify(Format f, const std::string& bytes) {
  switch (f) {
    case kZip: return ex::verify_zip(bytes).has_value();
    case kMhtml: return ex::verify_mhtml(bytes).has_value();
    case kSelfExtracting: return ex::verify_self_extracting(bytes).has_value();
  }
  return false;
}

void BM_Encode(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  (void)artifact();  // built once, outside the timing
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = encode(format);
    if (!out) {
      kestrane::bench::skip_with_error(state, out.error().to_string());
      return;
    }
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * artifact().html.size()));
  state.counters["artifact_MB"] = static_cast<double>(artifact().html.size()) / 1e6;
  state.counters["output_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_Encode)
    ->ArgName("zip_mhtml_sfx")
    ->Arg(kZip)
    ->Arg(kMhtml)
    ->Arg(kSelfExtracting)
    ->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const std::string bytes = encode(format).value();
  for (auto _ : state) {
    if (!verify(format, bytes)) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Verify)
    ->ArgName("zip_mhtml_sfx")
    ->Arg(kZip)
    ->Arg(kMhtml)
    ->Arg(kSelfExtracting)
    ->Unit(benchmark::kMillisecond);

// Deflate at the given level (6 for ZIP, 9 for the self-extracting payload) plus one static verification.
void BM_ReferenceDeflatePlusVerifyStatic(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const auto& html = artifact().html;  // built once, outside the timing
  for (auto _ : state) {
    auto packed = kestrane::base::deflate_compress(
        html,
        {.level = level,
         .container = level == 9 ? kestrane::base::DeflateContainer::gzip : kestrane::base::DeflateContainer::raw});
    auto report = doc::verify_static(html);
    benchmark::DoNotOptimize(packed);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ReferenceDeflatePlusVerifyStatic)->ArgName("level")->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
