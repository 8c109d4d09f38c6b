/*
 * Tests the runtime page lifecycle against a fake browser backend that records every call. Each
 * test builds a runtime with make(), opens and closes pages by blocking on run_awaitable over a
 * four-worker runtime, then checks the backend's call list and the runtime's permit and context
 * counts. Tests about queue order run competing callers on a separate io_context, so each one can
 * be parked in the permit queue before the next starts. Dropped pages and unjoined StartedPages
 * are closed in the background, so those tests poll with eventually before checking counts.
 */
#include "core/runtime/pages.hpp"

#include <chrono>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "async/sleep.hpp"
#include "async/test_support.hpp"
#include "core/capture_service/job.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using Page = model::Result<RuntimePage>;

// Only the capture id, the caller's token and a target limit of 10 are set. browser and headed
// stay absent, so the engine's defaults apply.
RuntimePageRequest page_request(async::CancellationToken token = {}) {
  RuntimePageRequest r;
  r.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  r.cancellation = std::move(token);
  r.target_limit = 10;
  return r;
}

// Takes the page by value, so the coroutine frame owns it for the whole close and callers can hand
// run_awaitable a moved page.
boost::asio::awaitable<model::Result<void>> close_page(RuntimePage page) { co_return co_await std::move(page).close(); }

// Runs callers started on `callers` until each waits: one that asks for a permit then stands in the
// semaphore's queue, whatever the machine's load.
void wait_in_queue(boost::asio::io_context& callers) { async::test::run_until_idle(callers); }

// Waits (bounded) until `done` holds; background clean-ups run on the runtime meanwhile.
void eventually(const std::function<bool()>& done) {
  // Polls at most 500 times at 10 ms each, about 5 s, and stops early once done holds. The final
  // EXPECT reports a timeout instead of hanging.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done());
}

class PagesTest : public ::testing::Test {
 protected:
  // The contexts argument is the permit count. The default recycle threshold of 100 jobs is never
  // reached by tests that don't ask for it. A failed ASSERT returns only from make, leaving
  // runtime null.
  void make(std::uint16_t contexts, std::uint32_t recycle = 100) {
    auto engine = test::fake_engine_builder(backend).maximum_contexts(contexts).recycle_after_jobs(recycle).build();
    ASSERT_TRUE(engine) << engine.error();
    runtime = engine->runtime();
  }
  // Blocks the test thread until open_page finishes on rt.
  Page open(async::CancellationToken token = {}) { return run_awaitable(rt, open_page(runtime, page_request(token))); }

  async::Runtime rt{{.worker_threads = 4}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
  std::shared_ptr<RuntimeState> runtime;
};

TEST_F(PagesTest, OpenAndCloseInOrder) {
  make(2);
  auto page = open();
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(runtime->contexts_in_use(), 1u);
  ASSERT_TRUE((*page).page());
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*page))));
  // The close calls follow the RuntimePageParts order: page, context, lease.
  EXPECT_EQ(backend->calls(), (std::vector<std::string>{"acquire", "create_context", "open_page", "page.close",
                                                        "context.close", "lease.close"}));
  EXPECT_EQ(runtime->contexts_in_use(), 0u);
}

// With one permit held by first, each waiter is driven until idle before the next is started, so
// the three enter the semaphore queue in index order.
TEST_F(PagesTest, PermitsAreServedFirstComeFirstServed) {
  make(1);
  auto first = open();
  ASSERT_TRUE(first);
  boost::asio::io_context callers;
  std::vector<int> order;
  std::vector<async::test::Started<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(async::test::start(
        callers,
        [](std::shared_ptr<RuntimeState> state, int index, std::vector<int>* served) -> boost::asio::awaitable<void> {
          auto page = co_await open_page(state, page_request());
          EXPECT_TRUE(page);
          served->push_back(index);
          if (page) (void)co_await std::move(*page).close();
        }(runtime, i, &order)));
    wait_in_queue(callers);
    ASSERT_FALSE(waiters.back().done());
  }
  // Closing first on rt frees the permit. callers.run then serves the waiters one by one, each
  // closing its page to hand the permit on, so order must read 0, 1, 2.
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*first))));
  callers.run();
  for (auto& w : waiters) EXPECT_TRUE(w.succeeded());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// 64 tasks compete for 4 permits. Each task seeds mt19937 with its index, so its delay and choices
