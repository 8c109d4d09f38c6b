// Throughput of SHA-256 and base64 over buffers of typical resource sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"

namespace {

using namespace kestrane::base;

std::string make_input(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + (i >> 8));
  return s;
}

void BM_Sha256(benchmark::State& state) {
  std::string input = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Small writes through the 8 KiB buffer, as a JSON writer feeds the digest sink.
void BM_Sha256SinkBufferedSmallWrites(benchmark::State& state) {
  std::string input = make_input(1 << 16);
  for (auto _ : state) {
    Sha256Sink digest;
    BufferedSink buffered(digest);
    for (std::size_t i = 0; i < input.size(); i += 8) buffered.write(std::string_view(input).substr(i, 8));
    buffered.flush();
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 16));
}
BENCHMARK(BM_Sha256SinkBufferedSmallWrites);

void BM_Base64Encode(benchmark::State& state) {
  std::string input = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base64_encode(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(4096)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  std::string encoded = base64_encode(make_input(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(encoded));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(4096)->Arg(1 << 20);

}  // namespace
