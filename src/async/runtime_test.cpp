#include "async/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/current.hpp"
#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "async/race.hpp"
#include "async/semaphore.hpp"
#include "async/task_set.hpp"
#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Shared {
  Mutex mutex;
  int counter = 0;  // guarded by mutex
  int inside = 0;   // tasks inside the critical section at once
  int max_inside = 0;
};

asio::awaitable<int> bump(Shared* shared, BlockingPool* pool) {
  for (int i = 0; i < 20; ++i) {
    MutexGuard guard = co_await shared->mutex.lock();
    int seen = ++shared->inside;
    shared->max_inside = std::max(shared->max_inside, seen);
    // An await inside the critical section, served by another thread.
    auto v = co_await pool->run([] { return 1; });
    shared->counter += *v;
    --shared->inside;
  }
  co_return 0;
}

asio::awaitable<int> many_tasks(Runtime* rt, Shared* shared) {
  TaskSet<int> set;
  for (int i = 0; i < 16; ++i) set.spawn(rt->executor(), bump(shared, &rt->blocking_pool()));
  for (;;) {
    std::optional<JoinResult<int>> r = co_await set.join_next();
    if (!r) break;
    EXPECT_TRUE(*r);
  }
  co_return shared->counter;
}

TEST(RuntimeTest, TasksOnManyWorkersShareAMutexSafely) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 2});
  EXPECT_EQ(rt.worker_count(), 4u);
  Shared shared;
  auto out = rt.block_on(many_tasks(&rt, &shared));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 16 * 20);
  EXPECT_EQ(shared.max_inside, 1);
}

asio::awaitable<void> cancel_now(CancellationToken token) {
  token.cancel();
  co_return;
}

// Races scarce permits against tokens cancelled from other workers, so cancellations and
// grants cross on different threads.
asio::awaitable<int> acquire_or_cancel(Runtime* rt, const Semaphore* sem) {
  int granted = 0;
  for (int i = 0; i < 200; ++i) {
    CancellationToken token;
    auto canceller = rt->spawn(cancel_now(token));
    auto permit = co_await race_cancel(token, sem->acquire(1));
    if (permit && *permit) {
      ++granted;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return granted;
}

asio::awaitable<int> stress(Runtime* rt, const Semaphore* sem) {
  TaskSet<int> set;
  for (int i = 0; i < 8; ++i) set.spawn(rt->executor(), acquire_or_cancel(rt, sem));
  int failures = 0;
  for (;;) {
    std::optional<JoinResult<int>> r = co_await set.join_next();
    if (!r) break;
    if (!*r) ++failures;
  }
  co_return failures;
}

TEST(RuntimeTest, CancellationsCrossingGrantsOnOtherThreadsLoseNoPermit) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  Semaphore sem(2);
  auto failures = rt.block_on(stress(&rt, &sem));
  ASSERT_TRUE(failures);
  EXPECT_EQ(*failures, 0);
  EXPECT_EQ(sem.available_permits(), 2u);
}

asio::awaitable<std::string> names(Runtime* rt) {
  std::string worker = thread_name();
  auto blocking =
      co_await rt->blocking_pool().run([] { return thread_name() + (current_executor() ? "+current" : ""); });
  co_return worker + " " + *blocking;
}

TEST(RuntimeTest, ThreadsAreNamedAndKnowTheirRuntime) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1, .thread_name = "kestrane-python"});
  auto out = rt.block_on(names(&rt));
  ASSERT_TRUE(out);
  // Names are cut to the 15 bytes Linux allows.
  EXPECT_EQ(*out, "kestrane-python kestrane-python+current");
}

// Releases a resource from its destructor with an asynchronous clean-up.
struct PageHandle {
  OneshotSender<std::string>* closed;
  ~PageHandle() {
    auto sender = closed;
    spawn_cleanup([](OneshotSender<std::string>* s) -> asio::awaitable<void> {
      (void)s->send("closed in background");
      co_return;
    }(sender));
  }
};

asio::awaitable<std::string> drop_page(OneshotSender<std::string>* tx, OneshotReceiver<std::string>* rx) {
  { PageHandle page{tx}; }
  auto r = co_await rx->receive();
  co_return r ? *r : "lost";
}

TEST(RuntimeTest, DestructorsOnWorkersCanSpawnCleanUps) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = make_oneshot<std::string>();
  auto out = rt.block_on(drop_page(&tx, &rx));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "closed in background");
}

TEST(RuntimeTest, CleanUpNeedsARuntimeOnTheThread) {
  auto noop = []() -> asio::awaitable<void> { co_return; };
  EXPECT_FALSE(current_executor());
  EXPECT_FALSE(spawn_cleanup(noop()));
  asio::io_context ctx;
  {
    CurrentExecutorScope scope(ctx.get_executor());
    EXPECT_TRUE(spawn_cleanup(noop()));
  }
  EXPECT_FALSE(current_executor());
  run_until_idle(ctx);
}

