// Committing artifacts durably: single-file writer and export transaction at 1, 64 and 256 MiB, and a
// 10,001-file directory export. Reports time, fsync count and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/file_writer.hpp"
#include "storage/transaction/transaction.hpp"
#include "testing/fault_system.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kestrane::storage;
using kestrane::testing::TempDir;
using Op = kestrane::testing::FaultSystem::Op;

// ru_maxrss is the peak since the process started, counted in kilobytes on Linux, so dividing by
// 1024 gives MiB; the figure never drops and includes every benchmark run earlier in the same
// process.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Fills n bytes from the index alone, so every run writes the same non-constant content.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return v;
}

// The fsync calls recorded over all iterations are divided by the iteration count to give fsyncs
// per commit; the byte count is per iteration, so it is multiplied by the iterations for
// throughput.
void report(benchmark::State& state, const kestrane::testing::FaultSystem& counter, std::uint64_t bytes) {
  state.counters["fsyncs"] = benchmark::Counter(static_cast<double>(counter.calls(Op::Fsync).size()) /
                                                static_cast<double>(state.iterations()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_FileArtifactCommit(benchmark::State& state) {
  // The argument is in MiB: Arg(64) gives 64 << 20 = 67,108,864 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  // One 1 MiB chunk is reused for every write; because size is a whole number of MiB, the loop
  // below writes exactly size bytes (64 writes for Arg(64)).
  const auto chunk = pattern(1 << 20);
  kestrane::testing::FaultSystem counter;  // counts calls, injects nothing
  // counter is declared before installed, so it is destroyed after it and outlives the
  // installation.
  fs::ScopedSystem installed(counter);
  for (auto _ : state) {
    // A fresh directory each iteration, so ConflictPolicy::Fail never meets the page.html of the
    // previous iteration.
    TempDir dir;
    auto writer = FileArtifactWriter::create((dir / "page.html").string(), ConflictPolicy::Fail).value();
    for (std::size_t done = 0; done < size; done += chunk.size()) {
      if (!writer.write_all(chunk)) state.SkipWithError("write failed");
    }
    // finish and commit both consume their object, so the order is fixed: write everything, finish
    // to a staged artifact, then commit it.
    auto staged = std::move(writer).finish();
    if (!staged) state.SkipWithError("finish failed");
    auto record = std::move(*staged).commit();
    if (!record) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(record);
  }
  report(state, counter, size);
}
BENCHMARK(BM_FileArtifactCommit)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportTransactionFile(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  kestrane::testing::FaultSystem counter;
  fs::ScopedSystem installed(counter);
  for (auto _ : state) {
    // Only stage and commit are timed; building the output directory and a payload of up to 256
    // MiB is left out.
    state.PauseTiming();
    TempDir dir;
    const std::string out = (dir / "out").string();
    std::filesystem::create_directory(out);
    auto prepared = PreparedArtifact::file("page.pdf", ArtifactFormat::Pdf, pattern(size)).value();
    std::vector<PreparedArtifact> outputs;
    outputs.push_back(std::move(prepared));
    state.ResumeTiming();
    auto staged = ArtifactTransaction::stage(out, OutputDirectoryOrigin::CreatedByExport, ConflictPolicy::Fail,
                                             std::move(outputs), {});
    if (!staged) state.SkipWithError("stage failed");
    auto results = std::move(*staged).commit();
    if (!results) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(results);
  }
  report(state, counter, size);
}
BENCHMARK(BM_ExportTransactionFile)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,001 files: index.md plus 10,000 images spread over 100 subdirectories of 100 files each, e.g.
// i = 1234 gives assets/12/34.png.
void BM_ExportDirectory10001Files(benchmark::State& state) {
  kestrane::testing::FaultSystem counter;
  fs::ScopedSystem installed(counter);
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const std::string out = (dir / "out").string();
    std::filesystem::create_directory(out);
    ArtifactDirectory::Files files;
    files.emplace("index.md", pattern(4096));
    for (int i = 0; i < 10000; ++i)
      files.emplace("assets/" + std::to_string(i / 100) + "/" + std::to_string(i % 100) + ".png", pattern(1024));
    auto prepared =
        PreparedArtifact::directory("notes", ArtifactFormat::Markdown, std::move(files), "index.md").value();
    // Taken from the prepared artifact's verification record, which gives the total bytes reported
    // for throughput.
    total = prepared.verification.bytes;
    std::vector<PreparedArtifact> outputs;
    outputs.push_back(std::move(prepared));
    state.ResumeTiming();
    auto staged = ArtifactTransaction::stage(out, OutputDirectoryOrigin::CreatedByExport, ConflictPolicy::Fail,
                                             std::move(outputs), {});
    if (!staged) state.SkipWithError("stage failed");
    auto results = std::move(*staged).commit();
    if (!results) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(results);
  }
  report(state, counter, total);
}
// A single iteration, since each one builds and commits 10,001 files.
BENCHMARK(BM_ExportDirectory10001Files)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
