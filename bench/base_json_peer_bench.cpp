// The JSON reader and writers side by side with RapidJSON (Debian's rapidjson-dev, default configuration),
// in one process, on the same bytes:
//   - parse into a dynamic value: 1 MiB of small DevTools messages (each parsed on its own, as the router
//     does), a 10 MiB DOM-like reply nested 55 levels deep, and a reply holding one 50 MiB base64 string;
//   - write compact text from the parsed values (the events, the deep document).
// Both readers check UTF-8 (RapidJSON with kParseValidateEncodingFlag) and read doubles exactly
// (kParseFullPrecisionFlag); both trees are compared node by node, and both writers' outputs read back to
// the same value, before anything is timed. Rounds alternate between the two libraries; the table shows the median
// throughput of each (bytes per second of thread CPU time), their ratio, and the peak heap of one pass per
// input byte (for the events: the sum over the messages of each parse's peak). glibc's mmap threshold is
// held at its initial 128 KiB for the whole run, so large blocks are fresh mappings for both libraries, and the
// heap is never trimmed, so one library's frees do not make the other fault its heap in again.
//
//   kestrane_base_json_peer_bench [--rounds N] [--only TEXT]
//
// RapidJSON is a benchmark-only dependency: product code never uses it.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "heap_counter.hpp"
#include "xorshift.hpp"

namespace {

namespace json = kestrane::base::json;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// RapidJSON's blocks go through malloc, so its base allocator reports them to the heap counter.
struct CountingAllocator {
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    note_alloc(p);
    return p;
  }
  void* Realloc(void* old, std::size_t, std::size_t size) {
    note_free(old);
    if (size == 0) {
      std::free(old);
      return nullptr;
    }
    void* p = std::realloc(old, size);
    note_alloc(p);
    return p;
  }
  static void Free(void* p) {
    note_free(p);
    std::free(p);
  }
};

using RjDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;
using RjValue = RjDocument::ValueType;
using RjBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CountingAllocator>;
constexpr unsigned kRjFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

using kestrane::bench::Rng;

std::string hex_id(Rng& r, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[r.below(16)];
  return s;
}

std::string stamp(Rng& r) {
  return std::to_string(10000 + r.below(90000)) + "." + std::to_string(100000 + r.below(900000));
}