// repeat from run to run, though the interleaving between tasks does not.
TEST_F(PagesTest, NoPermitLeaksUnderConcurrentOpensWithRandomCancellation) {
  make(4);
  std::vector<async::JoinHandle<void>> tasks;
  std::atomic<int> opened{0}, cancelled{0};
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(rt.spawn([](std::shared_ptr<RuntimeState> state, int seed, std::atomic<int>* opens,
                                std::atomic<int>* cancels) -> boost::asio::awaitable<void> {
      std::mt19937 rng(seed);
      async::CancellationToken token;
      auto delay = std::chrono::microseconds(rng() % 3000);
      const bool cancel = rng() % 2 == 0;
      auto canceller = [](async::CancellationToken t, std::chrono::microseconds d) -> boost::asio::awaitable<void> {
        co_await async::sleep_for(d);
        t.cancel();
      };
      auto executor = co_await boost::asio::this_coro::executor;
      // The canceller is detached, so it may fire before, during or after the open.
      if (cancel) async::spawn(executor, canceller(token, delay));
      auto page = co_await open_page(state, page_request(token));
      if (!page) {
        // The runtime or, when the backend saw the token first, the acquisition reports the cancellation.
        EXPECT_TRUE(page.error().message == "Kestrane operation was cancelled" ||
                    page.error().code == "kestrane.browser.acquisition_cancelled")
            << page.error().to_string();
        ++*cancels;
        co_return;
      }
      ++*opens;
      co_await async::sleep_for(std::chrono::microseconds(rng() % 2000));
      if (rng() % 2) (void)co_await std::move(*page).close();  // else dropped: closed in the background
    }(runtime, i, &opened, &cancelled)));
  }
  for (auto& t : tasks) t.wait_blocking();
  // Every task counts exactly once, as either opened or cancelled.
  EXPECT_EQ(opened + cancelled, 64);
  // All 4 permits are back and no backend context is open, whatever the timing of each
  // cancellation.
  eventually([&] { return runtime->contexts().available_permits() == 4 && backend->open_contexts() == 0; });
  EXPECT_EQ(backend->open_leases(), 0);
  EXPECT_EQ(backend->open_pages(), 0);
}

TEST_F(PagesTest, CancelledBeforeOpenStartsNothing) {
  make(2);
  async::CancellationToken token;
  // The token is already cancelled, so open_page fails with kestrane.runtime.cancelled before any
  // backend call, leaving the call list empty.
  token.cancel();
  auto page = open(token);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "kestrane.runtime.cancelled");
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_EQ(runtime->contexts_in_use(), 0u);
}

TEST_F(PagesTest, ContextFailureReturnsItsErrorAndEverythingAcquired) {
  make(1);
  // Both create_context and the cleanup's lease.close fail. The result is the first error, "no
  // context", yet the lease is still closed and the permit returned.
  backend->fail_next("create_context", test::pipeline_error("no context"));
  backend->fail_next("lease.close", test::pipeline_error("lease close failed too"));
  auto page = open();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "no context");
  EXPECT_EQ(runtime->contexts_in_use(), 0u);
  EXPECT_EQ(backend->open_leases(), 0);
}

TEST_F(PagesTest, StuckPageCloseIsAbandonedAndTheRestStillCloses) {
  make(1);
  auto page = open();
  ASSERT_TRUE(page);
  // The stalled page.close runs out its 5 s bound, so this test takes about that long. The
  // deadline error wins over the later lease failure, and context.close and lease.close still run
  // after it.
  backend->stall_next("page.close");
  backend->fail_next("lease.close", test::pipeline_error("later failure"));
  auto closed = run_awaitable(rt, close_page(std::move(*page)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "kestrane.browser.shutdown");
  EXPECT_EQ(closed.error().message, "browser page cleanup exceeded its deadline");
  EXPECT_TRUE(closed.error().retryable);
  auto calls = backend->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"page.close", "context.close", "lease.close"}));
  EXPECT_EQ(runtime->contexts_in_use(), 0u);
}

