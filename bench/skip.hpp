// Ends a benchmark with an error text that outlives the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace kestrane::bench {

// The installed benchmark library keeps the pointer SkipWithError is given until it reports, after the
// benchmark's locals are gone; the text is kept for the process and printed at once.
inline void skip_with_error(benchmark::State& state, std::string message) {
  static std::mutex mutex;
  static std::deque<std::string> kept;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "benchmark failed: %s\n", message.c_str());
  kept.push_back(std::move(message));
  state.SkipWithError(kept.back().c_str());
}

}  // namespace kestrane::bench