// The mix a page capture receives: request and response announcements with header maps, data and
// loading notices, lifecycle events, console messages (escapes, non-ASCII), command replies.
std::vector<std::string> devtools_events(std::size_t total) {
  Rng r;
  std::vector<std::string> out;
  std::size_t bytes = 0;
  const std::string session = "\"sessionId\":\"" + hex_id(r, 32) + "\"";
  while (bytes < total) {
    const std::string rid =
        "\"requestId\":\"" + std::to_string(1000 + r.below(9000)) + "." + std::to_string(r.below(500)) + "\"";
    std::string m;
    switch (r.below(6)) {
      case 0: {
        m = "{\"method\":\"Network.requestWillBeSent\"," + session + ",\"params\":{" + rid + ",\"loaderId\":\"" +
            hex_id(r, 32) + "\",\"documentURL\":\"https://news.example.test/world/2026/article-" +
            std::to_string(r.below(1000)) + "\",\"request\":{\"url\":\"https://cdn.example.test/assets/" +
            hex_id(r, 12) + ".js?v=" + std::to_string(r.below(100)) +
            "\",\"method\":\"GET\",\"headers\":{\"Accept\":\"*/*\",\"Referer\":\"https://news.example.test/\","
            "\"User-Agent\":\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "HeadlessChrome/156.0.0.0 Safari/537.36\","
            "\"sec-ch-ua-platform\":\"\\\"Linux\\\"\"},\"mixedContentType\":\"none\",\"initialPriority\":\"High\","
            "\"referrerPolicy\":\"strict-origin-when-cross-origin\",\"isSameSite\":false},\"timestamp\":" +
            stamp(r) + ",\"wallTime\":1765000000." + std::to_string(100 + r.below(900)) +
            ",\"initiator\":{\"type\":\"parser\",\"url\":\"https://news.example.test/\",\"lineNumber\":" +
            std::to_string(r.below(400)) + ",\"columnNumber\":" + std::to_string(r.below(120)) +
            "},\"redirectHasExtraInfo\":false,\"type\":\"Script\",\"frameId\":\"" + hex_id(r, 32) +
            "\",\"hasUserGesture\":false}}";
        break;
      }
      case 1: {
        m = "{\"method\":\"Network.responseReceived\"," + session + ",\"params\":{" + rid + ",\"loaderId\":\"" +
            hex_id(r, 32) + "\",\"timestamp\":" + stamp(r) +
            ",\"type\":\"Stylesheet\",\"response\":{\"url\":\"https://cdn.example.test/css/site.css\",\"status\":200,"
            "\"statusText\":\"OK\",\"headers\":{\"content-type\":\"text/css; charset=utf-8\",\"content-length\":\"" +
            std::to_string(r.below(90000)) + "\",\"cache-control\":\"public, max-age=31536000\",\"etag\":\"W/\\\"" +
            hex_id(r, 16) +
            "\\\"\",\"date\":\"Sun, 13 Dec 2026 22:00:00 GMT\"},\"mimeType\":\"text/css\",\"charset\":\"utf-8\","
            "\"connectionReused\":true,\"connectionId\":" +
            std::to_string(r.below(200)) +
            ",\"remoteIPAddress\":\"127.0.0.1\",\"remotePort\":8080,\"fromDiskCache\":false,\"fromServiceWorker\":"
            "false,"
            "\"encodedDataLength\":" +
            std::to_string(r.below(5000)) + ",\"timing\":{\"requestTime\":" + stamp(r) +
            ",\"proxyStart\":-1,\"proxyEnd\":-1,\"dnsStart\":-1,\"sendStart\":0.31,\"sendEnd\":0.42,"
            "\"receiveHeadersEnd\":" +
            std::to_string(r.below(80)) +
            ".25},\"responseTime\":1765000000123.5,\"protocol\":\"http/1.1\","
            "\"securityState\":\"secure\"},\"hasExtraInfo\":false,\"frameId\":\"" +
            hex_id(r, 32) + "\"}}";
        break;
      }
      case 2:
        m = "{\"method\":\"Network.dataReceived\"," + session + ",\"params\":{" + rid + ",\"timestamp\":" + stamp(r) +
            ",\"dataLength\":" + std::to_string(r.below(65536)) +
            ",\"encodedDataLength\":" + std::to_string(r.below(65536)) + "}}";
        break;
      case 3:
        m = "{\"method\":\"Network.loadingFinished\"," + session + ",\"params\":{" + rid +
            ",\"timestamp\":" + stamp(r) + ",\"encodedDataLength\":" + std::to_string(r.below(900000)) + "}}";
        break;
      case 4:
        m = "{\"method\":\"Runtime.consoleAPICalled\"," + session +
            ",\"params\":{\"type\":\"log\",\"args\":[{\"type\":\"string\",\"value\":\"caf\xc3\xa9 \\u00e9l\xc3\xa8ve "
            "\\\"quoted\\\"\\nline two \xe2\x86\x92 " +
            std::to_string(r.below(100000)) + "\"},{\"type\":\"number\",\"value\":" + std::to_string(r.below(1000)) +
            ",\"description\":\"" + std::to_string(r.below(1000)) +
            "\"}],\"executionContextId\":" + std::to_string(1 + r.below(9)) +
            ",\"timestamp\":1765000000123.25,\"stackTrace\":{\"callFrames\":[{"
            "\"functionName\":\"render\",\"scriptId\":\"" +
            std::to_string(r.below(90)) +
            "\",\"url\":\"https://cdn.example.test/app.js\",\"lineNumber\":12,\"columnNumber\":340}]}}}";
        break;
      default:
        m = "{\"id\":" + std::to_string(r.below(100000)) + "," + session +
            ",\"result\":{\"frameTree\":{\"frame\":{\"id\":\"" + hex_id(r, 32) + "\",\"loaderId\":\"" + hex_id(r, 32) +
            "\",\"url\":\"https://news.example.test/\",\"domainAndRegistry\":\"example.test\",\"securityOrigin\":"
            "\"https://news.example.test\",\"mimeType\":\"text/html\",\"adFrameStatus\":{\"adFrameType\":\"none\"},"
            "\"secureContextType\":\"Secure\",\"crossOriginIsolatedContextType\":\"NotIsolated\","
            "\"gatedAPIFeatures\":[]},\"childFrames\":[]}}}";
        break;
    }
    bytes += m.size();
    out.push_back(std::move(m));
  }
  return out;
}

