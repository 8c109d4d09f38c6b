// The URL parser side by side with Node's built-in URL on the same 100,000 generated page-resource URLs
// (absolute ones of every common shape, and relative references against their page's address). The list
// is written to a temporary file; bench/base_url_peer_bench.mjs parses it with `new URL(input, base)`
// and writes back every href, which must equal Kestrane's. Throughput is URLs per second of wall time,
// the median of alternating rounds (Node's timing runs inside node, after a warm-up pass for its compiler).
//
//   kestrane_base_url_peer_bench [--rounds N] [--node PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/url/url.hpp"
#include "testing/paths.hpp"
#include "xorshift.hpp"

namespace {

namespace fs = std::filesystem;
using kestrane::base::Url;

using kestrane::bench::Rng;

// One generated case. An empty base means the input is parsed on its own; a non-empty base is the
// page's absolute URL that the relative input is resolved against, the same way on both sides.
struct Entry {
  std::string input;
  std::string base;  // empty: absolute
};

// Builds `digits` lowercase hex characters, each chosen by r.below(16). For example, digits = 8
// gives an 8-character string such as "3fa09c1e".
std::string hex(Rng& r, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[r.below(16)];
  return s;
}

std::vector<Entry> make_urls(std::size_t count) {
  // The hosts cover case folding, explicit ports, IPv4, a bracketed IPv6 literal, a multi-label
  // suffix and a host with non-ASCII bytes, so host normalisation is exercised on every common
  // shape.
  static const char* const kHosts[] = {"www.example.com",        "cdn.example.net",         "static.news-site.test",
                                       "fonts.example.org",      "api.shop.example:8443",   "images.example.com",
                                       "IMG.Example.COM",        "127.0.0.1:8080",          "192.168.1.20",
                                       "[2001:db8::1]",          "tracker.ads.example",     "video.example.tv",
                                       "m\xc3\xbcnchen.example", "assets.cdn.example.co.uk"};
  static const char* const kWords[] = {"assets", "static",   "img",   "js",    "css",  "api",    "v1",     "v2",
                                       "users",  "products", "2024",  "03",    "blog", "post",   "media",  "uploads",
                                       "fonts",  "thumb",    "large", "en-US", "de",   "search", "vendor", "chunks"};
  // Includes a raw space and an already percent-encoded sequence, so the path must both encode and
  // preserve escapes the same way Node does.
  static const char* const kFiles[] = {"app.js",        "main.css",        "logo.svg",    "hero.jpg",
                                       "index.html",    "data.json",       "font.woff2",  "photo 1.png",
                                       "bundle.min.js", "caf\xc3\xa9.png", "favicon.ico", "report%20final.pdf"};
  static const char* const kKeys[] = {"v", "id", "utm_source", "utm_medium", "q",   "lang",
                                      "w", "h",  "format",     "session",    "ref", "page"};
  // The two adjacent literals after "true" join into one element, so the table has 12 values.
  // Spaces, '|', '"' and a pre-encoded '%2F' test query encoding.
  static const char* const kValues[] = {"12",
                                        "en",
                                        "newsletter",
                                        "social",
                                        "shoes size 42",
                                        "webp",
                                        "800",
                                        "true",
                                        "\xc3\xbc"
                                        "ber",
                                        "a|b",
                                        "x\"y",
                                        "%2Fpath"};
  // Each common kind of relative reference: parent directory, absolute path, query only, fragment
  // only, scheme-relative, same directory, dot segments, and a path with a query.
  static const char* const kRelative[] = {
      "../images/a.png", "/static/site.css",         "?page=3",
      "#comments",       "//cdn.example.net/lib.js", "other.html",
      "./x/../y/z.svg",  "img/photo%201.jpg",        "/api/v1/items?limit=50&offset=100"};
  // A fixed seed makes every run generate the same 100,000 cases, so results are comparable
  // between invocations.
  Rng r{0x9E3779B97F4A7C15ull};
  std::vector<Entry> out;
  out.reserve(count);
  while (out.size() < count) {
    // kind picks the case. 0–2 (3%) are data URLs with no base, 3–19 (17%) are relative
    // references, and 20–99 (80%) are absolute page-resource URLs.
    const std::size_t kind = r.below(100);
    std::string url;
    if (kind < 3) {
      url = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ" + hex(r, 8);
      out.push_back({url, {}});
      continue;
    }
    // One URL in 10 uses http, the rest https.
    url = r.below(10) == 0 ? "http://" : "https://";
    // One in 50 carries userinfo with an encoded space.
    if (r.below(50) == 0) url += "user:pa%20ss@";
    url += r.pick(kHosts);
    // The path has 1 to 5 directory segments. Each is a 10-digit hex name one time in 6, otherwise
    // a word.
    const std::size_t segments = 1 + r.below(5);
    for (std::size_t i = 0; i < segments; ++i) {
      url += '/';
      url += r.below(6) == 0 ? hex(r, 10) : r.pick(kWords);
    }
    // One in 20 adds dot segments, which the parser must remove before the href is compared.
    if (r.below(20) == 0) url += "/./x/..";
    url += '/';
    url += r.pick(kFiles);
    // Two URLs in three get a query of 1 to 4 pairs. The first pair follows '?' and the rest
    // follow '&'.
    if (r.below(3) != 0) {
      const std::size_t pairs = 1 + r.below(4);
      for (std::size_t i = 0; i < pairs; ++i) {
        url += i == 0 ? '?' : '&';
        url += r.pick(kKeys);
        url += '=';
        url += r.pick(kValues);
      }
    }
    // One in eight gets a fragment. Half of those contain a space, which must be encoded.
    if (r.below(8) == 0) url += std::string("#") + (r.below(2) ? "section-2" : "top bar");
    // For a relative case the URL just built becomes the base and is not parsed as an input
    // itself.
    if (kind < 20) {
      out.push_back({r.pick(kRelative), url});
    } else {
      out.push_back({url, {}});
    }
  }
  return out;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy and sorts it, returning the upper middle on even sizes and 0 when empty. For
// example, {4,1,3,2} sorts to {1,2,3,4} and index 2 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "base_url_peer_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  std::string node = "node";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // atoi gives 0 for non-numeric text, so the count is clamped to at least 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--node" && i + 1 < argc) {
      node = argv[++i];
    } else {
      // Any unknown argument, or a flag without a value, ends the run with the usage text.
      fail("usage: kestrane_base_url_peer_bench [--rounds N] [--node PATH]");
    }
  }
  const std::vector<Entry> urls = make_urls(100000);
  // Bases are parsed once, as a page's address is.
  std::vector<std::optional<Url>> bases;
  // bases runs parallel to urls, index for index, holding nullopt for absolute cases. Parsing
  // happens here so timed passes only resolve inputs.
  bases.reserve(urls.size());
  for (const Entry& e : urls) {
    if (e.base.empty()) {
      bases.emplace_back();
    } else {
      auto b = Url::parse(e.base);
      // Every generated base must parse; otherwise the benchmark stops instead of timing a partial
      // list.
      if (!b) fail("base refused: " + e.base);
      bases.emplace_back(std::move(*b));
    }
  }
  // Returns the sum of href lengths (1 per refused input) so the work has an observable result.
  // hrefs is filled only when non-null, so timed passes do no copying. Refusals are recorded as
  // "!".
  auto parse_all = [&](std::vector<std::string>* hrefs) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      auto u = Url::parse(urls[i].input, bases[i] ? &*bases[i] : nullptr);
      n += u ? u->href().size() : 1;
      if (hrefs != nullptr) hrefs->push_back(u ? u->href() : "!");
    }
    return n;
  };

  // The directory name includes the process id, so concurrent runs do not share files.
  const fs::path dir = fs::temp_directory_path() / ("kestrane-url-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path list = dir / "urls.txt", out = dir / "hrefs.txt";
  {
    std::ofstream f(list, std::ios::binary);
    // One case per line: the input, then a tab and the base for relative cases. No generated
    // string contains a tab or newline, so the lines split unambiguously.
    for (const Entry& e : urls) f << e.input << (e.base.empty() ? "" : "\t" + e.base) << '\n';
  }
  const fs::path script = kestrane::testing::testdata_dir() / ".." / ".." / ".." / "bench" / "base_url_peer_bench.mjs";
  // Paths are single-quoted for the shell. The final 3 is the number of timed passes the script
  // runs, matching the three passes per round here.
  const std::string command = node + " '" + script.string() + "' '" + list.string() + "' '" + out.string() + "' 3";

  std::vector<std::string> ours_hrefs;
  // An untimed pass records every href for the final comparison and warms caches before timing.
  parse_all(&ours_hrefs);
  // Rounds alternate: three timed passes here, then one node process (a warm-up pass and three timed ones),
  // so both sides see the same load on a shared machine.
  auto run_node = [&]() -> double {
    // Collects node's whole stdout. A non-zero exit status aborts the benchmark.
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) fail("cannot run " + command);
    std::string reply;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, p) != nullptr) reply += chunk;
    if (::pclose(p) != 0) fail("node failed: " + command);
    const auto at = reply.find("\"rate\":");
    if (at == std::string::npos) fail("unexpected reply from node: " + reply);
    // Skips the 7 characters of `"rate":` and reads the number after them. For example,
    // {"rate":812345.6} yields 812345.6.
    return std::strtod(reply.c_str() + at + 7, nullptr);
  };
  std::vector<double> ours, theirs;
  // sink accumulates every pass's result and decides the exit status, so the parsing cannot be
  // discarded.
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> passes;
    for (int k = 0; k < 3; ++k) {
      const double t0 = seconds_now();
      sink += parse_all(nullptr);
      // Rate is cases per second. For example, 100,000 URLs in 0.05 s gives 2,000,000.
      passes.push_back(static_cast<double>(urls.size()) / (seconds_now() - t0));
    }
    // Each round keeps the median of its three passes. The reported figure is the median of these
    // round medians.
    ours.push_back(median(passes));
    theirs.push_back(run_node());
  }

  // Node's hrefs file is compared line by line with ours from the untimed pass.
  std::ifstream in(out, std::ios::binary);
  std::size_t differ = 0, line_no = 0;
  for (std::string line; std::getline(in, line); ++line_no) {
    // Extra lines from Node count as differences. Only the first five are printed.
    if (line_no >= ours_hrefs.size() || line != ours_hrefs[line_no]) {
      if (differ++ < 5) {
        std::fprintf(stderr, "differs: %s -> Kestrane %s, Node %s\n",
                     urls[std::min(line_no, urls.size() - 1)].input.c_str(),
                     line_no < ours_hrefs.size() ? ours_hrefs[line_no].c_str() : "(none)", line.c_str());
      }
    }
  }
  // The directory is removed before the verdict, so a mismatch still cleans up.
  fs::remove_all(dir);
  // line_no also catches Node writing fewer lines than there are cases.
  if (differ != 0 || line_no != ours_hrefs.size()) fail(std::to_string(differ) + " results differ from Node's");

  const double mine = median(ours);
  const double theirs_rate = median(theirs);
  std::printf("| input | URLs | Kestrane URLs/s | Node URL URLs/s | ratio |\n|---|---|---|---|---|\n");
  const auto relative =
      static_cast<std::size_t>(std::count_if(urls.begin(), urls.end(), [](const Entry& e) { return !e.base.empty(); }));
  // Rates are shown in thousands. A ratio above 1 means Kestrane parsed faster than Node.
  std::printf("| generated page-resource URLs (%zu relative) | %zu | %.0fk | %.0fk | %.2f |\n", relative, urls.size(),
              mine / 1000, theirs_rate / 1000, mine / theirs_rate);
  // sink is positive after at least one round, and rounds is at least 1, so the exit status is 0
  // here.
  return sink == 0;
}
