/*
 * Exercises the event bus through its public API. The tests cover admission under count and byte
 * limits, lag reporting, delivery to receivers subscribed at different times, closing by explicit
 * call and by dropping the last sender, and abandoning a pending receive. The drain helper turns a
 * receiver's immediate results into short strings, so each expected sequence is a single vector
 * comparison.
 */
#include "chromium/transport/event_bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chromium/transport/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

namespace {

using test::make_event;

// Drains without waiting: "e:<method>", "lag:<n>", "closed", or stops at empty.
std::vector<std::string> drain(CdpEventReceiver& rx) {
  std::vector<std::string> out;
  while (true) {
    TryRecv item = rx.try_recv();
    if (auto* ev = std::get_if<CdpEvent>(&item)) {
      out.push_back("e:" + *ev->method);
    } else if (auto* e = std::get_if<EventRecvError>(&item)) {
      // Closed ends the drain; a lag report does not, because events follow it.
      if (e->kind == EventRecvError::Kind::closed) {
        out.push_back("closed");
        return out;
      }
      out.push_back("lag:" + std::to_string(e->count));
    } else {
      return out;
    }
  }
}

struct AdmissionCase {
  const char* name;
  std::uint64_t max_events;
  std::uint64_t max_bytes;
  std::vector<std::uint64_t> sizes;  // events "0", "1", ... in order
  std::vector<std::string> expected;
};

TEST(EventBus, AdmissionEvictsOldestAndReportsLossFirst) {
  const std::uint64_t MiB = 1 << 20;
  // Worked cases: with capacity 3, four sends evict event 0, giving lag:1 and then 1 to 3. With
  // 128 MiB, 50+50+40 = 140 MiB is over budget, so event 0 leaves and 90 MiB remain. A 129 MiB
  // event fits no budget, so it and the five before it are all lost, giving lag:6. Finally, 4+6 =
  // 10 fits exactly.
  std::vector<AdmissionCase> cases = {
      {"no capacity, one send", 0, 100, {1}, {"lag:1"}},
      {"no capacity, three sends", 0, 100, {1, 1, 1}, {"lag:3"}},
      {"count limit evicts oldest", 3, 100, {1, 1, 1, 1}, {"lag:1", "e:1", "e:2", "e:3"}},
      {"byte budget frees room", 100, 128 * MiB, {50 * MiB, 50 * MiB, 40 * MiB}, {"lag:1", "e:1", "e:2"}},
      {"event above the budget empties the inbox", 100, 128 * MiB, {1, 1, 1, 1, 1, 129 * MiB}, {"lag:6"}},
      {"exact budget fits", 100, 10, {4, 6}, {"e:0", "e:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventSender channel = EventSender::create(c.max_events, c.max_bytes);
    CdpEventReceiver rx = channel.subscribe();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // send succeeds even when the inbox then drops the event, because the inbox still counts as
      // having taken it.
      ASSERT_TRUE(channel.send(make_event(std::to_string(i)), c.sizes[i]));
    }
    EXPECT_EQ(drain(rx), c.expected);
  }
}

TEST(EventBus, FullInboxOfDefaultCapacityKeepsNewest) {
  EventSender channel = EventSender::create(kEventInboxCapacity, kEventChannelBytes);
  CdpEventReceiver rx = channel.subscribe();
  // Sends capacity+1 events, one more than fits, so exactly the first is evicted.
  for (std::uint64_t i = 0; i <= kEventInboxCapacity; ++i) ASSERT_TRUE(channel.send(make_event(std::to_string(i)), 10));
  // pending_len counts the pending lag report as one entry on top of the full queue.
  EXPECT_EQ(rx.pending_len(), kEventInboxCapacity + 1);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), kEventInboxCapacity + 1);
  EXPECT_EQ(items.front(), "lag:1");
  EXPECT_EQ(items[1], "e:1");
  EXPECT_EQ(items.back(), "e:" + std::to_string(kEventInboxCapacity));
}

TEST(EventBus, LagCountRestartsAndPendingCountsTheReport) {
  EventSender channel = EventSender::create(2, 100);
  CdpEventReceiver rx = channel.subscribe();
  // Capacity 2 with three sends gives one eviction, so a pending count of 3 is two events plus the
  // report.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.send(make_event("x"), 1));
  EXPECT_EQ(rx.pending_len(), 3u);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"lag:1", "e:x", "e:x"}));
  // After the report is drained the lag count starts again from zero, so a fresh send arrives with
  // no report.
  ASSERT_TRUE(channel.send(make_event("y"), 1));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"e:y"}));
}

TEST(EventBus, ClosedAndReaderlessChannelsGiveEventsBack) {
  EventSender channel = EventSender::create(10, 100);
  { CdpEventReceiver gone = channel.subscribe(); }
  auto back = channel.send(make_event("a"), 1);
  ASSERT_FALSE(back);
  EXPECT_EQ(*back.error().method, "a");
  EXPECT_EQ(channel.live_receivers(), 0u);

  CdpEventReceiver rx = channel.subscribe();
  ASSERT_TRUE(channel.send(make_event("b"), 1));
  CdpEventReceiver late = channel.subscribe();  // sees nothing sent before it
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(channel.send(make_event("c"), 1));
  channel.close();
  // After close, send fails even though receivers still exist.
  EXPECT_FALSE(channel.send(make_event("d"), 1));
  // Events queued before close are still delivered, followed by closed; draining again reports
  // closed only.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"e:b", "e:c", "e:c", "closed"}));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"closed"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"e:c", "e:c", "closed"}));
  // Subscribing after close yields a receiver that is already closed.
  CdpEventReceiver after = channel.subscribe();
  EXPECT_EQ(drain(after), (std::vector<std::string>{"closed"}));
}

TEST(EventBus, LastSenderHandleClosesTheChannel) {
  CdpEventReceiver rx;
  {
    EventSender channel = EventSender::create(10, 100);
    // The copy shares the same Handle, so the channel closes only once both copies leave scope.
    EventSender clone = channel;
    rx = channel.subscribe();
    ASSERT_TRUE(clone.send(make_event("a"), 1));
  }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"e:a", "closed"}));
}

TEST(EventBus, AbandonedReceiveLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  EventSender channel = EventSender::create(10, 100);
  CdpEventReceiver rx = channel.subscribe();
  auto abandoned = [](CdpEventReceiver& r) -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    // The receive races a 1 ms timer; index 1 means the timer won and the receive was abandoned.
    auto out = co_await (r.recv() || timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(out.index());
  };
  EXPECT_EQ(run_awaitable(io, abandoned(rx)), 1);
  // An event sent after the abandoned receive still reaches the next recv, so the cancelled
  // receive took nothing from the inbox.
  ASSERT_TRUE(channel.send(make_event("kept"), 1));
  auto got = run_awaitable(io, rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value().method, "kept");
  EXPECT_EQ(EventRecvError({EventRecvError::Kind::lagged, 4}).text(), "channel lagged by 4");
  EXPECT_EQ(EventRecvError{}.text(), "channel closed");
}

}  // namespace
}  // namespace kestrane::chromium