// A DOM-like reply (node objects with children arrays) whose deepest value sits 55 levels down.
std::string deep_document(std::size_t total) {
  Rng r;
  int next_id = 1;
  std::string s = "{\"id\":7,\"result\":{\"root\":{\"nodeId\":0,\"nodeName\":\"#document\",\"children\":[";
  // Levels so far: reply object, result, root node, its children array = 4.
  std::function<void(int)> node = [&](int level) {  // `level` is the level of this node's object
    const int id = next_id++;
    s += "{\"nodeId\":" + std::to_string(id) + ",\"parentId\":" + std::to_string(id - 1) +
         ",\"nodeType\":1,\"nodeName\":\"DIV\",\"localName\":\"div\",\"nodeValue\":\"\",\"attributes\":[\"class\",\"c" +
         std::to_string(r.below(400)) + "\",\"data-x\",\"" + std::to_string(r.below(1000)) + ".5\"]";
    if (level + 2 <= 55) {
      // children array at level+1, the nested node objects at level+2
      s += ",\"childNodeCount\":2,\"children\":[";
      node(level + 2);
      s += ",{\"nodeId\":" + std::to_string(next_id++) +
           ",\"nodeType\":3,\"nodeName\":\"#text\",\"nodeValue\":\"word " + std::to_string(r.below(100000)) +
           " text \xc3\xa9t\xc3\xa9\",\"scale\":" + std::to_string(r.below(100)) + ".125}]";
    }
    s += "}";
  };
  bool first = true;
  while (s.size() < total) {
    if (!first) s += ",";
    first = false;
    node(5);
  }
  s += "]}}}";
  return s;
}

std::string base64_reply(std::size_t body) {
  std::string s = R"({"id":42,"result":{"base64Encoded":true,"body":")";
  s.reserve(body + 64);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < body; ++i) s += kAlphabet[(i * 31 + (i >> 7)) & 63];
  s += "\"}}";
  return s;
}

// Node-by-node equality of the two trees (numbers of the same kind and value, members in order).
bool same(const json::Value& k, const RjValue& r) {
  using json::detail::Tag;
  switch (k.tag()) {
    case Tag::null: return r.IsNull();
    case Tag::false_:
    case Tag::true_: return r.IsBool() && r.GetBool() == *k.as_bool();
    case Tag::u64: return r.IsUint64() && !r.IsDouble() && r.GetUint64() == k.raw_u64();
    case Tag::i64: return r.IsInt64() && !r.IsDouble() && r.GetInt64() == k.raw_i64();
    case Tag::dbl: return r.IsDouble() && r.GetDouble() == k.raw_double();
    case Tag::short_string:
    case Tag::long_string:
      return r.IsString() && std::string_view(r.GetString(), r.GetStringLength()) == k.as_string()->view();
    case Tag::array: {
      const json::Array& a = *k.as_array();
      if (!r.IsArray() || r.Size() != a.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], r[static_cast<rapidjson::SizeType>(i)])) return false;
      }
      return true;
    }
    case Tag::object: {
      const json::Object& o = *k.as_object();
      if (!r.IsObject() || r.MemberCount() != o.size()) return false;
      auto it = r.MemberBegin();
      for (const auto& [key, value] : o) {
        if (std::string_view(it->name.GetString(), it->name.GetStringLength()) != key.view() ||
            !same(value, it->value)) {
          return false;
        }
        ++it;
      }
      return true;
    }
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Case {
  std::string name;
  std::size_t bytes;                  // bytes processed per pass (input, or output for writers)
  std::function<std::size_t()> ours;  // one pass; returns the sum of per-item peak heap growth
  std::function<std::size_t()> theirs;
};

// Runs fn on each item, returning the sum of the peaks each call reached above what was live before it.
template <class Items, class F>
std::size_t each_peak(const Items& items, F&& fn) {
  std::size_t peaks = 0;
  for (const auto& item : items) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    fn(item);
    peaks += g_peak.load() - base;
  }
  return peaks;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "base_json_peer_bench: %s\n", what.c_str());
  std::exit(1);
}

void check_parse(const std::vector<std::string>& docs, const std::string& name) {
  for (const std::string& d : docs) {
    auto ours = json::parse(d);
    if (!ours) fail(name + ": Kestrane refused the input: " + ours.error().text());
    RjDocument theirs;
    theirs.Parse<kRjFlags>(d.data(), d.size());
    if (theirs.HasParseError()) fail(name + ": RapidJSON refused the input");
    if (!same(*ours, theirs)) fail(name + ": the two trees differ");
  }
}

Case parse_case(const std::string& name, const std::vector<std::string>& docs) {
  check_parse(docs, name);
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  return Case{name, bytes,
              [&docs] {
                return each_peak(docs, [](const std::string& d) {
                  auto v = json::parse(d);
                  if (!v) std::abort();
                });
              },
              [&docs] {
                return each_peak(docs, [](const std::string& d) {
                  RjDocument doc;
                  doc.Parse<kRjFlags>(d.data(), d.size());
                  if (doc.HasParseError()) std::abort();
                });
              }};
}

struct Parsed {
  std::vector<json::Value> ours;
  std::vector<RjDocument> theirs;
};

