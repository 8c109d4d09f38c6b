// The C++ side of the Python bridge's overhead: awaited engine calls of little work, each run as a task on a
// runtime and waited for by an outside thread, as a Python awaitable's body is. bench/python_bridge.py times
// the same calls through the binding (and runs this benchmark for the comparison).
//
//   close_idle_browser on an idle engine: no input needed.
//   inspect of one artifact, its manifest written as JSON text: KESTRANE_BENCH_ARTIFACT names a captured page
//   (bench/python_bridge.py sets it).
//
//   build/bench/kestrane_python_bridge_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
//
// Besides the mean, each reports "median_us", the median of the single calls' wall times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "async/runtime.hpp"
#include "core/engine/kestrane.hpp"
#include "model/record_json.hpp"
#include "python/options.hpp"

namespace {

using namespace kestrane;

model::Result<core::Kestrane> idle_engine() {
  python::EngineOptions options;
  options.cache_dir = "/nonexistent/kestrane-bench";
  return python::build_engine(options);
}

// Times each call of `call` (true on success) and reports the median beside the benchmark's mean.
template <class Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> micros;
  micros.reserve(1000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("the call failed");
      return;
    }
  }
  std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_CloseIdleBrowserFromOutsideThread(benchmark::State& state) {
  async::Runtime runtime;
  auto engine = idle_engine();
  if (!engine) {
    state.SkipWithError("engine build failed");
    return;
  }
  timed_calls(state, [&] {
    auto outcome = runtime.block_on(engine->runtime()->close_idle_browser());
    return outcome && *outcome;
  });
}
BENCHMARK(BM_CloseIdleBrowserFromOutsideThread)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_InspectFromOutsideThread(benchmark::State& state) {
  const char* artifact = std::getenv("KESTRANE_BENCH_ARTIFACT");
  if (artifact == nullptr) {
    state.SkipWithError("set KESTRANE_BENCH_ARTIFACT to a captured page (bench/python_bridge.py does)");
    return;
  }
  async::Runtime runtime;
  auto engine = idle_engine();
  if (!engine) {
    state.SkipWithError("engine build failed");
    return;
  }
  const core::ArtifactService service = engine->artifact_service();
  timed_calls(state, [&] {
    // The manifest is written as the text the binding hands to Python, so only the bridge differs.
    auto manifest = runtime.block_on(service.inspect(core::ArtifactInput::path(model::PortablePath(artifact))));
    if (!manifest || !*manifest) return false;
    benchmark::DoNotOptimize(model::compact_json(**manifest));
    return true;
  });
}
BENCHMARK(BM_InspectFromOutsideThread)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
