#include "async/channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

asio::awaitable<base::Result<void, std::string>> send(const ChannelSender<std::string>* tx, std::string v) {
  co_return co_await tx->send(std::move(v));
}
asio::awaitable<base::Result<std::string, RecvError>> receive(ChannelReceiver<std::string>* rx) {
  co_return co_await rx->receive();
}

std::vector<std::string> drain(ChannelReceiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto v = rx.try_receive()) out.push_back(*v);
  return out;
}

class ChannelTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
};

TEST_F(ChannelTest, FullChannelMakesSendersWaitInArrivalOrder) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  EXPECT_EQ(tx.try_send("x").error().kind, TrySendError<std::string>::Kind::full);
  auto b = start(ctx, send(&tx, "b"));
  auto c = start(ctx, send(&tx, "c"));
  run_until_idle(ctx);
  EXPECT_FALSE(b.done());
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = start(ctx, receive(&rx));
    run_until_idle(ctx);
    ASSERT_TRUE(r.value());
    got.push_back(*r.value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(b.succeeded() && c.succeeded());
}

TEST_F(ChannelTest, ReceiverDrainsThenSeesClosedWhenEverySenderIsGone) {
  auto [tx, rx] = make_unbounded_channel<std::string>();
  auto second = std::make_unique<ChannelSender<std::string>>(tx);
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(tx.try_send(v));
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "3"}));
  auto waiting = start(ctx, receive(&rx));
  run_until_idle(ctx);
  EXPECT_FALSE(waiting.done());  // one sender is left
  second.reset();
  run_until_idle(ctx);
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.value().error(), RecvError::closed);
}

TEST_F(ChannelTest, ClosingTheReceiverRefusesSendsAndGivesValuesBack) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  auto blocked = start(ctx, send(&tx, "blocked"));
  run_until_idle(ctx);
  rx.close();
  run_until_idle(ctx);
  EXPECT_TRUE(tx.is_closed());
  ASSERT_TRUE(blocked.done());
  EXPECT_EQ(blocked.value().error(), "blocked");
  auto refused = tx.try_send("late");
  EXPECT_EQ(refused.error().kind, TrySendError<std::string>::Kind::closed);
  EXPECT_EQ(refused.error().value, "late");
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"queued"}));  // queued values stay
  EXPECT_EQ(rx.try_receive().error(), TryRecvError::closed);
}

TEST_F(ChannelTest, CancelledSendGivesUpItsPlaceAndCancelledReceiveTakesNothing) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  auto cancelled = start(ctx, send(&tx, "dropped"));
  auto kept = start(ctx, send(&tx, "kept"));
  run_until_idle(ctx);
  cancelled.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(cancelled.aborted());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"first"}));
  run_until_idle(ctx);
  EXPECT_TRUE(kept.succeeded());

  auto r = start(ctx, receive(&rx));
  run_until_idle(ctx);
  ASSERT_TRUE(r.value());  // "kept" was queued
  auto idle = start(ctx, receive(&rx));
  run_until_idle(ctx);
  idle.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(idle.aborted());
  ASSERT_TRUE(tx.try_send("after"));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"after"}));
  EXPECT_EQ(rx.queued(), 0u);
}

}  // namespace
}  // namespace kestrane::async
