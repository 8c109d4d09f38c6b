// Spawn/complete throughput and mutex hand-off cost of the async runtime.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/mutex.hpp"
#include "async/runtime.hpp"
#include "async/task_set.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrane::async;

asio::awaitable<int> trivial(int i) { co_return i; }

asio::awaitable<long> spawn_and_join(Runtime* rt, int count) {
  TaskSet<int> set;
  for (int i = 0; i < count; ++i) set.spawn(rt->executor(), trivial(i));
  long sum = 0;
  for (;;) {
    std::optional<JoinResult<int>> r = co_await set.join_next();
    if (!r) break;
    sum += **r;
  }
  co_return sum;
}

// Tasks spawned and joined per second on a multi-threaded runtime.
void BM_SpawnComplete(benchmark::State& state) {
  Runtime rt({.worker_threads = static_cast<std::size_t>(state.range(0)), .blocking_threads = 1});
  const int batch = 1000;
  for (auto _ : state) {
    auto sum = rt.block_on(spawn_and_join(&rt, batch));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpawnComplete)->Arg(1)->Arg(4)->UseRealTime();

asio::awaitable<void> contend(const Mutex* m, int rounds, long* counter) {
  for (int i = 0; i < rounds; ++i) {
    MutexGuard guard = co_await m->lock();
    // Yield while holding the lock so the others queue up: every unlock is a hand-off.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++*counter;
  }
}

// One hand-off per item: a queued waiter receives the lock and resumes.
void BM_MutexHandOffSingleThread(benchmark::State& state) {
  const int tasks = 4;
  const int rounds = 1000;
  for (auto _ : state) {
    asio::io_context ctx(1);
    Mutex m;
    long counter = 0;
    for (int t = 0; t < tasks; ++t) asio::co_spawn(ctx, contend(&m, rounds, &counter), asio::detached);
    ctx.run();
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * tasks * rounds);
}
BENCHMARK(BM_MutexHandOffSingleThread);

asio::awaitable<long> contend_on_runtime(Runtime* rt, int tasks, int rounds) {
  Mutex m;
  long counter = 0;
  TaskSet<void> set;
  for (int t = 0; t < tasks; ++t) set.spawn(rt->executor(), contend(&m, rounds, &counter));
  for (;;) {
    std::optional<JoinResult<void>> r = co_await set.join_next();
    if (!r) break;
  }
  co_return counter;
}

// Hand-offs between tasks on different worker threads.
void BM_MutexHandOffRuntime(benchmark::State& state) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  const int tasks = 4;
  const int rounds = 1000;
  for (auto _ : state) {
    auto counter = rt.block_on(contend_on_runtime(&rt, tasks, rounds));
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * tasks * rounds);
}
BENCHMARK(BM_MutexHandOffRuntime)->UseRealTime();

}  // namespace
