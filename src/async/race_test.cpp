/*
 * Tests the race helpers by racing a oneshot receive, or a Notify wait, against a cancellation
 * token, a timeout or a deadline, all on one io_context so the order of wake-ups is set by the
 * test. Probe records whether the raced receive began and whether it saw its own cancellation,
 * which shows the losing side was stopped before the race returned. The cases cover a token
 * cancelled before the start, each side winning, both sides ready in the same run, a failing
 * operation, cancelling the race task itself, void operations and durations at the clock's limit.
 */
#include "async/race.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "async/notify.hpp"
#include "async/oneshot.hpp"
#include "async/sleep.hpp"
#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_until_idle;
using test::start;

// Filled in by watched_receive and read after the race has ended.
struct Probe {
  bool started = false;
  bool aborted = false;  // saw its own cancellation
};

// Waits for the oneshot's value, recording what happened to it.
asio::awaitable<int> watched_receive(OneshotReceiver<int>* rx, Probe* probe) {
  probe->started = true;
  try {
    auto v = co_await rx->receive();
    // A receive that ends without a value yields -1 rather than an error.
    co_return v ? *v : -1;
  } catch (const boost::system::system_error&) {
    probe->aborted = true;
    throw;
  }
}

asio::awaitable<std::optional<int>> race(CancellationToken token, OneshotReceiver<int>* rx, Probe* probe) {
  co_return co_await race_cancel(token, watched_receive(rx, probe));
}

class RaceTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  CancellationToken token;
  std::pair<OneshotSender<int>, OneshotReceiver<int>> channel = make_oneshot<int>();
  Probe probe;
};

TEST_F(RaceTest, CancelledTokenNeverStartsTheOperation) {
  token.cancel();
  // The token is cancelled before the race starts, so the pre-check returns nothing and
  // watched_receive is never entered.
  auto r = start(ctx, race(token, &channel.second, &probe));
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_FALSE(r.value());
  EXPECT_FALSE(probe.started);
}

TEST_F(RaceTest, OperationFinishingFirstGivesItsValue) {
  auto r = start(ctx, race(token, &channel.second, &probe));
  run_until_idle(ctx);
  ASSERT_TRUE(channel.first.send(5));
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::optional<int>(5));
  token.cancel();  // the token's waiter is gone
  run_until_idle(ctx);
}

TEST_F(RaceTest, CancellationStopsTheOperationBeforeTheRaceReturns) {
  auto r = start(ctx, race(token, &channel.second, &probe));
  run_until_idle(ctx);
  token.cancel();
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_FALSE(r.value());
  // The receive saw its cancellation, so the loser was stopped rather than left waiting.
  EXPECT_TRUE(probe.aborted);
  EXPECT_FALSE(channel.first.is_closed());  // the receiver is still usable
}

TEST_F(RaceTest, FirstToFinishWinsWhenBothAreReady) {
  // The value is woken first: the operation finishes first and its value is not thrown away.
  auto r = start(ctx, race(token, &channel.second, &probe));
  run_until_idle(ctx);
  ASSERT_TRUE(channel.first.send(5));
  // Both sides are made ready before the context runs; the send was queued first, so the receive
  // finishes first.
  token.cancel();
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::optional<int>(5));

  // The token is woken first: the receive is cancelled before it takes the value.
  CancellationToken other;
  auto [tx, rx] = make_oneshot<int>();
  Probe second;
  auto lost = start(ctx, race(other, &rx, &second));
  run_until_idle(ctx);
  // Now the cancellation is queued first, so the token wins and the receive is cancelled before
  // taking 6.
  other.cancel();
  ASSERT_TRUE(tx.send(6));
  run_until_idle(ctx);
  ASSERT_TRUE(lost.succeeded());
  EXPECT_FALSE(lost.value());
  // The value is still in the slot, because a receive cancelled by the race consumes nothing.
  auto kept = rx.try_receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 6);
}

asio::awaitable<std::optional<int>> race_result_first(CancellationToken token, OneshotReceiver<int>* rx, Probe* probe) {
  co_return co_await race_cancel_result_first(token, watched_receive(rx, probe));
}

TEST_F(RaceTest, ResultFirstVariantKeepsAFinishedResult) {
  auto r = start(ctx, race_result_first(token, &channel.second, &probe));
  run_until_idle(ctx);
  ASSERT_TRUE(channel.first.send(5));
  token.cancel();
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::optional<int>(5));

  auto [tx, rx] = make_oneshot<int>();
  auto cancelled = start(ctx, race_result_first(token, &rx, &probe));  // token already cancelled
  run_until_idle(ctx);
  EXPECT_FALSE(cancelled.value());
}

