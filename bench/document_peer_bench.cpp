// The document parser side by side with gumbo (Debian's libgumbo), in one process, on the same bytes:
// the 1,792 small documents of the html5lib tree-construction suite and large generated pages of several
// shapes (plus any HTML files named on the command line). Rounds alternate between the two parsers; the
// table shows the median throughput of each (bytes per second of thread CPU time), their ratio, and heap
// per input byte: the peak heap of each parse (above what was live before it), summed over the documents,
// over their total size.
//
//   kestrane_document_peer_bench [--rounds N] [--only TEXT] [FILE.html ...]
//
// --only keeps the inputs whose name contains TEXT.
//
// gumbo is a benchmark-only dependency: product code never links it.
#include <gumbo.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "document/document.hpp"
#include "heap_counter.hpp"
#include "testing/paths.hpp"
#include "xorshift.hpp"

namespace {

namespace fs = std::filesystem;
// CPU time of this thread: the parse is single-threaded, and on a busy machine wall time mostly measures
// the other processes.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void* gumbo_alloc(void*, std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  note_alloc(p);
  return p;
}
void gumbo_free(void*, void* p) {
  note_free(p);
  std::free(p);
}

GumboOptions gumbo_options() {
  GumboOptions o = kGumboDefaultOptions;
  o.allocator = gumbo_alloc;
  o.deallocator = gumbo_free;
  return o;
}

std::size_t gumbo_elements(const GumboNode* root) {
  std::size_t n = 0;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
      continue;
    }
    n += node->type != GUMBO_NODE_DOCUMENT;
    const GumboVector& kids = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  return n;
}

std::size_t kestrane_elements(const kestrane::document::Document& doc) {
  std::size_t n = 0;
  for (kestrane::document::NodeId id : doc.walk()) n += doc.nodes[id].element() != nullptr;
  return n;
}

struct Corpus {
  std::string name;
  std::vector<std::string> docs;
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& d : docs) n += d.size();
    return n;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "#data" sections of every tree-construction file.
Corpus html5lib_documents() {
  Corpus c{"html5lib tree-construction (small documents)", {}};
  const fs::path dir = kestrane::testing::testdata_dir() / "html5lib-tests" / "tree-construction";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".dat") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const std::string text = read_file(f);
    std::size_t pos = 0;
    while ((pos = text.find("#data\n", pos)) != std::string::npos) {
      if (pos != 0 && text[pos - 1] != '\n') {
        ++pos;
        continue;
      }
      const std::size_t start = pos + 6;
      const std::size_t end = text.find("\n#errors\n", start - 1);
      c.docs.push_back(text.substr(start, end - start));
      pos = end;
    }
  }
  return c;
}

// A deterministic generator for page text.
using kestrane::bench::Rng;

std::string words(Rng& r, std::size_t n) {
  static const char* const kWords[] = {"the",     "capture", "of",      "page",   "archive", "browser", "and",
                                       "network", "résumé",  "naïve",   "data",   "with",    "für",     "über",
                                       "écrit",   "long",    "article", "policy", "frame",   "document"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[r.below(std::size(kWords))];
  }
  return out;
}

// A news article: long paragraphs, inline markup, figures, entities, comments, a big inline script.
std::string article_page(std::size_t size) {
  Rng r;
  std::string p =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Archive &amp; capture: a long read</title>"
      "<link rel=\"stylesheet\" href=\"/assets/site.css?v=3\"><style>.lede{font-size:1.2em}p+p{margin-top:0}"
      "</style><script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"headline\":\"x\"}"
      "</script></head><body class=\"article\"><header><nav><a href=/>Home</a> | <a href=/world>World</a>"
      "</nav></header><main><article>\n";
  int n = 0;
  while (p.size() < size) {
    ++n;
    p += "<h2 id=\"s" + std::to_string(n) + "\">" + words(r, 6) + "</h2>\n";
    for (int k = 0; k < 6; ++k) {
      p += "<p>" + words(r, 30) + " <a href=\"https://example.com/" + std::to_string(n) + "/" + std::to_string(k) +
           "?utm_source=x&amp;id=" + std::to_string(k) + "\">" + words(r, 3) + "</a>, <em>" + words(r, 4) +
           "</em> &mdash; " + words(r, 25) + " <strong>" + words(r, 2) + "</strong>.</p>\n";
    }
    p += "<figure><img src=\"/img/" + std::to_string(n) + ".jpg\" srcset=\"/img/" + std::to_string(n) +
         "@2x.jpg 2x\" alt=\"" + words(r, 4) + "\" loading=lazy width=800 height=450><figcaption>" + words(r, 8) +
         "</figcaption></figure><!-- ad slot " + std::to_string(n) + " -->\n";
    if (n % 10 == 0) {
      p += "<script>(function(){var a=[" + std::to_string(n) +
           "];for(var i=0;i<a.length&&i<10;i++){if(a[i]<3)"
           "document.write('<b>'+a[i]+'</b>')}})();</script>\n";
    }
  }
  p += "</article></main><footer><p>&copy; 2026 Example</p></footer></body></html>\n";
  return p;
}

