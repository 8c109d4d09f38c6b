/*
 * Tests the channel's rules: senders on a full bounded channel wait in arrival order, the receiver
 * sees the end once every sender is gone, and closing the receiver refuses sends and gives values
 * back. Cancelled sends and receives lose nothing, and receives raced against timeouts, deadlines
 * and tokens never drop a value. Most tests drive one io_context from a single thread. The stress
 * test runs four executor threads beside sender and canceller threads.
 */
#include "async/channel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "async/race.hpp"
#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

// The helpers take the sender or receiver by pointer, so the test's object must outlive the
// started task.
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
  // With capacity 1, "a" takes the only place, so "x" is refused as full, and b then c park for
  // room in that order.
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
  // Copying raises the sender count to two and destroying the moved-to tx lowers it to one. The
  // moved-from tx holds no state, so its destructor does nothing.
  auto second = std::make_unique<ChannelSender<std::string>>(tx);
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(tx.try_send(v));
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "3"}));
  auto waiting = start(ctx, receive(&rx));
  run_until_idle(ctx);
  EXPECT_FALSE(waiting.done());  // one sender is left
  // Dropping the last sender wakes the parked receive, which finds the queue empty and reports
  // closed.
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
  // Closing also closes the room semaphore, so the parked send of "blocked" fails and gets its
  // value back.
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
  // The cancelled send was first in line for room, so once drain frees the place, "kept" must get
  // it instead.
  cancelled.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(cancelled.aborted());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"first"}));
  run_until_idle(ctx);
  EXPECT_TRUE(kept.succeeded());

  auto r = start(ctx, receive(&rx));
  run_until_idle(ctx);
  ASSERT_TRUE(r.value());  // "kept" was queued
  // Parks on an empty channel. After its cancellation, "after" must still reach drain rather than
  // vanish with the aborted receive.
  auto idle = start(ctx, receive(&rx));
  run_until_idle(ctx);
  idle.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(idle.aborted());
  ASSERT_TRUE(tx.try_send("after"));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"after"}));
  EXPECT_EQ(rx.queued(), 0u);
}

using IntReceiver = ChannelReceiver<int>;
using Raced = std::optional<base::Result<int, RecvError>>;

asio::awaitable<Raced> receive_within(IntReceiver* rx, std::chrono::microseconds limit) {
  co_return co_await with_timeout(limit, rx->receive());
}
asio::awaitable<Raced> receive_by(IntReceiver* rx, Clock::time_point deadline) {
  co_return co_await with_deadline(deadline, rx->receive());
}
asio::awaitable<Raced> receive_unless(IntReceiver* rx, CancellationToken token) {
  co_return co_await race_cancel(token, rx->receive());
}

// A race that the receive loses leaves the value queued; one it wins hands the value over.
TEST_F(ChannelTest, RacedReceiveNeverLosesAValue) {
  using Race = std::function<asio::awaitable<Raced>(IntReceiver*)>;
  CancellationToken token;
  // The third lambda captures a copy of token, and copies share one node, so token.cancel() below
  // reaches that race.
  const std::vector<std::pair<const char*, Race>> races = {
      {"zero timeout", [](IntReceiver* rx) { return receive_within(rx, std::chrono::microseconds(0)); }},
      {"passed deadline", [](IntReceiver* rx) { return receive_by(rx, Clock::now() - std::chrono::seconds(1)); }},
      {"token cancelled while the value arrives", [token](IntReceiver* rx) { return receive_unless(rx, token); }},
  };
  for (const auto& [name, race] : races) {
    SCOPED_TRACE(name);
    // Runs each race twice: once with the value queued before the race starts, once with it sent
    // only after the race was started.
    for (bool queued_first : {true, false}) {
      auto [tx, rx] = make_unbounded_channel<int>();
      if (queued_first) {
        ASSERT_TRUE(tx.try_send(7));
      }
      auto r = start(ctx, race(&rx));
      if (!queued_first) {
        ASSERT_TRUE(tx.try_send(7));
      }
      token.cancel();
      ctx.restart();
      ctx.run();
      ASSERT_TRUE(r.succeeded());
      const Raced& got = r.value();
      // An empty result means the receive lost its race, so the value must still be queued.
      // Otherwise it was handed over and the queue is empty.
      if (got) {
        ASSERT_TRUE(*got);
        EXPECT_EQ(**got, 7);
        EXPECT_EQ(rx.queued(), 0u);
      } else {
        EXPECT_EQ(rx.queued(), 1u);
      }
    }
  }
}

// Senders on several threads; the receiver keeps losing races against short timeouts and a token
// cancelled from another thread. Every value arrives exactly once, in each sender's order.
TEST(ChannelStressTest, RacedReceivesUnderSeveralThreadsLoseNothing) {
  // Each value encodes its sender and index as s * 1000 + i, for example 2005 for sender 2's sixth
  // value.
  constexpr int kSenders = 3;
  constexpr int kPerSender = 1000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run(); });

  // Capacity 16 makes try_send often fail as full. The sender thread then sleeps and retries the
  // same value, which keeps that sender's order.
  auto [first_sender, rx] = make_channel<int>(16);
  std::optional<ChannelSender<int>> tx(std::move(first_sender));
  std::atomic<bool> stop_cancelling{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, sender = *tx] {
      for (int i = 0; i < kPerSender; ++i) {
        for (;;) {
          auto sent = sender.try_send(s * kPerSender + i);
          if (sent) break;
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
    });
  }
  tx.reset();  // the receiver sees the end once every sender thread is done
  std::mutex token_mutex;
  CancellationToken token;
  std::thread canceller([&] {
    while (!stop_cancelling) {
      {
        std::lock_guard lock(token_mutex);
        token.cancel();
        // Replaces the cancelled token with a fresh root, so races started afterwards are not
        // cancelled before they begin.
        token = CancellationToken();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  std::vector<int> got;
  auto receiver = [&]() -> asio::awaitable<void> {
    std::minstd_rand rng(42);
    for (;;) {
      Raced r;
      if (rng() % 2 == 0) {
        r = co_await with_timeout(std::chrono::microseconds(rng() % 40), rx.receive());
      } else {
        CancellationToken current;
        {
          std::lock_guard lock(token_mutex);
          current = token;
        }
        r = co_await race_cancel(current, rx.receive());
      }
      if (r && !*r) break;  // closed: every value was delivered or lost
      // An empty r lost its race and the value stays queued, so the loop simply receives again.
      if (r) got.push_back(**r);
    }
  };
  std::promise<void> finished;
  // The strand keeps the receiver's steps from running on two of the four io threads at once.
  asio::co_spawn(asio::make_strand(io), receiver(), [&](std::exception_ptr e) {
    if (e)
      finished.set_exception(e);
    else
      finished.set_value();
  });
  auto outcome = finished.get_future();
  bool in_time = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  for (auto& t : senders) t.join();
  stop_cancelling = true;
  canceller.join();
  work.reset();
  // get() rethrows an exception from the receiver. It is skipped when the result is not ready,
  // since it would block.
  if (in_time) outcome.get();
  io.stop();
  for (auto& t : runners) t.join();
  ASSERT_TRUE(in_time);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kPerSender));
  // next[s] is the index expected next from sender s. Together with the size check, this proves
  // each sender's values arrive once and in order.
  std::vector<int> next(kSenders, 0);
  for (int v : got) {
    int s = v / kPerSender;
    ASSERT_EQ(v % kPerSender, next[s]) << "sender " << s;
    ++next[s];
  }
}

}  // namespace
}  // namespace kestrane::async