asio::awaitable<int> fail_after(const Notify* go) {
  co_await go->notified();
  throw std::runtime_error("broken pipe");
}

asio::awaitable<std::optional<int>> race_failing(CancellationToken token, const Notify* go) {
  co_return co_await race_cancel(token, fail_after(go));
}

TEST_F(RaceTest, OperationErrorPropagatesUnlessTheTokenWon) {
  for (bool cancel_too : {false, true}) {
    CancellationToken t;
    Notify go;
    auto r = start(ctx, race_failing(t, &go));
    run_until_idle(ctx);
    go.notify_waiters();
    if (cancel_too) t.cancel();
    run_until_idle(ctx);
    ASSERT_TRUE(r.done());
    // Without the cancel the operation's exception escapes and the task fails; with the token also
    // ready, the failure loses to it and the race returns nothing successfully.
    EXPECT_EQ(r.succeeded(), cancel_too);
  }
}

TEST_F(RaceTest, CancellingTheRaceItselfCancelsBothSides) {
  auto r = start(ctx, race(token, &channel.second, &probe));
  run_until_idle(ctx);
  // Cancels the task that runs the race, not the token; both the guard and the receive must end.
  r.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(r.aborted());
  EXPECT_TRUE(probe.aborted);
  token.cancel();  // nothing of the race is left waiting on it
  run_until_idle(ctx);
}

asio::awaitable<void> wait_void(const Notify* go) { co_await go->notified(); }
asio::awaitable<bool> race_void(CancellationToken token, const Notify* go) {
  co_return co_await race_cancel(token, wait_void(go));
}

TEST_F(RaceTest, VoidOperationReportsWhetherItFinished) {
  Notify go;
  auto finished = start(ctx, race_void(token, &go));
  run_until_idle(ctx);
  go.notify_waiters();
  run_until_idle(ctx);
  EXPECT_TRUE(finished.value());

  // The same token, still not cancelled, is reused for a second race that the token then wins.
  auto cancelled = start(ctx, race_void(token, &go));
  run_until_idle(ctx);
  token.cancel();
  run_until_idle(ctx);
  EXPECT_FALSE(cancelled.value());
}

asio::awaitable<std::optional<int>> timed(std::chrono::milliseconds limit, OneshotReceiver<int>* rx, Probe* probe) {
  co_return co_await with_timeout(limit, watched_receive(rx, probe));
}

TEST_F(RaceTest, TimeoutEndsAWaitThatNeverCompletes) {
  auto r = start(ctx, timed(1ms, &channel.second, &probe));
  // Nothing sends, so run returns only after the 1 ms timer fires and the cancelled receive has
  // ended.
  ctx.run();
  ASSERT_TRUE(r.succeeded());
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(probe.aborted);
}

asio::awaitable<std::optional<int>> by_deadline(Clock::time_point deadline, OneshotReceiver<int>* rx, Probe* probe) {
  co_return co_await with_deadline(deadline, watched_receive(rx, probe));
}

TEST_F(RaceTest, PassedDeadlineEndsAWait) {
  // A deadline one second in the past makes the sleep ready at once, so the receive loses.
  auto r = start(ctx, by_deadline(Clock::now() - 1s, &channel.second, &probe));
  ctx.run();
  ASSERT_TRUE(r.succeeded());
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(probe.aborted);
}

asio::awaitable<std::optional<int>> timed_for(Clock::duration limit, OneshotReceiver<int>* rx, Probe* probe) {
  co_return co_await with_timeout(limit, watched_receive(rx, probe));
}

// `now + duration` once wrapped to an instant already passed, so the longest waits ended at once.
TEST_F(RaceTest, WaitsPastTheClocksRangeNeverExpire) {
  auto slept = start(ctx, sleep_for(Clock::duration::max()));
  auto r = start(ctx, timed_for(Clock::duration::max(), &channel.second, &probe));
  run_until_idle(ctx);
  // Neither the bare sleep nor the race's guard has fired, so only the send can end the race.
  EXPECT_FALSE(slept.done());
  EXPECT_FALSE(r.done());
  ASSERT_TRUE(channel.first.send(4));
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::optional<int>(4));
  // The bare sleep would otherwise stay pending on the context; cancelling it ends it as aborted.
  slept.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(slept.aborted());
}

TEST_F(RaceTest, TimeoutKeepsTheValueOfAnOperationThatFinishes) {
  // The value is sent before the race starts, so the receive wins on the first run.
  ASSERT_TRUE(channel.first.send(3));
  auto r = start(ctx, timed(10s, &channel.second, &probe));
  ctx.run();  // returns as soon as the timer is cancelled, not after 10 s
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::optional<int>(3));
}

}  // namespace
}  // namespace kestrane::async