TEST_F(PagesTest, DroppedPageIsClosedInTheBackground) {
  make(1);
  // The page is dropped inside a coroutine on rt, so its destructor finds the thread's runtime and
  // spawns the cleanup that eventually waits for.
  run_awaitable(rt, [](std::shared_ptr<RuntimeState> state) -> boost::asio::awaitable<void> {
    auto page = co_await open_page(state, page_request());
    EXPECT_TRUE(page);
  }(runtime));
  eventually([&] { return runtime->contexts_in_use() == 0 && backend->open_leases() == 0; });
  auto calls = backend->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"page.close", "context.close", "lease.close"}));

  // Without a runtime on the thread, the parts are released at once, without their close.
  {
    // This page is destroyed on the test thread, which has no runtime. Its parts are released
    // synchronously: the counts are zero at once, but no close call is recorded after open_page.
    auto page = open();
    ASSERT_TRUE(page);
  }
  EXPECT_EQ(runtime->contexts_in_use(), 0u);
  EXPECT_EQ(backend->open_leases(), 0);
  EXPECT_EQ(backend->calls().back(), "open_page");
}

// A page opened ahead never waits for a permit: none free, nothing starts. Joined it is an ordinary
// page; dropped unjoined (started or finished) everything it made is closed and its permit returns.
TEST_F(PagesTest, PagesOpenedAheadTakeOnlyAFreePermit) {
  // With two permits and held keeping one, exactly one is free. The second try_start_page
  // therefore returns nothing instead of queueing.
  make(2);
  auto held = open();
  ASSERT_TRUE(held);
  run_awaitable(rt, [](std::shared_ptr<RuntimeState> state) -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<StartedPage> ahead = try_start_page(state, page_request(), executor);
    EXPECT_TRUE(ahead.has_value());
    EXPECT_FALSE(try_start_page(state, page_request(), executor).has_value());  // both permits taken
    if (!ahead) co_return;
    auto page = co_await std::move(*ahead).join({});
    EXPECT_TRUE(page);
    if (page) {
      auto closed = co_await std::move(*page).close();
      EXPECT_TRUE(closed);
    }
  }(runtime));
  // Once the joined page is closed, only held still uses a context.
  EXPECT_EQ(runtime->contexts_in_use(), 1u);

  // With finish_first false, the StartedPage is dropped while its opening is likely still running.
  // With true, the 50 ms sleep gives the opening time to finish first. In both cases the count
  // must fall back to held's single context.
  for (const bool finish_first : {false, true}) {
    SCOPED_TRACE(finish_first);
    run_awaitable(rt, [](std::shared_ptr<RuntimeState> state, bool wait) -> boost::asio::awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      std::optional<StartedPage> ahead = try_start_page(state, page_request(), executor);
      EXPECT_TRUE(ahead.has_value());
      if (wait) co_await async::sleep_for(50ms);
    }(runtime, finish_first));
    eventually([&] { return runtime->contexts_in_use() == 1 && backend->open_contexts() == 1; });
  }
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*held))));
  eventually([&] { return runtime->contexts().available_permits() == 2 && backend->open_leases() == 0; });
  EXPECT_EQ(backend->open_pages(), 0);
}

// A holder that keeps its permit across a close opens its next page on it, ahead of a caller queued for
// a permit; the queued caller gets the permit once that page closes.
TEST_F(PagesTest, AKeptPermitOpensTheHoldersNextPageAheadOfTheQueue) {
  // One permit is held by first, and the queued caller waits for it. close_keeping_permit hands
  // that permit straight to the next open_page, bypassing the queue, so the queued caller stays
  // parked until next closes.
  make(1);
  auto first = open();
  ASSERT_TRUE(first);
  boost::asio::io_context callers;
  auto queued = async::test::start(callers, open_page(runtime, page_request()));
  wait_in_queue(callers);
  ASSERT_FALSE(queued.done());
  run_awaitable(rt, [](std::shared_ptr<RuntimeState> state, RuntimePage page) -> boost::asio::awaitable<void> {
    auto kept = co_await std::move(page).close_keeping_permit();
    EXPECT_TRUE(kept) << kept.error();
    if (!kept) co_return;
    auto next = co_await open_page(state, page_request(), std::move(*kept));
    EXPECT_TRUE(next) << next.error();
    // A kept permit still counts as a context in use.
    EXPECT_EQ(state->contexts_in_use(), 1u);
    if (!next) co_return;
    auto closed = co_await std::move(*next).close();
    EXPECT_TRUE(closed);
  }(runtime, std::move(*first)));
  // Runs only after the coroutine on rt has closed next, so the queued open now receives the
  // released permit.
  callers.run();
  ASSERT_TRUE(queued.succeeded());
  Page later = std::move(queued.value());
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*later))));
  // Three full acquire-to-lease.close runs, for first, next and later. A page opened on a kept
  // permit still gets its own lease and context.
  EXPECT_EQ(backend->calls(),
            (std::vector<std::string>{"acquire", "create_context", "open_page", "page.close", "context.close",
                                      "lease.close", "acquire", "create_context", "open_page", "page.close",
                                      "context.close", "lease.close", "acquire", "create_context", "open_page",
                                      "page.close", "context.close", "lease.close"}));
  EXPECT_EQ(runtime->contexts_in_use(), 0u);
}

