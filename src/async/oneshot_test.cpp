/*
 * Tests the single-value channel made by make_oneshot: a sender that delivers at most one value
 * and a receiver that awaits it, polls it or closes it. Each test drives coroutines on one
 * io_context through start and run_until_idle, so the order of send, receive, drop and cancel is
 * fixed by the order of the test's own steps.
 */
#include "async/oneshot.hpp"

#include <string>

#include <gtest/gtest.h>

#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

// Wraps the member receive in a free coroutine so start can run it; the receiver is passed by
// pointer and must outlive the coroutine.
asio::awaitable<base::Result<std::string, RecvError>> receive(OneshotReceiver<std::string>* rx) {
  co_return co_await rx->receive();
}

class OneshotTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  std::pair<OneshotSender<std::string>, OneshotReceiver<std::string>> pair = make_oneshot<std::string>();
  OneshotSender<std::string>& tx = pair.first;
  OneshotReceiver<std::string>& rx = pair.second;
};

TEST_F(OneshotTest, ValueReachesReceiverWhicheverSideComesFirst) {
  for (bool send_first : {true, false}) {
    // A fresh pair each round, because a pair is spent after its one delivery.
    auto [sender, receiver] = make_oneshot<std::string>();
    if (send_first) {
      ASSERT_TRUE(sender.send("v"));
    }
    auto r = start(ctx, receive(&receiver));
    run_until_idle(ctx);
    // With the value already sent, the receive finishes in the first run; otherwise it is still
    // parked.
    EXPECT_EQ(r.done(), send_first);
    if (!send_first) {
      ASSERT_TRUE(sender.send("v"));
    }
    run_until_idle(ctx);
    ASSERT_TRUE(r.succeeded());
    ASSERT_TRUE(r.value());
    EXPECT_EQ(*r.value(), "v");
  }
}

TEST_F(OneshotTest, DroppingTheSenderClosesAWaitingReceiver) {
  auto r = start(ctx, receive(&rx));
  run_until_idle(ctx);
  { auto gone = std::move(tx); }
  // Moving the sender into a block-scoped local destroyed it at the closing brace, and that drop
  // is what wakes the parked receive with closed.
  run_until_idle(ctx);
  ASSERT_TRUE(r.succeeded());
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error(), RecvError::closed);
}

TEST_F(OneshotTest, ValueSentBeforeSenderDropIsStillDelivered) {
  ASSERT_TRUE(tx.send("kept"));
  { auto gone = std::move(tx); }
  auto r = start(ctx, receive(&rx));
  run_until_idle(ctx);
  ASSERT_TRUE(r.value());
  EXPECT_EQ(*r.value(), "kept");
  // The slot is spent.
  auto again = start(ctx, receive(&rx));
  run_until_idle(ctx);
  ASSERT_TRUE(again.succeeded());
  EXPECT_FALSE(again.value());
}

TEST_F(OneshotTest, SendToClosedReceiverGivesTheValueBack) {
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("back");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "back");
}

TEST_F(OneshotTest, SecondSendFails) {
  ASSERT_TRUE(tx.send("one"));
  EXPECT_FALSE(tx.send("two"));
}

TEST_F(OneshotTest, CancelledReceiveLeavesTheSlotForTheNextOne) {
  auto first = start(ctx, receive(&rx));
  run_until_idle(ctx);
  // Cancelling the parked receive must not close the channel, so the send below still succeeds.
  first.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(first.aborted());
  ASSERT_TRUE(tx.send("later"));
  auto second = start(ctx, receive(&rx));
  run_until_idle(ctx);
  ASSERT_TRUE(second.value());
  EXPECT_EQ(*second.value(), "later");
}

TEST_F(OneshotTest, TryReceiveReportsEmptyValueAndClosed) {
  auto r = rx.try_receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TryRecvError::empty);
  ASSERT_TRUE(tx.send("x"));
  auto v = rx.try_receive();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "x");
  auto after = rx.try_receive();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), TryRecvError::closed);
}

}  // namespace
}  // namespace kestrane::async
