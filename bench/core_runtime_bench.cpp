// Capture jobs and their event journals: latency from CaptureService::start to the first event a
// stream yields, and journal throughput when eight subscribers follow one emitter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/runtime.hpp"
#include "core/capture_service/events.hpp"
#include "core/capture_service/job.hpp"
#include "core/engine/kestrane.hpp"
#include "testing/fake_browser.hpp"

namespace {

using namespace kestrane;

// A stub pipeline: it emits Started and then ends the job with a navigation-failure error, so no
// browser work is involved and the start-to-first-event path is all that is measured.
boost::asio::awaitable<core::CaptureResult> started_then_fails(std::shared_ptr<core::JobState> job) {
  job->emit(core::event::Started{});
  co_return base::err(model::KestraneError("kestrane.navigation.failed", "bench"));
}

// Timed per iteration: start the job, open its event stream and await the first event. It then
// awaits the result, so each job has finished before the next one starts.
boost::asio::awaitable<void> start_and_wait_first_event(core::Kestrane* engine,
                                                        model::request::CaptureRequest request) {
  auto job = co_await engine->capture_service().start(std::move(request));
  // A failed start is thrown out of the coroutine; the loop reports a falsy block_on result as a
  // failed start.
  if (!job) throw std::runtime_error(job.error().to_string());
  auto events = job->events();
  auto first = co_await events.next();
  benchmark::DoNotOptimize(first);
  (void)co_await job->result();
}

void BM_JobStartToFirstEvent(benchmark::State& state) {
  // The engine uses a fake browser backend and the stub pipeline, so capture_service().start runs
  // without Chromium.
  async::Runtime rt({.worker_threads = 4});
  auto engine = core::KestraneBuilder()
                    .custom_backend(std::make_shared<testing::FakeBrowserBackend>())
                    .cache_dir("/tmp/kestrane-bench")
                    .pipeline([](std::shared_ptr<core::RuntimeState>, std::shared_ptr<core::JobState> job,
                                 model::request::CaptureRequest) { return started_then_fails(std::move(job)); })
                    .build();
  // Built once. Passing `*request` to the by-value parameter copies it, so each iteration gets a
  // fresh request.
  auto request = std::move(*model::request::CaptureRequest::builder("https://example.com/")).build();
  for (auto _ : state) {
    auto done = rt.block_on(start_and_wait_first_event(&*engine, *request));
    if (!done) state.SkipWithError("job failed to start");
  }
}
BENCHMARK(BM_JobStartToFirstEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Counts every event until next() yields an empty value. Relaxed increments suffice because the
// total is read only after all followers have been joined.
boost::asio::awaitable<void> follow(core::CaptureEvents* events, std::atomic<std::uint64_t>* seen) {
  while (auto e = co_await events->next()) seen->fetch_add(1, std::memory_order_relaxed);
}

void BM_JournalThroughputEightSubscribers(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 8});
  const auto id = model::CaptureId::generate(std::chrono::system_clock::now());
  constexpr int kEvents = 100000;
  for (auto _ : state) {
    // A fresh journal and fresh streams each iteration, so no events carry over between
    // iterations.
    auto journal = std::make_shared<core::EventJournal>();
    std::vector<core::CaptureEvents> streams;
    // All eight streams read from the same journal, so each emitted event reaches eight
    // subscribers.
    for (int i = 0; i < 8; ++i) streams.emplace_back(journal);
    std::atomic<std::uint64_t> seen{0};
    std::vector<async::JoinHandle<void>> followers;
    // Followers are spawned before emitting starts. They hold pointers into `streams`, which is
    // not resized afterwards, so the addresses stay valid.
    for (auto& s : streams) followers.push_back(rt.spawn(follow(&s, &seen)));
    for (std::uint32_t i = 0; i < kEvents; ++i) {
      journal->emit_with(core::CaptureEvent{id, core::event::ResourceProgress{i, i, i}}, nullptr);
    }
    // Cancelled is emitted last, after the 100,000 progress events; the followers are then waited
    // on.
    journal->emit_with(core::CaptureEvent{id, core::event::Cancelled{}}, nullptr);
    for (auto& f : followers) f.wait_blocking();
    benchmark::DoNotOptimize(seen.load());
  }
  // Counts emitted events, not deliveries: 100,001 per iteration, although eight followers each
  // receive them.
  state.SetItemsProcessed(state.iterations() * (kEvents + 1));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (kEvents + 1)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalThroughputEightSubscribers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
