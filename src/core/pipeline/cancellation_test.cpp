/*
 * Tests the cancellation helpers on a single-threaded io_context. transition is driven handler by
 * handler so the token can be cancelled on either side of its yield. cancellable is run with an
 * already cancelled token, with a live token, and with a step that can only end when the token
 * fires.
 */
#include "core/pipeline/cancellation.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "async/oneshot.hpp"
#include "async/test_support.hpp"
#include "core/capture_service/job.hpp"

namespace kestrane::core::pipeline {
namespace {

using model::CaptureStatus;

// Each case builds its own job with an uncancelled token, so a status moved in one case cannot
// leak into the next; a new job starts in Created, as the first case checks.
std::shared_ptr<JobState> new_job() {
  auto control = std::make_shared<JobControl>(async::CancellationToken());
  return std::make_shared<JobState>(model::CaptureId::generate(std::chrono::system_clock::now()), control, nullptr);
}

// ASSERT_FALSE returns only from this helper, so the caller's later checks still run; code and
// message must match capture_cancelled_error exactly.
void expect_cancelled(const model::Result<void>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.runtime.cancelled");
  EXPECT_EQ(r.error().message, "capture cancellation requested");
}

TEST(PipelineTransition, ChecksTheTokenOnBothSidesOfTheYield) {
  boost::asio::io_context ctx;
  {  // cancelled before: nothing moves
    auto job = new_job();
    job->control()->token().cancel();
    auto t = async::test::start(ctx, transition(*job, CaptureStatus::Validating));
    async::test::run_until_idle(ctx);
    ASSERT_TRUE(t.succeeded());
    expect_cancelled(t.value());
    EXPECT_EQ(job->status(), CaptureStatus::Created);
  }
  {  // cancelled while yielding: the status has moved, the call still fails
    auto job = new_job();
    auto t = async::test::start(ctx, transition(*job, CaptureStatus::Validating));
    // restart readies the context again after the previous case ran it out of work; a single
    // poll_one then takes the coroutine as far as its post.
    ctx.restart();
    ctx.poll_one();  // runs up to the yield
    ASSERT_FALSE(t.done());
    // This cancel lands between the status move and the second check, so the job shows Validating
    // while the result is still the cancellation error.
    job->control()->token().cancel();
    async::test::run_until_idle(ctx);
    ASSERT_TRUE(t.succeeded());
    expect_cancelled(t.value());
    EXPECT_EQ(job->status(), CaptureStatus::Validating);
  }
  {  // a refused move names both statuses; a good one succeeds after the yield
    auto job = new_job();
    auto ok = async::test::start(ctx, transition(*job, CaptureStatus::Validating));
    async::test::run_until_idle(ctx);
    ASSERT_TRUE(ok.succeeded());
    EXPECT_TRUE(ok.value());
    // Validating to Encoding is refused by the job itself, so the error is the job's transition
    // error, not a cancellation, and the status stays Validating.
    auto bad = async::test::start(ctx, transition(*job, CaptureStatus::Encoding));
    async::test::run_until_idle(ctx);
    ASSERT_TRUE(bad.succeeded());
    ASSERT_FALSE(bad.value());
    EXPECT_EQ(bad.value().error().code, "kestrane.runtime.state_transition");
    EXPECT_EQ(bad.value().error().message, "capture cannot transition from Validating to Encoding");
    EXPECT_EQ(job->status(), CaptureStatus::Validating);
  }
}

TEST(PipelineCancellable, TokenFirstOtherwiseTheStepsOwnResult) {
  boost::asio::io_context ctx;
  bool ran = false;
  // The step records whether its body ran; an asio awaitable does not start until awaited, so
  // step(7) only builds it and ran stays false unless cancellable awaits it.
  auto step = [&ran](model::Result<int> out) -> boost::asio::awaitable<model::Result<int>> {
    ran = true;
    co_return out;
  };
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto never = async::test::start(ctx, cancellable<int>(cancelled, step(7)));
  async::test::run_until_idle(ctx);
  ASSERT_TRUE(never.succeeded());
  ASSERT_FALSE(never.value());
  EXPECT_EQ(never.value().error().message, "capture cancellation requested");
  EXPECT_FALSE(ran);

  async::CancellationToken live;
  // With a live token the step's own error comes back unchanged instead of being replaced by the
  // cancellation error.
  auto failing = async::test::start(
      ctx, cancellable<int>(live, step(base::err(model::KestraneError("kestrane.navigation.dns", "no name")))));
  async::test::run_until_idle(ctx);
  ASSERT_TRUE(failing.succeeded());
  ASSERT_FALSE(failing.value());
  EXPECT_EQ(failing.value().error().code, "kestrane.navigation.dns");
  auto fine = async::test::start(ctx, cancellable<int>(live, step(5)));
  async::test::run_until_idle(ctx);
  ASSERT_TRUE(fine.succeeded());
  EXPECT_EQ(fine.value().value(), 5);

  // A step that never finishes is dropped when the token fires.
  auto [sender, receiver] = async::make_oneshot<int>();
  // sender stays in scope and never sends, so this step can only end by being dropped when the
  // token fires.
  auto stalled = [](async::OneshotReceiver<int> r) -> boost::asio::awaitable<model::Result<int>> {
    auto v = co_await r.receive();
    co_return v ? model::Result<int>(*v) : model::Result<int>(0);
  };
  auto waiting = async::test::start(ctx, cancellable<int>(live, stalled(std::move(receiver))));
  async::test::run_until_idle(ctx);
  EXPECT_FALSE(waiting.done());
  // Firing the token ends the race without the step's result, which cancellable maps to the
  // cancellation error.
  live.cancel();
  async::test::run_until_idle(ctx);
  ASSERT_TRUE(waiting.succeeded());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error().code, "kestrane.runtime.cancelled");
}

}  // namespace
}  // namespace kestrane::core::pipeline
