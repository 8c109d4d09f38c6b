/*
 * Exercises engine close: concurrent and repeated calls share one stored outcome, and a failed
 * backend close is that outcome for every caller. Stages that hang end at their own deadlines
 * while later stages still run, a job that has claimed its commit is waited for instead of
 * cancelled, and a backend close that overruns is aborted before close returns. A
 * FakeBrowserBackend records calls and can be told to fail or stall one, and pipelines are
 * replaced through the engine builder.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "core/capture_service/job.hpp"
#include "core/runtime/pages.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;

// Ignores its token: the job only ends when `release` is cancelled.
boost::asio::awaitable<CaptureResult> stubborn(std::shared_ptr<JobState>, async::CancellationToken release) {
  try {
    // Waits only on `release`, never on the job's own token. Any exception from the wait is
    // swallowed, so the coroutine still ends with an error result.
    co_await release.cancelled();
  } catch (...) {
  }
  co_return base::err(test::pipeline_error());
}

class CloseTest : public ::testing::Test {
 protected:
  // Three worker threads let close, the stuck job and the blocked page waiter make progress at the
  // same time.
  async::Runtime rt{{.worker_threads = 3}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
};

TEST_F(CloseTest, ConcurrentCallersShareOneOutcome) {
  auto engine = test::fake_engine_builder(backend).build();
  ASSERT_TRUE(engine);
  std::vector<async::JoinHandle<model::Result<void>>> closers;
  // Eight closers run at once; they must all succeed while the backend sees exactly one close.
  for (int i = 0; i < 8; ++i) closers.push_back(rt.spawn(engine->close()));
  for (auto& c : closers) {
    c.wait_blocking();
    auto r = c.try_join();
    ASSERT_TRUE(r && *r && **r);
  }
  EXPECT_EQ(backend->calls(), std::vector<std::string>{"backend.close"});
  // The lifecycle reports state 2 once close has finished.
  EXPECT_EQ(engine->runtime()->lifecycle().state(), 2);
  // Later calls get the stored outcome without running a stage again.
  ASSERT_TRUE(run_awaitable(rt, engine->close()));
  EXPECT_EQ(backend->calls(), std::vector<std::string>{"backend.close"});
}

TEST_F(CloseTest, FailedBackendCloseIsTheStoredOutcomeForEveryone) {
  auto engine = test::fake_engine_builder(backend).build();
  ASSERT_TRUE(engine);
  // Only the next backend close fails, so `b` getting the same error shows that the second close
  // reused the stored outcome and did not call the backend again.
  backend->fail_next("backend.close", test::pipeline_error("browser would not quit"));
  auto a = run_awaitable(rt, engine->close());
  auto b = run_awaitable(rt, engine->close());
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), b.error());
  EXPECT_EQ(a.error().message, "browser would not quit");
}

TEST_F(CloseTest, StuckStagesEndByTheirDeadlinesAndLaterStagesStillRun) {
  async::CancellationToken release;
  // With maximum_contexts(1) there is one context permit, which `held` takes, so the spawned
  // `waiter` must block on the semaphore.
  auto engine = test::fake_engine_builder(backend)
                    .maximum_contexts(1)
                    .pipeline([release](std::shared_ptr<RuntimeState>, std::shared_ptr<JobState> job,
                                        model::request::CaptureRequest) { return stubborn(std::move(job), release); })
                    .build();
  ASSERT_TRUE(engine);
  auto runtime = engine->runtime();
  auto job = run_awaitable(rt, engine->capture_service().start(test::request_for()));
  ASSERT_TRUE(job);
  RuntimePageRequest request;
  request.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto held = run_awaitable(rt, open_page(runtime, request));
  ASSERT_TRUE(held);
  // A caller waiting for the only permit fails once the semaphore is closed.
  auto waiter = rt.spawn(open_page(runtime, request));

  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_awaitable(rt, engine->close());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "kestrane.runtime.shutdown");
  EXPECT_EQ(outcome.error().message, "capture jobs did not stop before the shutdown deadline");
  EXPECT_TRUE(outcome.error().retryable);
  // The expected lower bound is 20 s: the capture-job stage and then the browser-context stage
  // each run out their 10 s deadline, and the backend close still happens afterwards.
  EXPECT_GE(took, 20s);  // capture jobs, then browser contexts, each 10 s
  EXPECT_LT(took, 25s);
  EXPECT_EQ(backend->calls().back(), "backend.close");
  // Close requested cancellation and won the terminal decision, even though the stubborn pipeline
  // kept running.
  EXPECT_EQ(job->state()->control()->decision(), TerminalDecision::Cancel);

  waiter.wait_blocking();
  auto waited = waiter.try_join();
  ASSERT_TRUE(waited && *waited);
  ASSERT_FALSE(**waited);
  EXPECT_EQ((**waited).error().message, "Kestrane has been closed");

  // Releasing the stub lets the job finish; because its decision is Cancel, the job reports
  // "capture was cancelled" instead of the pipeline's own error.
  release.cancel();
  auto result = run_awaitable(rt, job->result());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "capture was cancelled");
  (void)run_awaitable(rt, std::move(*held).close());
}

TEST_F(CloseTest, CommittingJobKeepsItsDecisionAndIsWaitedFor) {
  auto engine = test::fake_engine_builder(backend)
                    .pipeline([](std::shared_ptr<RuntimeState>, std::shared_ptr<JobState> job,
                                 model::request::CaptureRequest) -> boost::asio::awaitable<CaptureResult> {
                      // The commit is claimed before the 300 ms sleep, so a close that arrives
                      // during the sleep finds a committed job and cannot cancel it.
                      EXPECT_TRUE(job->claim_commit());
                      co_await async::sleep_for(300ms);
                      test::walk_to_committing(*job);
                      co_return test::receipt_for(job->id());
                    })
                    .build();
  ASSERT_TRUE(engine);
  auto job = run_awaitable(rt, engine->capture_service().start(test::request_for()));
  ASSERT_TRUE(job);
  // The 50 ms pause lets the pipeline start and claim its commit before close begins.
  std::this_thread::sleep_for(50ms);
  auto closed = run_awaitable(rt, engine->close());
  ASSERT_TRUE(closed) << closed.error();
  auto result = run_awaitable(rt, job->result());
  ASSERT_TRUE(result) << result.error();
  // The job finished normally, which shows close waited for it rather than cutting it off.
  EXPECT_EQ(job->status(), model::CaptureStatus::Succeeded);
}

// A backend close that overruns its stage is aborted and unwound before the outcome is stored:
// nothing it holds (a browser's profile) outlives close.
TEST_F(CloseTest, OverrunningBackendCloseIsAbortedBeforeCloseReturns) {
  auto engine = test::fake_engine_builder(backend).build();
  ASSERT_TRUE(engine);
  // The stalled close never returns on its own, so the shutdown deadline has to end it.
  backend->stall_next("backend.close");
  auto outcome = run_awaitable(rt, engine->close());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "browser backend did not stop before the shutdown deadline");
  // No stalled call remains, which shows the overrunning close was unwound and not left running in
  // the background.
  EXPECT_EQ(backend->stalled_calls(), 0);
}

}  // namespace
}  // namespace kestrane::core
