#include "chromium/page/activity.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/reader.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {
namespace {

TEST(LongLivedResponse, ResourceTypeOrEventStreamContentType) {
  const struct {
    const char* params;
    bool long_lived;
  } cases[] = {
      {R"({"resourceType":"WebSocket","responseHeaders":[{"name":"Content-Type","value":"text/html"}]})", true},
      {R"({"resourceType":"EventSource"})", true},
      {R"({"resourceType":"websocket"})", false},
      {R"({"resourceType":"XHR","responseHeaders":[{"name":"CONTENT-type","value":"  Text/Event-Stream ; charset=utf-8"}]})",
       true},
      {R"({"resourceType":"XHR","responseHeaders":[{"name":"content-type","value":"text/event-stream-x"}]})", false},
      {R"({"resourceType":"XHR","responseHeaders":[{"name":"content-type","value":7},"x",{"name":"content-type","value":"text/event-stream"}]})",
       true},
      {R"({"resourceType":"Fetch"})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    auto params = base::json::parse(c.params);
    ASSERT_TRUE(params) << c.params;
    EXPECT_EQ(is_long_lived_response(params.value()), c.long_lived) << c.params;
  }
}

TEST(RequestCount, ThirtyTwoBitRange) {
  EXPECT_EQ(request_count(4294967295u).value(), 4294967295u);
  auto over = request_count(4294967296u);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code.str(), "kestrane.readiness.request_count");
  EXPECT_EQ(over.error().message,
            "in-flight request count exceeds the supported range: out of range integral type conversion attempted");
  EXPECT_TRUE(over.error().details.empty());
}

// A tracker fed through the page's activity channel, as the router would feed it.
struct SettledTest : ::testing::Test {
  boost::asio::io_context io;
  EventChannels channels = EventChannels::create(64);
  NetworkActivity activity = NetworkActivity::start(io.get_executor(), channels, "P");

  ~SettledTest() override { kestrane::testing::run_awaitable(io, activity.close()); }

