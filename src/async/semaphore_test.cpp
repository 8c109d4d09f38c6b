/*
 * Tests the fair semaphore, the mutex and the reader-writer lock. Each test drives coroutines on
 * one io_context with start and run_until_idle, then checks which have finished, been aborted or
 * succeeded. They cover head-of-line blocking, cancellation before and after a grant, closing,
 * moving and forgetting permits, mutex hand-off order, and a waiting writer holding back later
 * readers.
 */
#include "async/semaphore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "async/rwlock.hpp"
#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

using Acquired = base::Result<SemaphorePermit, AcquireError>;

// Wraps acquire in a coroutine so that start can drive it and keep the Result as the coroutine's
// value.
asio::awaitable<Acquired> acquire(const Semaphore* s, std::uint64_t n) { co_return co_await s->acquire(n); }

class SemaphoreTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
};

TEST_F(SemaphoreTest, LargeRequestAtTheHeadHoldsBackLaterSmallOnes) {
  Semaphore sem(1);
  auto big = start(ctx, acquire(&sem, 2));
  auto small = start(ctx, acquire(&sem, 1));
  run_until_idle(ctx);
  EXPECT_FALSE(big.done());
  EXPECT_FALSE(small.done());  // one permit is free, but the head comes first
  EXPECT_EQ(sem.available_permits(), 1u);
  // try_acquire is refused too: one permit is free, but waiters are queued.
  EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::no_permits);

  // This brings the count to 2, exactly the head's request, so big is served and small still waits
  // with 0 free.
  sem.add_permits(1);
  run_until_idle(ctx);
  ASSERT_TRUE(big.succeeded());
  EXPECT_FALSE(small.done());
  // Releasing big's 2 permits lets small take 1, which leaves 1.
  big.value()->release();
  run_until_idle(ctx);
  ASSERT_TRUE(small.succeeded());
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreTest, CancellingTheHeadServesTheNextWaiter) {
  Semaphore sem(1);
  auto big = start(ctx, acquire(&sem, 3));
  auto small = start(ctx, acquire(&sem, 1));
  run_until_idle(ctx);
  // Cancelling the queued head runs on_cancel_locked, which serves small with the one free permit
  // and leaves 0.
  big.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(big.aborted());
  ASSERT_TRUE(small.succeeded());
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST_F(SemaphoreTest, CancellationAfterTheGrantKeepsThePermitAccounted) {
  Semaphore sem(0);
  auto w = start(ctx, acquire(&sem, 1));
  run_until_idle(ctx);
  sem.add_permits(1);  // granted; completion not yet run
  w.cancel();          // too late to withdraw
  run_until_idle(ctx);
  // The grant stands: the waiter completes with its permit, and the count stays at 0 until that
  // permit is released.
  ASSERT_TRUE(w.succeeded());
  EXPECT_EQ(sem.available_permits(), 0u);
  w.value()->release();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreTest, CloseFailsWaitersAndLaterAcquisitionsButHeldPermitsReturn) {
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  ASSERT_TRUE(held);
  auto waiting = start(ctx, acquire(&sem, 1));
  run_until_idle(ctx);
  // Close wakes the parked waiter, and its coroutine ends normally with the closed error as its
  // value rather than with an exception.
  sem.close();
  run_until_idle(ctx);
  ASSERT_TRUE(waiting.succeeded());
  EXPECT_EQ(waiting.value().error(), AcquireError::closed);
  auto later = start(ctx, acquire(&sem, 1));
  run_until_idle(ctx);
  EXPECT_EQ(later.value().error(), AcquireError::closed);
  EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::closed);
  EXPECT_TRUE(sem.is_closed());
  // The permit taken before close still comes back, so available returns to 1.
  held->release();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreTest, PermitCountingThroughMoveReleaseAndForget) {
  Semaphore sem(5);
  {
    auto a = sem.try_acquire(2);
    ASSERT_TRUE(a);
    // Moving the permit out keeps its 2 permits held, so available stays at 3.
    SemaphorePermit moved = std::move(a).value();
    EXPECT_EQ(sem.available_permits(), 3u);
    auto b = sem.try_acquire(3);
    ASSERT_TRUE(b);
    b->forget();  // these never come back
    // 5 - 2 - 3 leaves nothing free.
    EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::no_permits);
  }
  // Leaving the scope returns the moved permit's 2. The emptied Result returns nothing, and the
  // forgotten 3 never come back, so the semaphore shrinks from 5 to 2.
  EXPECT_EQ(sem.available_permits(), 2u);
  // A request for zero permits succeeds because 2 >= 0 and nobody waits.
  auto zero = sem.try_acquire(0);
  EXPECT_TRUE(zero);
}

