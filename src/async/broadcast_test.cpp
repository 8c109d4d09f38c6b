/*
 * Tests the broadcast channel by driving receive coroutines on one io_context until it goes idle,
 * covering subscription order, lag, closing, sending with no receivers, cancellation and the error
 * texts.
 */
#include "async/broadcast.hpp"

#include <gtest/gtest.h>

#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;
using Kind = BroadcastRecvError::Kind;
using Received = base::Result<int, BroadcastRecvError>;

// Wraps the member call in a coroutine so start can run it on the context.
asio::awaitable<Received> receive(BroadcastReceiver<int>* rx) { co_return co_await rx->receive(); }

// Receives until the channel reports an error; values as themselves, errors as -1000 - skipped
// (lag) or -1 (closed).
std::vector<int> drain(asio::io_context& ctx, BroadcastReceiver<int>& rx, std::size_t max) {
  std::vector<int> out;
  while (out.size() < max) {
    auto r = start(ctx, receive(&rx));
    run_until_idle(ctx);
    // Not done after the context goes idle means the receive is still waiting on an empty channel,
    // so draining stops there.
    if (!r.done()) break;
    auto& v = r.value();
    if (v) {
      out.push_back(*v);
    } else if (v.error().kind == Kind::lagged) {
      out.push_back(-1000 - static_cast<int>(v.error().skipped));
    } else {
      out.push_back(-1);
      break;
    }
  }
  return out;
}

// early is counted when 1 is sent; late subscribes after that, so only 2 reaches it, and send
// reports both receivers.
TEST(BroadcastTest, EveryReceiverSeesValuesSentAfterItSubscribed) {
  asio::io_context ctx;
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  ASSERT_TRUE(tx.send(1));
  auto late = tx.subscribe();
  auto sent = tx.send(2);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(drain(ctx, early, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(ctx, late, 1), (std::vector<int>{2}));
  EXPECT_EQ(late.try_receive().error().kind, Kind::empty);
}

// Capacity 2 keeps only 4 and 5; the receiver starts at sequence 0 while the oldest kept value is
// sequence 3, so it first gets lagged by 3, shown as -1003.
TEST(BroadcastTest, SlowReceiverLearnsHowManyValuesItLostAndResumesAtTheOldestKept) {
  asio::io_context ctx;
  BroadcastSender<int> tx(2);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(drain(ctx, rx, 3), (std::vector<int>{-1003, 4, 5}));
}

// The clone is a second sender, so dropping tx alone does not close the channel.
TEST(BroadcastTest, ClosesAfterTheLastSenderLeavesAndKeptValuesAreDrained) {
  asio::io_context ctx;
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  auto clone = std::make_unique<BroadcastSender<int>>(*tx);
  ASSERT_TRUE(tx->send(7));
  tx.reset();
  EXPECT_EQ(drain(ctx, rx, 1), (std::vector<int>{7}));
  auto waiting = start(ctx, receive(&rx));
  run_until_idle(ctx);
  EXPECT_FALSE(waiting.done());  // a sender remains
  clone.reset();
  run_until_idle(ctx);
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.value().error().kind, Kind::closed);
}

// Leaving the block destroys the only receiver, so the count drops to zero and send returns the
// value as its error.
TEST(BroadcastTest, SendWithoutReceiversGivesTheValueBack) {
  BroadcastSender<int> tx(4);
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  auto sent = tx.send(3);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), 3);
}

// The cancelled wait did not advance the receiver's position, so the value sent afterwards is
// still received.
TEST(BroadcastTest, CancelledReceiveConsumesNothing) {
  asio::io_context ctx;
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  auto first = start(ctx, receive(&rx));
  run_until_idle(ctx);
  first.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(first.aborted());
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(drain(ctx, rx, 1), (std::vector<int>{9}));
}

TEST(BroadcastTest, ErrorTexts) {
  const std::pair<BroadcastRecvError, const char*> cases[] = {
      {{Kind::lagged, 12}, "channel lagged by 12"},
      {{Kind::closed, 0}, "channel closed"},
      {{Kind::empty, 0}, "channel empty"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace kestrane::async
