/*
 * Tests how far a cancel reaches in the token tree, children born cancelled, descendants keeping
 * their ancestors reachable, and DropGuard. Waits run as coroutines on a local io_context through
 * test::start and test::run_until_idle.
 */
#include "async/cancellation.hpp"

#include <gtest/gtest.h>

#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

asio::awaitable<void> wait_cancelled(CancellationToken token) { co_await token.cancelled(); }

TEST(CancellationTokenTest, CancellationFlowsDownTheTreeOnly) {
  // The enumerators double as indexes into tokens below: root is 0, job 1, child 2.
  enum Level { root, job, child };
  struct Case {
    Level cancelled;
    bool root, job, child;
  };
  const Case cases[] = {
      {root, true, true, true},
      {job, false, true, true},
      {child, false, false, true},
  };
  for (const auto& c : cases) {
    CancellationToken tokens[3];
    tokens[job] = tokens[root].child();
    tokens[child] = tokens[job].child();
    // For the job case, cancelling tokens[1] must reach tokens[2] and leave tokens[0] alone, as
    // {job, false, true, true} expects.
    tokens[c.cancelled].cancel();
    EXPECT_EQ(tokens[root].is_cancelled(), c.root) << c.cancelled;
    EXPECT_EQ(tokens[job].is_cancelled(), c.job) << c.cancelled;
    EXPECT_EQ(tokens[child].is_cancelled(), c.child) << c.cancelled;
  }
}

TEST(CancellationTokenTest, ChildOfCancelledTokenIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationTokenTest, RootReachesGrandchildAfterIntermediateHandleIsDropped) {
  CancellationToken root;
  // The middle token is a temporary destroyed at the end of this statement, so only the grandchild
  // holds it.
  CancellationToken grandchild = root.child().child();
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationTokenTest, WaitEndsWhenAnAncestorIsCancelled) {
  asio::io_context ctx;
  CancellationToken root;
  CancellationToken job = root.child();
  auto leaf = start(ctx, wait_cancelled(job.child()));
  // Derived from root rather than job, so cancelling job must leave this wait parked until root is
  // cancelled.
  auto sibling = start(ctx, wait_cancelled(root.child()));
  run_until_idle(ctx);
  EXPECT_FALSE(leaf.done());
  job.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(leaf.succeeded());
  EXPECT_FALSE(sibling.done());
  root.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(sibling.succeeded());
}

TEST(CancellationTokenTest, WaitOnCancelledTokenEndsAtOnce) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  token.cancel();  // idempotent
  auto w = start(ctx, wait_cancelled(token));
  run_until_idle(ctx);
  EXPECT_TRUE(w.succeeded());
}

TEST(CancellationTokenTest, WaitHonoursOperationCancellation) {
  asio::io_context ctx;
  CancellationToken token;
  auto w = start(ctx, wait_cancelled(token));
  run_until_idle(ctx);
  // Cancels the wait operation, not the token: the wait aborts while the token stays uncancelled.
  w.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(w.aborted());
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();  // nothing left queued
  run_until_idle(ctx);
}

TEST(CancellationTokenTest, DropGuardCancelsUnlessDisarmed) {
  CancellationToken a, b;
  { auto guard = a.drop_guard(); }
  {
    auto guard = b.drop_guard();
    EXPECT_EQ(guard.disarm(), b);
  }
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

TEST(CancellationTokenTest, ManyDroppedChildrenStillLeaveLiveOnesReachable) {
  CancellationToken root;
  std::vector<CancellationToken> kept;
  // Of 1000 children only i = 0, 100, ..., 900 are kept, ten in all; the other 990 are destroyed
  // at once.
  for (int i = 0; i < 1000; ++i) {
    auto c = root.child();
    if (i % 100 == 0) kept.push_back(c);
  }
  root.cancel();
  for (auto& c : kept) EXPECT_TRUE(c.is_cancelled());
}

}  // namespace
}  // namespace kestrane::async