asio::awaitable<int> forever(const Notify* never) {
  co_await never->notified();
  co_return 1;
}

asio::awaitable<std::string> nested_block_on(Runtime* rt) {
  auto inner = rt->block_on(forever(nullptr));
  co_return inner ? "ran" : inner.error().to_string();
}

TEST(RuntimeTest, BlockOnFromAWorkerFailsInsteadOfDeadlocking) {
  Runtime rt({.worker_threads = 1});
  EXPECT_FALSE(rt.on_own_worker());
  auto out = rt.block_on(nested_block_on(&rt));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "task panicked: block_on called on one of the runtime's workers");
}

TEST(RuntimeTest, ShutdownIsIdempotentAndRefusesLaterWork) {
  Notify never;
  Runtime rt({.worker_threads = 2});
  auto parked = rt.spawn(forever(&never));
  rt.shutdown();
  rt.shutdown();
  EXPECT_TRUE(rt.is_shut_down());
  auto late = rt.block_on(forever(&never));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_cancelled());
  never.notify_waiters();  // frees the parked task's frame
}

asio::awaitable<JoinResult<int>> run_blocking(BlockingPool* pool, std::shared_future<void> gate) {
  // A named local: GCC 12 destroys a closure temporary inside co_await twice.
  auto job = [gate] {
    gate.wait();
    return 5;
  };
  co_return co_await pool->run(std::move(job));
}

asio::awaitable<JoinResult<int>> run_started(BlockingPool* pool, std::promise<void>* started,
                                             std::shared_future<void> gate) {
  auto job = [started, gate] {
    started->set_value();
    gate.wait();
    return 5;
  };
  co_return co_await pool->run(std::move(job));
}

asio::awaitable<JoinResult<int>> run_throwing(BlockingPool* pool) {
  co_return co_await pool->run([]() -> int { throw std::runtime_error("disk full"); });
}

TEST(BlockingPoolTest, ResultsPanicsAndAbandonedWaits) {
  asio::io_context ctx;
  BlockingPool pool(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();

  auto abandoned = start(ctx, run_blocking(&pool, gate));
  auto kept = start(ctx, run_blocking(&pool, gate));
  auto thrown = start(ctx, run_throwing(&pool));
  run_until_idle(ctx);
  abandoned.cancel();  // its work goes on; only the wait ends
  run_until_idle(ctx);
  EXPECT_TRUE(abandoned.aborted());
  open.set_value();
  while (!kept.done() || !thrown.done()) ctx.run_one();
  ASSERT_TRUE(kept.value());
  EXPECT_EQ(*kept.value(), 5);
  ASSERT_FALSE(thrown.value());
  EXPECT_EQ(thrown.value().error().to_string(), "task panicked: disk full");
}

TEST(BlockingPoolTest, ShutdownDropsQueuedWorkAndItsWaitersAreTold) {
  asio::io_context ctx;
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> started;
  auto running = start(ctx, run_started(pool.get(), &started, gate));
  run_until_idle(ctx);
  started.get_future().wait();  // the first job is on the pool's only thread
  auto queued = start(ctx, run_blocking(pool.get(), gate));
  run_until_idle(ctx);
  std::thread closer([&] { pool->shutdown(); });
  while (!queued.done()) ctx.run_one();  // dropped by shutdown while the first job still runs
  ASSERT_FALSE(queued.value());
  EXPECT_TRUE(queued.value().error().is_cancelled());
  open.set_value();
  closer.join();
  while (!running.done()) ctx.run_one();
  ASSERT_TRUE(running.value());
  auto after = start(ctx, run_blocking(pool.get(), gate));
  run_until_idle(ctx);  // refused at once: the pool is shut down
  EXPECT_TRUE(after.value().error().is_cancelled());
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The job's thread outlives the pool it destroyed; the pool's state must outlive that thread
// (a use after free otherwise, which valgrind and the sanitizer build report).
TEST(BlockingPoolTest, JobThatDestroysItsOwnPoolLeavesCleanly) {
  // ThreadSanitizer starts its own background thread with the process's first thread: let it start
  // before counting.
  std::thread([] {}).join();
  for (std::size_t threads : {1U, 3U}) {
    const std::size_t before = thread_count();
    asio::io_context ctx;
    auto* pool = new BlockingPool(threads);
    // The job may delete the pool only once `run` has returned: until then this thread is still inside
    // the pool's submit.
    std::promise<void> submitted;
    auto job = [pool, may_delete = submitted.get_future()]() mutable {
      may_delete.wait();
      delete pool;  // shuts down from the pool's own thread: joins the others, detaches this one
      return 7;
    };
    auto awaited = pool->run(std::move(job));
    submitted.set_value();
    auto result = start(ctx, std::move(awaited));
    while (!result.done()) ctx.run_one();
    ASSERT_TRUE(result.value());
    EXPECT_EQ(*result.value(), 7);
    // The detached thread finishes on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_count() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(thread_count(), before) << threads << " threads";
  }
}

}  // namespace
}  // namespace kestrane::async
