// What the command line adds to a batch: `kestrane batch` of 100 local pages as a child process
// (start, request read and parse, configuration, engine, the batch, summary, close) against the same
// request run in-process through CaptureService::batch on an engine built from the same configuration,
// built and closed in every iteration as the command does. Aim: at most 2 % more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "cli/config/resolved.hpp"
#include "cli/runner/batch.hpp"
#include "cli_bench_support.hpp"
#include "core/engine/kestrane.hpp"
#include "engine_bench_support.hpp"
#include "model/record_json.hpp"
#include "skip.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace cli = kestrane::cli;
namespace core = kestrane::core;
namespace model = kestrane::model;
using kestrane::testing::run_awaitable;

constexpr int kPages = 100;

struct Fixture {
  kestrane::async::Runtime rt;  // as the command's: the default worker count
  kestrane::testing::TempDir tmp{"kestrane-cli-batch-bench-"};
  kestrane::testing::HttpServer server;
  std::string request_path;
  std::string request_text;

  Fixture() {
    if (!server.start()) std::abort();  // first: the requests carry its port
    std::string text = R"({"schemaVersion":2,"jobs":[)";
    for (int i = 0; i < kPages; ++i) {
      const std::string path = "/p" + std::to_string(i);
      server.serve(path, "<!doctype html><title>page " + std::to_string(i) +
                             "</title><link rel=stylesheet href=/s.css>"
                             "<h1>Page " +
                             std::to_string(i) + "</h1><p class=x>" + std::string(2000, 'x') + "</p>");
      auto request = kestrane::bench::local_default_request(server.url(path));
      request.output =
          model::request::FileOutput{model::PortablePath((tmp / ("p" + std::to_string(i) + ".html")).string()),
                                     model::policy::ConflictPolicy::Replace};
      if (i) text += ",";
      text += R"({"id":"p)" + std::to_string(i) + R"(","request":)" + request.to_json() + "}";
    }
    server.serve("/s.css", ".x{color:#333}", "text/css");
    request_text = text + "]}";
    request_path = (tmp / "request.json").string();
    kestrane::testing::write_file(request_path, request_text);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using kestrane::bench::run_command;

// The engine the command builds for `--browser-path`: the same configuration steps.
core::Kestrane library_engine() {
  auto config = cli::config::ResolvedConfig::load(std::nullopt, std::nullopt).value();
  cli::config::set_browser_selection(config, cli::config::BrowserSelection{kestrane::testing::kChromiumExecutable},
                                     model::ConfigProvenance::Flag);
  return config.apply_to_builder(core::KestraneBuilder()).build().value();
}

void BM_LibraryBatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto request = cli::runner::parse_batch_request(f.request_text).value();
    core::Kestrane engine = library_engine();
    const core::CaptureService service = engine.capture_service();
    auto result = run_awaitable(f.rt, service.batch(std::move(request)));
    (void)run_awaitable(f.rt, engine.close());
    if (!result) {
      kestrane::bench::skip_with_error(state, result.error().to_string());
    } else if (result->counts().failed != 0) {
      const std::string first = model::compact_json(result->outcomes.front());
      kestrane::bench::skip_with_error(
          state, (std::to_string(result->counts().failed) + " pages failed; the first: " + first));
    }
  }
  state.counters["pages"] = kPages;
}

void BM_CommandBatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!run_command({"batch", f.request_path, "--browser-path", kestrane::testing::kChromiumExecutable})) {
      state.SkipWithError("kestrane failed");
    }
  }
  state.counters["pages"] = kPages;
}

// Alternating, so a change in the machine's load falls on both.
BENCHMARK(BM_LibraryBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CommandBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LibraryBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CommandBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