// A product listing: deep div soup with many attributes, tables, forms and inline SVG icons.
std::string listing_page(std::size_t size) {
  Rng r;
  std::string p =
      "<!doctype html><html><head><meta charset=utf-8><title>Results</title>"
      "<script src=\"/js/app.js\" defer></script></head><body><div id=root><div class=\"layout grid\">"
      "<aside class=filters><form action=/search method=get>";
  for (int i = 0; i < 30; ++i) {
    p += "<label><input type=checkbox name=f value=" + std::to_string(i) + "> " + words(r, 2) + "</label>";
  }
  p += "</form></aside><section class=results>";
  int n = 0;
  while (p.size() < size) {
    ++n;
    const std::string id = std::to_string(n);
    p += "<div class=\"card\" data-id=\"" + id + "\" data-price=\"" + std::to_string(r.below(10000)) +
         "\" role=listitem><div class=card__media><a href=\"/p/" + id + "\" tabindex=-1><img src=\"/t/" + id +
         ".webp\" alt=\"\" width=240 height=240 decoding=async></a></div><div class=card__body><div class=row>"
         "<h3 class=card__title><a href=\"/p/" +
         id + "\">" + words(r, 5) +
         "</a></h3><span class=badge>New</span>"
         "</div><div class=row><svg class=icon viewBox=\"0 0 24 24\" aria-hidden=true><path d=\"M12 17.27L18.18 "
         "21l-1.64-7.03L22 9.24l-7.19-.61L12 2 9.19 8.63 2 9.24l5.46 4.73L5.82 21z\"/></svg><span class=rating>"
         "4." +
         std::to_string(r.below(10)) + "</span></div><table class=specs><tr><th>Size<td>" +
         std::to_string(r.below(50)) + "<tr><th>Weight<td>" + std::to_string(r.below(900)) +
         " g</table><button type=button class=\"btn btn-primary\" aria-label=\"Add " + id +
         "\">Add&nbsp;to&nbsp;cart</button></div></div>\n";
  }
  p += "</section></div></div></body></html>";
  return p;
}

// A generated application shell: large inline styles and scripts, a big JSON state blob, and markup
// with unclosed paragraphs and list items, as generators and older pages emit.
std::string app_page(std::size_t size) {
  Rng r;
  std::string p = "<html><head><title>Dashboard</title><style>";
  for (int i = 0; i < 400; ++i) {
    p += ".c" + std::to_string(i) + "{color:#" + std::to_string(100 + i) + ";margin:" + std::to_string(i % 9) + "px}";
  }
  p += "</style><script>window.__STATE__={\"items\":[";
  for (int i = 0; i < 2000; ++i) p += "{\"id\":" + std::to_string(i) + ",\"t\":\"" + words(r, 3) + "\"},";
  p += "{}]};</script></head><body><div id=app>";
  int n = 0;
  while (p.size() < size) {
    ++n;
    p += "<ul class=menu>";
    for (int k = 0; k < 8; ++k) p += "<li class=c" + std::to_string(r.below(400)) + ">" + words(r, 2);
    p += "</ul><p>" + words(r, 20) + "<p>" + words(r, 15) + " <font color=red>" + words(r, 2) +
         "</font><dl><dt>Owner<dd>" + words(r, 2) + "<dt>State<dd>" + words(r, 1) + "</dl>\n";
  }
  p += "</div></body></html>";
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Side {
  std::vector<double> seconds;
  std::size_t peaks = 0;  // the sum over one pass of each parse's peak heap
};

void run_kestrane(const Corpus& c, Side& side) {
  std::size_t peaks = 0;
  const double t0 = cpu_seconds();
  for (const std::string& d : c.docs) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    {
      const kestrane::document::Document doc = kestrane::document::Document::parse(d);
      peaks += g_peak.load() - base;
    }
  }
  side.seconds.push_back(cpu_seconds() - t0);
  side.peaks = peaks;
}

