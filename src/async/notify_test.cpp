#include "async/notify.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

asio::awaitable<void> wait_ticket(Notified ticket) { co_await ticket.wait(); }
asio::awaitable<void> wait_notify(const Notify* n) { co_await n->notified(); }

class NotifyTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  Notify notify;
};

TEST_F(NotifyTest, WakesOnlyWaitersRegisteredBeforeTheNotification) {
  auto early = start(ctx, wait_notify(&notify));
  run_until_idle(ctx);
  EXPECT_FALSE(early.done());

  notify.notify_waiters();
  auto late = start(ctx, wait_notify(&notify));  // registers after the notification
  run_until_idle(ctx);
  EXPECT_TRUE(early.succeeded());
  EXPECT_FALSE(late.done());

  notify.notify_waiters();
  run_until_idle(ctx);
  EXPECT_TRUE(late.succeeded());
}

TEST_F(NotifyTest, NotificationWithoutWaitersIsNotStored) {
  notify.notify_waiters();
  auto w = start(ctx, wait_notify(&notify));
  run_until_idle(ctx);
  EXPECT_FALSE(w.done());
  notify.notify_waiters();
  run_until_idle(ctx);
  EXPECT_TRUE(w.done());
}

TEST_F(NotifyTest, TicketRegisteredBeforeLookingSeesLaterNotification) {
  // Register, (look at state), notification arrives, then wait: must not be missed.
  Notified ticket = notify.register_waiter();
  EXPECT_FALSE(ticket.is_notified());
  notify.notify_waiters();
  EXPECT_TRUE(ticket.is_notified());
  auto w = start(ctx, wait_ticket(ticket));
  run_until_idle(ctx);
  EXPECT_TRUE(w.succeeded());
}

TEST_F(NotifyTest, CancelledWaitLeavesOthersAndCanBeAwaitedAgain) {
  Notified ticket = notify.register_waiter();
  auto cancelled = start(ctx, wait_ticket(ticket));
  auto other = start(ctx, wait_notify(&notify));
  run_until_idle(ctx);
  cancelled.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(cancelled.aborted());
  EXPECT_FALSE(other.done());

  auto again = start(ctx, wait_ticket(ticket));
  run_until_idle(ctx);
  EXPECT_FALSE(again.done());
  notify.notify_waiters();
  run_until_idle(ctx);
  EXPECT_TRUE(other.succeeded());
  EXPECT_TRUE(again.succeeded());
}

asio::awaitable<void> wait_owning(std::shared_ptr<Notify> n) { co_await n->notified(); }

// A wait parked on a primitive its own frame owns is a cycle only its execution context can break:
// shutting the context down destroys the wait unresumed, as Asio does with its pending operations.
// A wait parked by another context on the same primitive is left alone.
TEST(ParkedWaits, ContextShutdownDestroysTheWaitsOfThatContextOnly) {
  std::weak_ptr<Notify> owned;
  auto shared = std::make_shared<Notify>();
  asio::io_context other;
  auto survivor = start(other, wait_owning(shared));
  run_until_idle(other);
  {
    asio::io_context ctx;
    auto n = std::make_shared<Notify>();
    owned = n;
    auto w = start(ctx, wait_owning(std::move(n)));
    auto on_shared = start(ctx, wait_owning(shared));
    run_until_idle(ctx);
    EXPECT_FALSE(w.done());
  }
  EXPECT_TRUE(owned.expired());
  shared->notify_waiters();
  run_until_idle(other);
  EXPECT_TRUE(survivor.succeeded());
}

}  // namespace
}  // namespace kestrane::async
