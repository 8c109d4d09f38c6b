// Parse and serialise throughput (bytes/s) and peak heap of the document parser on a 10 MB page and on
// hostile nesting. Peak heap is measured with counting allocation functions: "peak_heap_MB" is the
// highest live heap during one parse (or serialisation) above what was live before it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "document/document.hpp"
#include "document/serialize.hpp"
#include "heap_counter.hpp"

namespace {

using kestrane::document::Document;

// The exact total size is reserved up front, so the n appends allocate once; n of zero yields an
// empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// A page shaped like a large article or listing: head with styles and scripts, nested sections, links,
// images, tables, forms, inline SVG, entities and comments.
std::string ten_megabyte_page() {
  std::string page =
      "<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>Listing &amp; archive</title>"
      "<link rel=stylesheet href=/s.css><style>body{margin:0}.card>a{color:#333}</style>"
      "<script>window.dataLayer=window.dataLayer||[];if(a<b&&c){run()}</script></head><body>"
      "<header class=top><nav><ul>";
  for (int i = 0; i < 20; ++i)
    page += "<li><a href=\"/section/" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a>";
  page += "</ul></nav></header><main>";
  int i = 0;
  // Cards are appended until the page reaches 10 MiB, so the final page is past that size by less
  // than one card plus the footer.
  while (page.size() < 10 * 1024 * 1024) {
    const std::string n = std::to_string(i++);
    page += "<article class=\"card card-" + n + "\" data-id=" + n + "><h2><a href=\"/post/" + n +
            "?ref=list&amp;page=2\">Post title number " + n +
            "</a></h2><p class=meta>By <span class=author>Writer</span> &middot; <time datetime=2024-01-01>Jan 1</time>"
            "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit &mdash; sed do eiusmod tempor incididunt ut "
            "labore et dolore magna aliqua. <b>Ut enim</b> ad minim veniam, <i>quis nostrud</i> exercitation.</p>"
            "<img src=\"/img/" +
            n + ".jpg\" alt=\"Picture " + n +
            "\" width=320 height=200 loading=lazy>"
            "<table class=stats><tr><th>Views<td>" +
            n +
            "<tr><th>Likes<td>42</table>"
            "<form action=/like method=post><input type=hidden name=id value=" +
            n +
            "><button type=submit>Like</button></form>"
            "<svg viewBox=\"0 0 24 24\" width=16><path d=\"M12 2L2 22h20z\"/></svg><!-- card " +
            n + " --></article>\n";
  }
  page += "</main><footer><p>&copy; 2024</footer></body></html>";
  return page;
}

std::string distinct_formatting(std::size_t n) {
  std::string out;
  // Each b tag carries a different id, so no two of the n formatting elements have equal
  // attributes.
  for (std::size_t i = 0; i < n; ++i) out += "<b id=" + std::to_string(i) + ">";
  return out + "x";
}

std::string repeated_body_attributes(std::size_t n) {
  std::string out = "<body>";
  // After the first body tag, n more body tags follow, each with a new attribute name b<i>.
  for (std::size_t i = 0; i < n; ++i) out += "<body b" + std::to_string(i) + "=1>";
  return out;
}

std::string equal_formatting_with_attributes(std::size_t tags, std::size_t attrs) {
  std::string tag = "<b";
  // One b tag with attrs attributes, a0 through a(attrs-1), is repeated tags times: 50 identical
  // tags of 4,000 attributes each in the table below.
  for (std::size_t i = 0; i < attrs; ++i) tag += " a" + std::to_string(i) + "=v";
  return repeat(tag + ">", tags) + "x";
}

const std::string& input(int which) {
  // The function-local static is built on the first call, so all nine inputs, the 10 MB page
  // included, are generated together then. Each call after that returns a reference to the same
  // strings.
  static const std::string inputs[] = {
      ten_megabyte_page(),
      repeat("<div>", 1'000'000) + "x",
      repeat("<b>", 100'000) + "x<p>y",
      "<table>" + repeat("x<span>y</span>", 100'000) + "</table>",
      distinct_formatting(100'000),
      "<b>" + repeat("<div>", 50'000) + repeat("</b>", 50'000),
      repeat("<x-a>", 100'000) + repeat("</x-b>", 100'000),
      repeated_body_attributes(80'000),
      equal_formatting_with_attributes(50, 4'000),
  };
  return inputs[which];
}

// These labels are indexed by the same benchmark argument as the inputs, so both arrays must stay
// in the same order and have the same length.
constexpr const char* kNames[] = {"page_10MB",          "nested_div_1M",   "unclosed_b_100k",
                                  "foster_100k",        "distinct_b_100k", "b_across_divs_50k",
                                  "unmatched_end_100k", "body_attrs_80k",  "b_4000_attrs_x50"};

void BM_Parse(benchmark::State& state) {
  const std::string& html = input(static_cast<int>(state.range(0)));
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    // g_peak is reset to the live count before the parse, so g_peak minus base is the heap growth
    // of this parse alone.
    g_peak.store(base);
    Document doc = Document::parse(html);
    peak = std::max(peak, g_peak.load() - base);
    // Passing the node storage to DoNotOptimize keeps the parse result from being discarded.
    benchmark::DoNotOptimize(doc.nodes.data());
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["input_MB"] = static_cast<double>(html.size()) / (1024.0 * 1024.0);
}

void BM_Serialize(benchmark::State& state) {
  // The document is parsed once outside the loop, so only serialisation is timed.
  const Document doc = Document::parse(input(static_cast<int>(state.range(0))));
  std::size_t bytes = 0, peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    std::string out = kestrane::document::serialize_document(doc);
    peak = std::max(peak, g_peak.load() - base);
    // bytes holds the output size from the last iteration; throughput below is measured in output
    // bytes, not input bytes.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

// Parsing runs on all nine inputs (arguments 0 through 8); serialisation runs only on the first
// four.
BENCHMARK(BM_Parse)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