  void event(const char* method, const char* params, const char* session) {
    (void)channels.activity.send(test::make_event(method, base::json::parse(params).value(), std::string(session)),
                                 100);
    // The tracker files it before any wait starts.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  // What `wait` gives within `time` of driving the tracker; empty while it still waits.
  std::optional<model::Result<std::uint32_t>> within(boost::asio::awaitable<model::Result<std::uint32_t>> wait,
                                                     std::chrono::milliseconds time) {
    std::optional<model::Result<std::uint32_t>> out;
    kestrane::testing::spawn_awaitable(io, std::move(wait), out);
    const auto deadline = std::chrono::steady_clock::now() + time;
    io.restart();
    while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    return out;
  }
};

TEST_F(SettledTest, WaitsForALateFetchThatOutlastsTheQuietWindow) {
  using namespace std::chrono_literals;
  // A worker's fetch, reported in the worker's own session.
  event(
      "Network.requestWillBeSent",
      R"({"requestId":"9.4","loaderId":"","type":"Fetch","documentURL":"http://a/worker.js","request":{"url":"http://a/doc.pdf"}})",
      "W");
  auto quiet = within(activity.wait_for_quiet(20ms), 300ms);
  ASSERT_TRUE(quiet && *quiet);
  EXPECT_EQ(quiet->value(), 1u) << "the quiet wait alone takes the page with the fetch in flight";

  std::optional<model::Result<std::uint32_t>> settled;
  kestrane::testing::spawn_awaitable(io, activity.wait_for_settled(20ms, std::chrono::hours(1)), settled);
  io.restart();
  io.run_for(300ms);
  EXPECT_FALSE(settled) << "still waiting for the young fetch";
  event("Network.loadingFinished", R"({"requestId":"9.4"})", "W");
  io.restart();
  while (!settled) io.run_one();
  ASSERT_TRUE(*settled) << settled->error();
  EXPECT_EQ(settled->value(), 0u);
}

TEST_F(SettledTest, AStalledRequestAndAWorkerScriptDoNotHoldThePage) {
  using namespace std::chrono_literals;
  // A shared worker's script: its end is reported in a session the page never sees, so it is awaited like
  // a fetch that never ends, for the stall bound.
  event(
      "Network.requestWillBeSent",
      R"({"requestId":"AB","loaderId":"","type":"Script","documentURL":"http://a/w.js","request":{"url":"http://a/w.js"}})",
      "P");
  event("Target.attachedToTarget",
        R"({"sessionId":"S","targetInfo":{"type":"shared_worker","url":"http://a/w.js"},"waitingForDebugger":true})",
        "P");
  auto script = within(activity.wait_for_settled(20ms, 200ms), 2s);
  ASSERT_TRUE(script && *script);
  EXPECT_EQ(script->value(), 1u);

  // A long poll that never ends holds the page back for the stall bound only.
  event("Network.requestWillBeSent",
        R"({"requestId":"3.1","loaderId":"L","type":"XHR","request":{"url":"http://a/poll"}})", "P");
  auto stalled = within(activity.wait_for_settled(20ms, 200ms), 5s);
  ASSERT_TRUE(stalled && *stalled);
  EXPECT_EQ(stalled->value(), 2u);
}

// A dedicated worker's script ends, in the worker's own session, only once the worker has run its top level
// (a viewer's worker parses megabytes first): settling waits for that beyond the stall bound of a fetch,
// whichever of the request and the worker's attachment comes first, and stops waiting when the worker goes.
TEST_F(SettledTest, ADedicatedWorkerIsAwaitedUntilItHasRunItsScript) {
  using namespace std::chrono_literals;
  const char* request =
      R"({"requestId":"AB","loaderId":"","type":"Script","documentURL":"http://a/w.js","request":{"url":"http://a/w.js"}})";
  const char* attached =
      R"({"sessionId":"W","targetInfo":{"type":"worker","url":"http://a/w.js"},"waitingForDebugger":true})";
  const struct {
    const char* name;
    bool attach_first;
    const char* end_method;
    const char* end_params;
  } cases[] = {
      {"request, then attachment; script ends", false, "Network.loadingFinished", R"({"requestId":"AB"})"},
      {"attachment, then request; script ends", true, "Network.loadingFinished", R"({"requestId":"AB"})"},
      {"request, then attachment; worker detaches", false, "Target.detachedFromTarget", R"({"sessionId":"W"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.attach_first) event("Target.attachedToTarget", attached, "P");
    event("Network.requestWillBeSent", request, "P");
    if (!c.attach_first) event("Target.attachedToTarget", attached, "P");
    std::optional<model::Result<std::uint32_t>> settled;
    kestrane::testing::spawn_awaitable(io, activity.wait_for_settled(20ms, 100ms), settled);
    io.restart();
    io.run_for(400ms);
    EXPECT_FALSE(settled) << "took the page while its worker was still starting";
    event(c.end_method, c.end_params, c.end_method == std::string("Target.detachedFromTarget") ? "P" : "W");
    io.restart();
    io.run_for(1s);
    ASSERT_TRUE(settled);
    ASSERT_TRUE(*settled) << settled->error();
    EXPECT_EQ(settled->value(), 0u);
  }
}

TEST_F(SettledTest, TrafficThatNeverStopsChangingHoldsThePageForTheStallBoundOnly) {
  using namespace std::chrono_literals;
  // A page polling every 10 ms: the set never stays unchanged for the 100 ms window.
  // The coroutine outlives this body, so it takes what it uses as parameters, never as captures.
  auto poll = [](boost::asio::io_context& context, const EventChannels& pipes) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(context);
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "p" + std::to_string(i);
      const std::string sent =
          R"({"requestId":")" + id + R"(","loaderId":"L","type":"Fetch","request":{"url":"http://a/poll"}})";
      (void)pipes.activity.send(
          test::make_event("Network.requestWillBeSent", base::json::parse(sent).value(), std::string("P")), 100);
      (void)pipes.activity.send(
          test::make_event("Network.loadingFinished", base::json::parse(R"({"requestId":")" + id + R"("})").value(),
                           std::string("P")),
          100);
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  boost::asio::co_spawn(io, poll(io, channels), boost::asio::detached);
  // The poll goes on for 10 s; the wait must end long before.
  auto settled = within(activity.wait_for_settled(100ms, 300ms), 5s);
  ASSERT_TRUE(settled && *settled) << "a poll that never stops held the page";
}

}  // namespace
}  // namespace kestrane::chromium::page