TEST_F(PagesTest, RecyclingWaitsForIdleAndIdleCloseKeepsTheCount) {
  // Uses 2 contexts, and the browser is recycled after 2 finished jobs.
  make(2, 2);
  // Each unregister_job posts a recycle check onto checks' executor, and checks.run drains them
  // all before returning.
  auto engine_jobs = [&](int n) {
    // Count finished capture jobs the way the registry does. The recycle check each end starts runs to its
    // end before the test goes on: one left running could recycle after a later step and hide what it checks.
    boost::asio::io_context checks;
    for (int i = 0; i < n; ++i) {
      auto id = model::CaptureId::generate(std::chrono::system_clock::now());
      ASSERT_TRUE(runtime->register_job(id, std::make_shared<JobControl>(async::CancellationToken())));
      runtime->unregister_job(id, checks.get_executor());
    }
    checks.run();
  };
  auto held = open();
  ASSERT_TRUE(held);
  // Two jobs make the recycle due, but held keeps a context busy, so no backend.close may happen
  // yet.
  engine_jobs(2);
  std::this_thread::sleep_for(50ms);
  auto count = [&](const std::string& op) {
    auto calls = backend->calls();
    return std::count(calls.begin(), calls.end(), op);
  };
  EXPECT_EQ(count("backend.close"), 0) << "a context is still in use";

  // An idle close is refused while a context is active.
  auto busy = run_awaitable(rt, runtime->close_idle_browser());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "browser contexts are active");

  // Closing held runs the idle-recycle check: the browser closes once and the job count resets
  // from 2 to 0.
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*held))));
  EXPECT_EQ(count("backend.close"), 1) << "recycled at the first idle check";
  EXPECT_EQ(runtime->jobs_served(), 0u);
  EXPECT_FALSE(backend->browser_running());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(backend->browser_running()) << "the next acquisition starts a new browser";
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*again))));

  // One job brings the count to 1. close_idle_browser shuts the browser (the second backend.close)
  // without resetting that count.
  engine_jobs(1);
  ASSERT_TRUE(run_awaitable(rt, runtime->close_idle_browser()));
  EXPECT_EQ(count("backend.close"), 2);
  EXPECT_EQ(runtime->jobs_served(), 1u) << "an idle close leaves the count alone";

  // A failed recycle keeps the count due; the next check tries again.
  backend->fail_next("backend.close", test::pipeline_error("close failed"));
  engine_jobs(1);
  eventually([&] { return count("backend.close") == 3; });
  EXPECT_EQ(runtime->jobs_served(), 2u);
  ASSERT_TRUE(run_awaitable(rt, runtime->recycle_idle_browser_if_due()));
  EXPECT_EQ(runtime->jobs_served(), 0u);
}

TEST_F(PagesTest, SnapshotAndEnsureBrowser) {
  make(3);
  // Before ensure_browser, the snapshot reports no browser and zero contexts in use.
  auto [none, in_use] = run_awaitable(rt, runtime->active_browser_snapshot());
  EXPECT_FALSE(none);
  EXPECT_EQ(in_use, 0u);
  auto info = run_awaitable(rt, runtime->ensure_browser(std::nullopt));
  ASSERT_TRUE(info) << info.error();
  auto page = open();
  auto [browser, used] = run_awaitable(rt, runtime->active_browser_snapshot());
  EXPECT_TRUE(browser);
  EXPECT_EQ(used, 1u);
  ASSERT_TRUE(run_awaitable(rt, close_page(std::move(*page))));
  // After RuntimeState::close, ensure_browser refuses with the closed error.
  ASSERT_TRUE(run_awaitable(rt, RuntimeState::close(runtime)));
  auto refused = run_awaitable(rt, runtime->ensure_browser(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kestrane has been closed");
}

}  // namespace
}  // namespace kestrane::core