// Holds the mutex until the next notify_waiters and logs the order in which holders got it.
asio::awaitable<void> lock_and_record(const Mutex* m, std::vector<std::string>* log, std::string name,
                                      const Notify* release) {
  MutexGuard guard = co_await m->lock();
  log->push_back(name);
  co_await release->notified();
}

TEST(MutexTest, HandsOffInArrivalOrderAndSkipsCancelledWaiters) {
  asio::io_context ctx;
  Mutex m;
  Notify release;
  std::vector<std::string> log;
  auto a = start(ctx, lock_and_record(&m, &log, "a", &release));
  // a holds the mutex before b, c and d queue, in that order.
  run_until_idle(ctx);
  auto b = start(ctx, lock_and_record(&m, &log, "b", &release));
  auto c = start(ctx, lock_and_record(&m, &log, "c", &release));
  auto d = start(ctx, lock_and_record(&m, &log, "d", &release));
  run_until_idle(ctx);
  EXPECT_FALSE(m.try_lock());
  // c is cancelled while queued, so it must never reach the log.
  c.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(c.aborted());
  // Each round ends the current holder, which hands the mutex to the next waiter still queued: a,
  // then b, then d.
  for (int i = 0; i < 3; ++i) {
    release.notify_waiters();
    run_until_idle(ctx);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(m.try_lock());
}

asio::awaitable<void> unlock_and_relock(const Mutex* m, std::vector<std::string>* log, const Notify* go) {
  MutexGuard guard = co_await m->lock();
  co_await go->notified();
  guard.unlock();
  MutexGuard again = co_await m->lock();  // the waiter gets it first
  log->push_back("relock");
}

asio::awaitable<void> lock_once(const Mutex* m, std::vector<std::string>* log) {
  MutexGuard guard = co_await m->lock();
  log->push_back("waiter");
}

TEST(MutexTest, UnlockingHandsTheLockOverBeforeARelock) {
  asio::io_context ctx;
  Mutex m;
  Notify go;
  std::vector<std::string> log;
  auto holder = start(ctx, unlock_and_relock(&m, &log, &go));
  run_until_idle(ctx);
  auto waiter = start(ctx, lock_once(&m, &log));
  run_until_idle(ctx);
  go.notify_waiters();
  run_until_idle(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"waiter", "relock"}));
}

// Wrappers that let start run lock acquisitions as coroutines.
asio::awaitable<RwLockGuard> read(const RwLock* l) { co_return co_await l->read(); }
asio::awaitable<RwLockGuard> write(const RwLock* l) { co_return co_await l->write(); }

TEST(RwLockTest, WaitingWriterHoldsBackLaterReaders) {
  asio::io_context ctx;
  RwLock lock;
  auto r1 = start(ctx, read(&lock));
  auto r2 = start(ctx, read(&lock));
  run_until_idle(ctx);
  ASSERT_TRUE(r1.succeeded());
  ASSERT_TRUE(r2.succeeded());  // readers share
  auto w = start(ctx, write(&lock));
  auto r3 = start(ctx, read(&lock));
  auto r4 = start(ctx, read(&lock));
  // w queues behind the two active readers, and r3 and r4 queue behind w.
  run_until_idle(ctx);
  EXPECT_FALSE(w.done());
  EXPECT_FALSE(r3.done());  // behind the writer
  // Only readers hold the lock, yet try_read fails because a writer is queued.
  EXPECT_FALSE(lock.try_read());

  r1.value().unlock();
  r2.value().unlock();
  run_until_idle(ctx);
  ASSERT_TRUE(w.succeeded());
  EXPECT_TRUE(w.value().exclusive());
  EXPECT_FALSE(r3.done());
  w.value().unlock();
  run_until_idle(ctx);
  EXPECT_TRUE(r3.succeeded());  // both queued readers go together
  EXPECT_TRUE(r4.succeeded());
  // r3 and r4 still hold the lock, so a writer cannot get in.
  EXPECT_FALSE(lock.try_write());
}

TEST(RwLockTest, CancelledWriterReleasesQueuedReaders) {
  asio::io_context ctx;
  RwLock lock;
  auto r1 = lock.try_read();
  ASSERT_TRUE(r1);
  auto w = start(ctx, write(&lock));
  auto r2 = start(ctx, read(&lock));
  run_until_idle(ctx);
  EXPECT_FALSE(r2.done());
  // Cancelling the queued writer serves r2, which then shares the lock with the held r1.
  w.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(w.aborted());
  EXPECT_TRUE(r2.succeeded());
}

}  // namespace
}  // namespace kestrane::async
