// The C++ side of the Python bridge's overhead: one awaited engine call of almost no work
// (close_idle_browser on an idle engine), run as a task on a runtime and waited for by an outside thread,
// as a Python awaitable's body is. bench/python_bridge.py times the same call through the binding.
//
//   build/bench/kestrane_python_bridge_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include "async/runtime.hpp"
#include "core/engine/kestrane.hpp"
#include "python/options.hpp"

namespace {

using namespace kestrane;

void BM_CloseIdleBrowserFromOutsideThread(benchmark::State& state) {
  async::Runtime runtime;
  python::EngineOptions options;
  options.cache_dir = "/nonexistent/kestrane-bench";
  auto engine = python::build_engine(options);
  if (!engine) {
    state.SkipWithError("engine build failed");
    return;
  }
  for (auto _ : state) {
    auto outcome = runtime.block_on(engine->runtime()->close_idle_browser());
    if (!outcome || !*outcome) state.SkipWithError("close_idle_browser failed");
  }
}
BENCHMARK(BM_CloseIdleBrowserFromOutsideThread)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
