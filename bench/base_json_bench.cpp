// JSON reader throughput on DevTools-sized messages, and the peak heap a parse needs relative to its input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "skip.hpp"

namespace {

// Live and peak heap bytes of this process (every allocation goes through the operators below).
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  // Room for the size in front of the block, keeping 16-byte alignment.
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace kestrane::base;

// A Network.requestWillBeSent-like event of about `size` bytes (headers fill the rest).
std::string make_event(std::size_t size) {
  std::string s = R"({"method":"Network.requestWillBeSent","sessionId":"5F2A6C1B9D8E7F60A1B2C3D4E5F60718","params":{)"
                  R"("requestId":"1234.56","loaderId":"ABCDEF0123456789","documentURL":"https://example.test/page",)"
                  R"("request":{"url":"https://example.test/assets/app.js?v=3","method":"GET","headers":{)";
  int i = 0;
  while (s.size() + 200 < size) {
    s += "\"X-Header-" + std::to_string(i) + "\":\"value \\u00e9 " + std::to_string(i * 7919) + " caf\xc3\xa9\",";
    ++i;
  }
  s += R"("Accept":"*/*"},"mixedContentType":"none","initialPriority":"High","referrerPolicy":"strict-origin"},)"
       R"("timestamp":12345.678901,"wallTime":1700000000.123,"type":"Script","hasUserGesture":false}})";
  return s;
}

// A Network.getResponseBody-like reply with one huge string; `escaped` puts a \n escape every 80 bytes
// (a text body) instead of plain base64.
std::string make_reply(std::size_t body, bool escaped = false) {
  std::string s = R"({"id":42,"result":{"base64Encoded":true,"body":")";
  s.reserve(body + 64);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < body; ++i) {
    if (escaped && i % 80 == 79) {
      s += "\\n";
      ++i;
      continue;
    }
    s += kAlphabet[(i * 31 + (i >> 7)) & 63];
  }
  s += "\"}}";
  return s;
}

void report(benchmark::State& state, const std::string& input, std::size_t peak) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["peak_heap_per_input_byte"] = static_cast<double>(peak) / static_cast<double>(input.size());
}

// Full parse into a dynamic Value (the DevTools router's path).
void parse_bench(benchmark::State& state, const std::string& input) {
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    auto v = json::parse(input);
    if (!v) kestrane::bench::skip_with_error(state, v.error().text());
    benchmark::DoNotOptimize(v);
    peak = std::max(peak, g_peak.load() - before);
  }
  report(state, input, peak);
}

void BM_ParseEvent1KiB(benchmark::State& state) { parse_bench(state, make_event(1024)); }
BENCHMARK(BM_ParseEvent1KiB);

void BM_ParseEvent1MiB(benchmark::State& state) { parse_bench(state, make_event(1 << 20)); }
BENCHMARK(BM_ParseEvent1MiB);

void BM_ParseReply50MiB(benchmark::State& state) { parse_bench(state, make_reply(50u << 20)); }
BENCHMARK(BM_ParseReply50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseReply50MiBEscaped(benchmark::State& state) { parse_bench(state, make_reply(50u << 20, true)); }
BENCHMARK(BM_ParseReply50MiBEscaped)->Unit(benchmark::kMillisecond)->Iterations(5);

// Pulling two keys and skipping the rest (an envelope read that never builds a tree).
void BM_PullEnvelope(benchmark::State& state) {
  const std::string input = state.range(0) == 0 ? make_event(1024) : make_reply(50u << 20, state.range(0) == 2);
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    auto r = json::read_text(input, [](json::Source& in) -> json::Read<std::string> {
      std::string method;
      KESTRANE_TRY(json::read_map(in, [&](std::string_view key, json::Source& v) -> json::Read<void> {
        if (key == "method") {
          KESTRANE_TRY_ASSIGN(method, json::read_string(v));
          return {};
        }
        return v.skip_value();
      }));
      return method;
    });
    if (!r) kestrane::bench::skip_with_error(state, r.error().text());
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, g_peak.load() - before);
  }
  report(state, input, peak);
}
BENCHMARK(BM_PullEnvelope)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_WriteCompact1MiB(benchmark::State& state) {
  auto v = json::parse(make_event(1 << 20));
  std::size_t bytes = 0;
  for (auto _ : state) {
    BufferSink sink;
    json::write_compact(*v, sink, json::KeyOrder::bytewise);
    bytes = sink.size();
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact1MiB);

}  // namespace