Parsed parse_all(const std::vector<std::string>& docs) {
  Parsed p;
  p.theirs.reserve(docs.size());
  for (const auto& d : docs) {
    p.ours.push_back(*json::parse(d));
    p.theirs.emplace_back();
    p.theirs.back().Parse<kRjFlags>(d.data(), d.size());
  }
  return p;
}

Case write_case(const std::string& name, const Parsed& p) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < p.ours.size(); ++i) {
    const std::string ours = json::to_compact_string(p.ours[i]);
    RjBuffer buffer;
    rapidjson::Writer<RjBuffer> w(buffer);
    p.theirs[i].Accept(w);
    // RapidJSON's doubles are not always the shortest text, so its output is compared as read back.
    auto back = json::parse(std::string_view(buffer.GetString(), buffer.GetSize()));
    if (!back || !(*back == p.ours[i])) fail(name + ": the two writers' texts read back differently");
    bytes += ours.size();
  }
  return Case{name, bytes,
              [&p] {
                return each_peak(p.ours, [](const json::Value& v) {
                  kestrane::base::BufferSink sink;
                  json::write_compact(v, sink);
                  if (sink.size() == 0) std::abort();
                });
              },
              [&p] {
                return each_peak(p.theirs, [](const RjDocument& d) {
                  RjBuffer buffer;
                  rapidjson::Writer<RjBuffer> w(buffer);
                  d.Accept(w);
                  if (buffer.GetSize() == 0) std::abort();
                });
              }};
}

}  // namespace

int main(int argc, char** argv) {
  g_counting = false;  // only the heap pass counts
  // glibc moves its mmap threshold up to the largest block freed so far, so which library's blocks come
  // from fresh mappings (and how often they are faulted in again) would depend on what ran before. A
  // fixed threshold gives both libraries the same, repeatable conditions.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Fixing the threshold also stops the trim threshold from following it: left at 128 KiB, the heap top is
  // given back after one library's round and faulted in again during the other's.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  int rounds = 11;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      fail("usage: kestrane_base_json_peer_bench [--rounds N] [--only TEXT]");
    }
  }
  // Inputs are made only when a case needs them.
  auto want = [&](const std::string& n) { return n.find(only) != std::string::npos; };
  std::vector<std::string> events, deep, body;
  if (want("parse events") || want("write events")) events = devtools_events(1u << 20);
  if (want("parse deep") || want("write deep")) deep.push_back(deep_document(10u << 20));
  if (want("parse string")) body.push_back(base64_reply(50u << 20));
  Parsed events_parsed, deep_parsed;
  if (want("write events")) events_parsed = parse_all(events);
  if (want("write deep")) deep_parsed = parse_all(deep);

  std::vector<Case> cases;
  if (want("parse events"))
    cases.push_back(parse_case("parse events (" + std::to_string(events.size()) + " messages, 1 MiB)", events));
  if (want("parse deep")) cases.push_back(parse_case("parse deep (10 MiB, 55 levels)", deep));
  if (want("parse string")) cases.push_back(parse_case("parse string (one 50 MiB base64 string)", body));
  if (want("write events")) cases.push_back(write_case("write events", events_parsed));
  if (want("write deep")) cases.push_back(write_case("write deep", deep_parsed));

  std::printf(
      "| case | MB | Kestrane MB/s | RapidJSON MB/s | ratio | Kestrane peak B/B | RapidJSON peak B/B |\n"
      "|---|---|---|---|---|---|---|\n");
  for (Case& c : cases) {
    // Small cases get more passes per round so each round lasts long enough to time.
    const int passes = static_cast<int>(std::max<std::size_t>(1, (8u << 20) / c.bytes));
    c.ours();  // warm-up
    c.theirs();
    g_counting = true;  // heap pass: every block allocated while counting is freed while counting
    const std::size_t ours_peak = c.ours();
    const std::size_t theirs_peak = c.theirs();
    g_counting = false;
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      double t0 = cpu_seconds();
      for (int k = 0; k < passes; ++k) c.ours();
      ours.push_back((cpu_seconds() - t0) / passes);
      t0 = cpu_seconds();
      for (int k = 0; k < passes; ++k) c.theirs();
      theirs.push_back((cpu_seconds() - t0) / passes);
    }
    const double mb = static_cast<double>(c.bytes) / 1e6;
    const double a = mb / median(ours), b = mb / median(theirs);
    std::printf("| %s | %.2f | %.0f | %.0f | %.2f | %.2f | %.2f |\n", c.name.c_str(), mb, a, b, a / b,
                static_cast<double>(ours_peak) / static_cast<double>(c.bytes),
                static_cast<double>(theirs_peak) / static_cast<double>(c.bytes));
    std::fflush(stdout);
  }
  return 0;
}
