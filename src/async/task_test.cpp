/*
 * Tests spawned tasks and TaskSet on one io_context, gated by Notify objects so that each step
 * happens only when the test fires it. They cover values and panics, abort before and after a task
 * starts, abort staying in force across awaits, abort after completion, detaching, cancelled
 * joins, TaskSet's finishing order, cancelled join_next, reaping without waiting, and shutdown.
 */
#include "async/task.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "async/notify.hpp"
#include "async/semaphore.hpp"
#include "async/task_set.hpp"
#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

// Waits for go before returning v, so the test decides when the task finishes.
asio::awaitable<int> value_after(const Notify* go, int v) {
  co_await go->notified();
  co_return v;
}

// The thrown message becomes the panic text that to_string reports.
asio::awaitable<int> throw_after(const Notify* go) {
  co_await go->notified();
  throw std::runtime_error("no such page");
}

asio::awaitable<JoinResult<int>> join(JoinHandle<int>* h) { co_return co_await h->join(); }

class TaskTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  asio::any_io_executor ex = ctx.get_executor();
  Notify go;
};

TEST_F(TaskTest, JoinGivesTheValueOrThePanic) {
  auto ok = spawn(ex, value_after(&go, 4));
  auto bad = spawn(ex, throw_after(&go));
  auto joined_ok = start(ctx, join(&ok));
  run_until_idle(ctx);
  // Still parked on go, so there is no outcome yet and try_join yields nothing.
  EXPECT_FALSE(ok.is_finished());
  EXPECT_FALSE(ok.try_join());
  go.notify_waiters();
  run_until_idle(ctx);
  ASSERT_TRUE(joined_ok.value());
  EXPECT_EQ(*joined_ok.value(), 4);
  // bad finished on the same notify. Its outcome is a panic, not a cancellation, because it was
  // never aborted.
  auto failed = bad.try_join();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().is_panic());
  EXPECT_EQ(failed->error().to_string(), "task panicked: no such page");
}

asio::awaitable<void> hold_permit(const Semaphore* sem) {
  auto permit = co_await sem->acquire(1);
  (void)permit;
}

TEST_F(TaskTest, AbortCancelsTheAwaitedOperationAndLeavesNoWaiterBehind) {
  // Runs twice: once aborting while parked on the semaphore, and once aborting before the task has
  // run at all.
  for (bool started : {true, false}) {
    Semaphore sem(0);
    auto task = spawn(ex, hold_permit(&sem));
    if (started) run_until_idle(ctx);  // parked on the semaphore, or not yet running
    task.abort();
    run_until_idle(ctx);
    ASSERT_TRUE(task.is_finished());
    auto out = task.try_join();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error().is_cancelled());
    EXPECT_EQ(out->error().to_string(), "task was cancelled");
    sem.add_permits(1);  // nobody took it
    // A waiter left queued by the aborted task would have taken the added permit and left 0.
    EXPECT_EQ(sem.available_permits(), 1u);
  }
}

// Catches the abort at the first await, then awaits again to show that the cancellation is still
// in force.
asio::awaitable<int> shrug_off_abort(const Notify* first, const Notify* second, bool* caught) {
  try {
    co_await first->notified();
  } catch (const boost::system::system_error&) {
    *caught = true;
  }
  co_await second->notified();  // still cancelled
  co_return 1;
}

TEST_F(TaskTest, AbortStaysInForceForLaterAwaits) {
  Notify second;
  bool caught = false;
  auto task = spawn(ex, shrug_off_abort(&go, &second, &caught));
  run_until_idle(ctx);
  task.abort();
  run_until_idle(ctx);
  // The second await throws uncaught, so the task ends cancelled instead of returning 1.
  EXPECT_TRUE(caught);
  auto out = task.try_join();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_TRUE(out->error().is_cancelled());
}

TEST_F(TaskTest, AbortAfterTheEndKeepsTheValue) {
  auto task = spawn(ex, value_after(&go, 8));
  run_until_idle(ctx);
  go.notify_waiters();
  run_until_idle(ctx);
  // The task has already exited, so abort does nothing and the value 8 is kept.
  task.abort();
  run_until_idle(ctx);
  auto out = task.try_join();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, 8);
}