void run_gumbo(const Corpus& c, Side& side, const GumboOptions& options) {
  std::size_t peaks = 0;
  const double t0 = cpu_seconds();
  for (const std::string& d : c.docs) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    GumboOutput* out = gumbo_parse_with_options(&options, d.data(), d.size());
    peaks += g_peak.load() - base;
    gumbo_destroy_output(&options, out);
  }
  side.seconds.push_back(cpu_seconds() - t0);
  side.peaks = peaks;
}

// Element counts of both trees, as a check that both parsers read the same bytes as HTML.
void element_counts(const Corpus& c, const GumboOptions& options, std::size_t& ours, std::size_t& theirs) {
  ours = theirs = 0;
  for (const std::string& d : c.docs) {
    ours += kestrane_elements(kestrane::document::Document::parse(d));
    GumboOutput* out = gumbo_parse_with_options(&options, d.data(), d.size());
    theirs += gumbo_elements(out->document);
    gumbo_destroy_output(&options, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_counting = false;  // only the heap pass counts
  int rounds = 15;
  std::string only;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      files.emplace_back(arg);
    }
  }
  // Inputs are made only when selected.
  struct Source {
    std::string name;
    Corpus (*make)(const std::string& name);
  };
  const Source sources[] = {
      {"html5lib tree-construction (small documents)", [](const std::string&) { return html5lib_documents(); }},
      {"article page 0.5 MB",
       [](const std::string& n) {
         return Corpus{n, {article_page(512 * 1024)}};
       }},
      {"listing page 2 MB",
       [](const std::string& n) {
         return Corpus{n, {listing_page(2 * 1024 * 1024)}};
       }},
      {"application page 8 MB",
       [](const std::string& n) {
         return Corpus{n, {app_page(8 * 1024 * 1024)}};
       }},
  };
  std::vector<Corpus> corpora;
  for (const Source& s : sources) {
    if (s.name.find(only) != std::string::npos) corpora.push_back(s.make(s.name));
  }
  for (const fs::path& f : files) {
    if (f.filename().string().find(only) != std::string::npos)
      corpora.push_back({f.filename().string(), {read_file(f)}});
  }
  const GumboOptions options = gumbo_options();
  std::printf(
      "| input | documents | MB | Kestrane MB/s | gumbo MB/s | ratio | Kestrane peak B/B | gumbo peak B/B | "
      "elements K/g |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const Corpus& c : corpora) {
    // Small inputs get more passes per round so each round lasts long enough to time.
    const std::size_t bytes = c.bytes();
    const int passes = static_cast<int>(std::max<std::size_t>(1, (4u << 20) / std::max<std::size_t>(bytes, 1)));
    Side ours, theirs;
    run_kestrane(c, ours);  // warm-up
    run_gumbo(c, theirs, options);
    ours.seconds.clear();
    theirs.seconds.clear();
    // Heap pass: every block allocated while counting is freed while counting (the trees die inside).
    g_counting = true;
    Side heap_ours, heap_theirs;
    run_kestrane(c, heap_ours);
    run_gumbo(c, heap_theirs, options);
    g_counting = false;
    ours.peaks = heap_ours.peaks;
    theirs.peaks = heap_theirs.peaks;
    for (int r = 0; r < rounds; ++r) {
      Side a, b;
      for (int k = 0; k < passes; ++k) run_kestrane(c, a);
      for (int k = 0; k < passes; ++k) run_gumbo(c, b, options);
      double sa = 0, sb = 0;
      for (double s : a.seconds) sa += s;
      for (double s : b.seconds) sb += s;
      ours.seconds.push_back(sa / passes);
      theirs.seconds.push_back(sb / passes);
    }
    std::size_t our_elements = 0, their_elements = 0;
    element_counts(c, options, our_elements, their_elements);
    const double mb = static_cast<double>(bytes) / 1e6;
    const double ours_rate = mb / median(ours.seconds), theirs_rate = mb / median(theirs.seconds);
    std::printf("| %s | %zu | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f | %zu/%zu |\n", c.name.c_str(), c.docs.size(), mb,
                ours_rate, theirs_rate, ours_rate / theirs_rate,
                static_cast<double>(ours.peaks) / static_cast<double>(bytes),
                static_cast<double>(theirs.peaks) / static_cast<double>(bytes), our_elements, their_elements);
    std::fflush(stdout);
  }
  return 0;
}
