// Discovery and rewrite of a page with 50,000 references (images, srcset candidates, style attributes and
// a style element), each replaced by a data URL, as the capture pipeline does once per captured frame.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "document/transform/discover.hpp"

namespace {

using namespace kestrane::document;

// 2,500 stylesheet rules and 11,875 blocks of four references.
std::string page_with_references() {
  // There are 2,500 stylesheet rules with one url each, plus 11,875 blocks with four references
  // each (style url, img src and two srcset candidates): 2,500 + 47,500 = 50,000 references.
  std::string html = "<!DOCTYPE html><html><head><style>";
  for (int i = 0; i < 2500; ++i)
    html += ".c" + std::to_string(i) + "{background:url(img/bg" + std::to_string(i) + ".png)}\n";
  html += "</style></head><body>";
  for (int i = 0; i < 11875; ++i) {
    std::string n = std::to_string(i);
    html += "<div class=item style=\"background-image:url('t" + n + ".png')\"><img src=\"photos/p" + n +
            ".jpg\" srcset=\"photos/p" + n + "@2x.jpg 2x, photos/p" + n + "@3x.jpg 3x\" alt=\"photo " + n +
            "\"></div>\n";
  }
  html += "</body></html>";
  return html;
}

void BM_DiscoverAndRewrite50k(benchmark::State& state) {
  const std::string html = page_with_references();
  const auto base = *kestrane::base::Url::parse("https://example.com/gallery/index.html");
  std::size_t references = 0;
  for (auto _ : state) {
    // Parsing is excluded from the timing. The rewrite is applied to doc, so each iteration starts
    // from a freshly parsed tree and only discovery plus rewrite are timed.
    state.PauseTiming();
    Document doc = Document::parse(html);
    state.ResumeTiming();
    // The bound of 1,000,000 is far above the 50,000 references the page holds.
    auto found = discover_document_resources_bounded(doc, base, 1'000'000);
    if (!found) state.SkipWithError("discovery failed");
    references = found->resources.size();
    std::map<ResourceId, std::string> replacements;
    // Inserting with a hint at end() costs amortised constant time when ids arrive in ascending
    // order; any other order still gives a correct map.
    for (const auto& r : found->resources)
      replacements.emplace_hint(replacements.end(), r.id, "data:image/png;base64,iVBORw0KGgo=");
    auto rewritten = found->rewrite(doc, replacements);
    if (!rewritten) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["references"] = static_cast<double>(references);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * references));
}
BENCHMARK(BM_DiscoverAndRewrite50k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_DiscoverOnly50k(benchmark::State& state) {
  const std::string html = page_with_references();
  const auto base = *kestrane::base::Url::parse("https://example.com/gallery/index.html");
  // The tree is parsed once, outside the loop, and every iteration runs discovery over the same
  // tree.
  Document doc = Document::parse(html);
  for (auto _ : state) {
    auto found = discover_document_resources_bounded(doc, base, 1'000'000);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DiscoverOnly50k)->Unit(benchmark::kMillisecond);

}  // namespace
