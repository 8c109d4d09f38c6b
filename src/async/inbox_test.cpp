/*
 * Tests the inbox: eviction by count and by byte budget with the loss reported before the
 * survivors, draining before closed once the last sender leaves, refusal once the receiver is
 * gone, and that a receive losing a timeout race consumes nothing.
 */
#include "async/inbox.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/race.hpp"
#include "async/test_support.hpp"

namespace kestrane::async {
namespace {

namespace asio = boost::asio;
using test::run_until_idle;
using test::start;

// "v", "lag:N", "closed", until empty.
std::vector<std::string> drain(InboxReceiver<std::string>& rx) {
  std::vector<std::string> out;
  // Lagged does not end the loop because values follow the report; closed is recorded before
  // returning, and empty returns with nothing added.
  for (;;) {
    auto next = rx.try_receive();
    if (next) {
      out.push_back(next.value());
    } else if (next.error().kind == InboxRecvError::Kind::lagged) {
      out.push_back("lag:" + std::to_string(next.error().skipped));
    } else {
      if (next.error().kind == InboxRecvError::Kind::closed) out.push_back("closed");
      return out;
    }
  }
}

TEST(Inbox, EvictsOldestToFitAndReportsTheLossFirst) {
  struct Case {
    const char* name;
    std::uint64_t max_items, max_bytes;
    std::vector<std::pair<std::string, std::uint64_t>> sent;  // value, size
    std::vector<std::string> expected;
  };
  // Byte case: with 80 bytes used, c needs 90 against room 20, then 60 after evicting a, so b goes
  // too and lost is 2. A 101-byte value first empties the queue, then is dropped itself, again
  // giving lag:2.
  const std::vector<Case> cases = {
      {"under both limits", 3, 100, {{"a", 10}, {"b", 10}}, {"a", "b"}},
      {"count limit", 2, 100, {{"a", 1}, {"b", 1}, {"c", 1}}, {"lag:1", "b", "c"}},
      {"byte limit evicts two", 10, 100, {{"a", 40}, {"b", 40}, {"c", 90}}, {"lag:2", "c"}},
      {"larger than the budget is dropped itself", 10, 100, {{"a", 40}, {"b", 101}}, {"lag:2"}},
      {"no room at all", 0, 100, {{"a", 1}}, {"lag:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_inbox<std::string>(c.max_items, c.max_bytes);
    for (const auto& [value, size] : c.sent) EXPECT_TRUE(tx.send(value, size));
    // pending counts a waiting lag report as one, so it matches the drained list; closed never
    // appears here because tx is alive.
    EXPECT_EQ(rx.pending(), c.expected.size());
    EXPECT_EQ(drain(rx), c.expected);
  }
}

TEST(Inbox, DrainsThenReportsClosedAndRefusesWhenTheReceiverIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_inbox<std::string>(4, 100);
  auto waiting = start(ctx, rx.receive());
  run_until_idle(ctx);
  EXPECT_FALSE(waiting.done());
  EXPECT_TRUE(tx.send("a", 1));
  run_until_idle(ctx);
  ASSERT_TRUE(waiting.succeeded());
  EXPECT_EQ(waiting.value().value(), "a");

  auto clone = std::make_unique<InboxSender<std::string>>(tx);
  EXPECT_TRUE(clone->send("b", 1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"b"}));  // a sender is left
  clone.reset();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"closed"}));

  auto [tx2, rx2] = make_inbox<std::string>(4, 100);
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.receiver_alive());
  EXPECT_FALSE(tx2.send("x", 1));
}

// A receive that loses a race takes nothing: the value is either returned or still queued.
TEST(Inbox, CancelledReceiveConsumesNothing) {
  for (auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(-1)}) {
    asio::io_context ctx;
    auto [tx, rx] = make_inbox<std::string>(4, 100);
    ASSERT_TRUE(tx.send("kept", 1));
    auto raced = start(ctx, with_timeout(timeout, rx.receive()));
    ctx.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(raced.succeeded());
    // Whatever the race outcome, the value must be either received or still pending, never both
    // and never lost.
    const int received = raced.value().has_value() ? 1 : 0;
    EXPECT_EQ(received + static_cast<int>(rx.pending()), 1);
  }
}

}  // namespace
}  // namespace kestrane::async
