// What the command line adds to the artifact service: `kestrane artifact inspect` and `kestrane
// artifact verify --verification static` of a 20 MB artifact as child processes (start, runtime,
// engine, read, work, output, close), against the same service calls in-process. Aim: at most 50 ms
// more per command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "base/bytes/base64.hpp"
#include "cli_bench_support.hpp"
#include "core/engine/kestrane.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "pseudo_random_bytes.hpp"
#include "skip.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace core = kestrane::core;
namespace doc = kestrane::document;
namespace model = kestrane::model;
using kestrane::testing::run_awaitable;

// One runtime, temporary directory, engine and artifact path are shared by all four benchmarks, so
// library and command runs read the same file.
struct Fixture {
  kestrane::async::Runtime rt{{.worker_threads = 2}};
  kestrane::testing::TempDir tmp{"kestrane-cli-bench-"};
  std::optional<core::Kestrane> engine;
  std::string input;

  // Each of the 20 pictures is 786,432 pseudo-random bytes from seed i + 1; base64 makes that
  // 1,048,576 bytes, so the data URIs alone come to 20,971,520 bytes.
  Fixture() {
    auto m = doc::test::sample_manifest();
    std::string body = "<body><main>";
    for (int i = 0; i < 20; ++i) {
      const std::string image = pseudo_random_bytes(768 * 1024, static_cast<std::uint64_t>(i) + 1);
      doc::test::add_embedded(m, 1, image, "image/png");
      body += "<article><h2>Picture " + std::to_string(i) +
              "</h2><img alt=x width=64 height=64 "
              "src=\"data:image/png;base64," +
              kestrane::base::base64_encode(image) + "\"></article>";
    }
    input = (tmp / "big.html").string();
    kestrane::testing::write_file(
        input, doc::test::encode_html("<!DOCTYPE html><html><head><title>big</title></head>" + body, m));
    // The engine keeps its browsers' cache under the temporary directory.
    engine.emplace(core::KestraneBuilder().cache_dir(tmp.path() / "browsers").build().value());
  }
  // The engine is closed on `rt`, which is declared first and so is destroyed after `engine`.
  ~Fixture() {
    if (engine) (void)run_awaitable(rt, engine->close());
  }
};

// A function-level static is built on the first benchmark that calls it, so the artifact is
// written once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

using kestrane::bench::run_command;

// Only the in-process service call is timed, for comparison with BM_CommandInspect.
void BM_LibraryInspect(benchmark::State& state) {
  Fixture& f = fixture();
  const core::ArtifactService service = f.engine->artifact_service();
  for (auto _ : state) {
    auto manifest = run_awaitable(f.rt, service.inspect(core::ArtifactInput::path(model::PortablePath(f.input))));
    if (!manifest) kestrane::bench::skip_with_error(state, manifest.error().to_string());
  }
}

// Each iteration runs the command line once; a failure marks the benchmark as skipped, but the
// loop still finishes its iterations.
void BM_CommandInspect(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!run_command({"artifact", "inspect", f.input, "--json"})) state.SkipWithError("kestrane failed");
  }
}

void BM_LibraryVerifyStatic(benchmark::State& state) {
  Fixture& f = fixture();
  const core::ArtifactService service = f.engine->artifact_service();
  for (auto _ : state) {
    auto report = run_awaitable(f.rt, service.verify(core::ArtifactInput::path(model::PortablePath(f.input)),
                                                     model::policy::VerificationMode::Static));
    if (!report) kestrane::bench::skip_with_error(state, report.error().to_string());
  }
}

void BM_CommandVerifyStatic(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!run_command({"artifact", "verify", f.input, "--verification", "static", "--json"})) {
      state.SkipWithError("kestrane failed");
    }
  }
}

// Real time is used because the work happens on runtime threads or in child processes, so the
// calling thread's CPU time would miss most of it.
BENCHMARK(BM_LibraryInspect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandInspect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryVerifyStatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandVerifyStatic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