TEST_F(TaskTest, DroppedHandleDetachesAndCancelledJoinLeavesTheTaskRunning) {
  bool ran = false;
  auto record = [](const Notify* gate, bool* flag) -> asio::awaitable<void> {
    co_await gate->notified();
    *flag = true;
  };
  { auto detached = spawn(ex, record(&go, &ran)); }
  auto kept = spawn(ex, value_after(&go, 2));
  auto join_attempt = start(ctx, join(&kept));
  run_until_idle(ctx);
  // Cancelling the join throws only in the joiner. kept goes on running, and its result stays in
  // the oneshot.
  join_attempt.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(join_attempt.aborted());
  go.notify_waiters();
  run_until_idle(ctx);
  EXPECT_TRUE(ran);
  // A second join after a cancelled one still receives the value.
  auto out = start(ctx, join(&kept));
  run_until_idle(ctx);
  ASSERT_TRUE(out.value());
  EXPECT_EQ(*out.value(), 2);
}

// Finishes when its oneshot is sent, or with -1 if the sender goes away.
asio::awaitable<int> wait_for_turn(OneshotReceiver<int> rx) {
  auto v = co_await rx.receive();
  co_return v ? *v : -1;
}

asio::awaitable<std::optional<JoinResult<int>>> join_next(TaskSet<int>* set) { co_return co_await set->join_next(); }

TEST_F(TaskTest, TaskSetJoinsInFinishingOrder) {
  TaskSet<int> set;
  std::vector<OneshotSender<int>> senders;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    senders.push_back(std::move(tx));
    set.spawn(ex, wait_for_turn(std::move(rx)));
  }
  run_until_idle(ctx);
  EXPECT_FALSE(set.try_join_next());
  std::vector<int> order;
  // Tasks are released in the order 2, 0, 1. Each join_next starts before its release, so it must
  // wait.
  for (int i : {2, 0, 1}) {
    auto next = start(ctx, join_next(&set));
    run_until_idle(ctx);
    EXPECT_FALSE(next.done());
    ASSERT_TRUE(senders[i].send(i * 10));
    run_until_idle(ctx);
    ASSERT_TRUE(next.done() && next.value() && *next.value());
    order.push_back(**next.value());
  }
  // Outcomes follow finishing order, not spawn order: 2*10, 0*10 and 1*10.
  EXPECT_EQ(order, (std::vector<int>{20, 0, 10}));
  EXPECT_TRUE(set.empty());
  auto none = start(ctx, join_next(&set));
  run_until_idle(ctx);
  // On an empty set, join_next returns an empty optional.
  EXPECT_FALSE(none.value());
}

TEST_F(TaskTest, CancelledJoinNextLosesNoOutcome) {
  TaskSet<int> set;
  set.spawn(ex, value_after(&go, 6));
  auto first = start(ctx, join_next(&set));
  run_until_idle(ctx);
  // Cancelling while waiting leaves the task in the set, and a finished id stays in the core's
  // queue until it is popped.
  first.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(first.aborted());
  go.notify_waiters();
  run_until_idle(ctx);
  // second receives the outcome that the cancelled call would have had.
  auto second = start(ctx, join_next(&set));
  run_until_idle(ctx);
  ASSERT_TRUE(second.value() && *second.value());
  EXPECT_EQ(**second.value(), 6);
}

TEST_F(TaskTest, TaskSetReapsWithoutWaiting) {
  TaskSet<int> set;
  set.spawn(ex, value_after(&go, 1));
  set.spawn(ex, value_after(&go, 2));
  run_until_idle(ctx);
  EXPECT_FALSE(set.try_join_next());
  go.notify_waiters();
  run_until_idle(ctx);
  int sum = 0;
  while (auto r = set.try_join_next()) sum += **r;
  // Both tasks finish on the same notify, and reaping takes 1 and 2 in either order.
  EXPECT_EQ(sum, 3);
  EXPECT_TRUE(set.empty());
}

asio::awaitable<void> shutdown(TaskSet<int>* set) { co_await set->shutdown(); }

TEST_F(TaskTest, TaskSetShutdownAbortsAndDrainsAndDestructionAborts) {
  Semaphore sem(0);
  auto take = [](const Semaphore* permits) -> asio::awaitable<int> {
    auto p = co_await permits->acquire(1);
    co_return p ? 1 : 0;
  };
  {
    TaskSet<int> set;
    for (int i = 0; i < 3; ++i) set.spawn(ex, take(&sem));
    run_until_idle(ctx);
    // shutdown aborts the three tasks parked on sem and waits until all of them are reaped.
    auto done = start(ctx, shutdown(&set));
    run_until_idle(ctx);
    EXPECT_TRUE(done.succeeded());
    EXPECT_TRUE(set.empty());
  }
  {
    TaskSet<int> dropped;
    dropped.spawn(ex, take(&sem));
    run_until_idle(ctx);
  }
  // Runs the abort that the dropped set's destructor posted for its task.
  run_until_idle(ctx);
  // Any aborted task still queued would take this permit.
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 1u);  // no aborted task is still queued
}

}  // namespace
}  // namespace kestrane::async
