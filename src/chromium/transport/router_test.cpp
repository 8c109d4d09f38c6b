/*
 * Exercises route_message and offline_event through a fixture that builds an EventBus, subscribes
 * to its `all` channel, makes a publisher over `bus.all` and `bus.routes`, and registers a page
 * under session "S1" with a receiver on each of its six channels. Each test feeds text through
 * route(), then drains the page receivers and the `all` receiver to see where events landed, or
 * fills reply slots registered with expect_reply and checks what reached them. The publisher and
 * page sit in optionals so that tests can destroy them and observe how channels and routes react.
 */
#include "chromium/transport/router.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "chromium/transport/test_support.hpp"

namespace kestrane::chromium {
namespace {

namespace json = base::json;

// `events` is declared before the receivers, so it is initialised first; the receivers subscribe
// through `events.channels()`, which would not yet exist if the order were swapped.
struct Page {
  PageEvents events;
  CdpEventReceiver navigation, offline, targets, interception, activity, resources;
  explicit Page(PageEvents e)
      : events(std::move(e)),
        navigation(events.channels().navigation.subscribe()),
        offline(events.channels().offline.subscribe()),
        targets(events.channels().targets.subscribe()),
        interception(events.channels().interception.subscribe()),
        activity(events.channels().activity.subscribe()),
        resources(events.channels().resources.subscribe()) {}

  // Channel names that hold an event now, in channel order, each drained.
  std::string reached() {
    // The result lists the names joined by commas, for example "navigation,activity" when only
    // those two received something.
    std::string out;
    // Reads until try_recv yields something other than a CdpEvent, appending the name once per
    // event, so a channel holding two events shows up twice and every channel is empty afterwards.
    auto look = [&](const char* name, CdpEventReceiver& rx) {
      while (std::holds_alternative<CdpEvent>(rx.try_recv())) out += std::string(out.empty() ? "" : ",") + name;
    };
    look("navigation", navigation);
    look("offline", offline);
    look("targets", targets);
    look("interception", interception);
    look("activity", activity);
    look("resources", resources);
    return out;
  }
};

class RouterTest : public ::testing::Test {
 protected:
  // `all` subscribes in the initialiser list, before the publisher and page exist, so it sees
  // every published event; the optionals are filled in the body because they need `bus.all` and
  // `bus.routes`.
  RouterTest() : bus(EventBus::create(16)), all(bus.all.subscribe()) {
    publisher.emplace(bus.all, bus.routes);
    page.emplace(bus.page_events("S1"));
  }

  // Text is the default kind, so most cases only pass the JSON.
  model::Result<void> route(std::string text, MessageKind kind = MessageKind::text) {
    return route_message(InboundMessage{kind, std::move(text)}, pending, *publisher);
  }
  // The receiving end of the reply slot of a command written under `id`.
  async::OneshotReceiver<model::Result<base::json::Value>> expect_reply(std::uint64_t id, std::string method) {
    // Makes a fresh oneshot pair and keeps the sending end in `pending` under `id`, where the
    // router looks it up.
    auto [tx, rx] = async::make_oneshot<model::Result<base::json::Value>>();
    // insert_or_assign replaces any older entry under the same id, which lets a loop reuse id 3
    // for every case.
    pending.insert_or_assign(id, PendingCommand{std::move(method), std::move(tx)});
    return std::move(rx);
  }
  // Drains `all` completely, so each call counts only the events published since the previous
  // call.
  int all_count() {
    int n = 0;
    while (std::holds_alternative<CdpEvent>(all.try_recv())) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so `page` and `publisher` go before the `all` receiver
  // and the bus they refer to.
  EventBus bus;
  CdpEventReceiver all;
  std::optional<EventPublisher> publisher;
  std::optional<Page> page;
  PendingTable pending;
};

// Every case expects exactly one event on `all`, even a numeric, foreign or missing sessionId,
// while page channels get an event only for a session routed to "S1". An upper-case "HTTPS" URL
// still reaches `offline`, a data: URL or an unparseable one does not, dataReceived reaches
// `resources` only when it carries `data`, and a message with both an id and a method is treated
// as an event.
TEST_F(RouterTest, EventsReachTheChannelsOfTheirMethod) {
  struct Case {
    const char* message;
    const char* channels;
  };
  std::vector<Case> cases = {
      {R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{}})", "interception"},
      {R"({"method":"Network.requestWillBeSent","sessionId":"S1","params":{"type":"Document","request":{"url":"HTTPS://a.test/"}}})",
       "navigation,offline,activity,resources"},
      {R"({"method":"Network.requestWillBeSent","sessionId":"S1","params":{"type":"Script","request":{"url":"data:,x"}}})",
       "activity,resources"},
      {R"({"method":"Network.requestWillBeSent","sessionId":"S1","params":{"request":{"url":"not a url"}}})",
       "activity,resources"},
      {R"({"method":"Network.loadingFailed","sessionId":"S1","params":{"type":"Document"}})",
       "navigation,activity,resources"},
      {R"({"method":"Network.loadingFinished","sessionId":"S1","params":{}})", "activity,resources"},
      {R"({"method":"Network.responseReceived","sessionId":"S1","params":{}})", "resources"},
      {R"({"method":"Network.dataReceived","sessionId":"S1","params":{"data":"QQ=="}})", "navigation,resources"},
      {R"({"method":"Network.dataReceived","sessionId":"S1","params":{"dataLength":1}})", "navigation"},
      {R"({"method":"Page.loadEventFired","sessionId":"S1","params":{}})", "navigation"},
      {R"({"method":"Page.domContentEventFired","sessionId":"S1"})", "navigation"},
      {R"({"method":"Inspector.targetCrashed","sessionId":"S1"})", "navigation"},
      {R"({"method":"Log.entryAdded","sessionId":"S1"})", "offline"},
      {R"({"method":"Runtime.exceptionThrown","sessionId":"S1"})", "offline"},
      {R"({"method":"Target.attachedToTarget","sessionId":"S1"})", "targets,activity"},
      {R"({"method":"Target.detachedFromTarget","sessionId":"S1"})", "targets,activity"},
      {R"({"method":"Page.frameNavigated","sessionId":"S1"})", "interception,activity"},
      {R"({"method":"Page.frameAttached","sessionId":"S1"})", "interception"},
      {R"({"method":"Page.frameDetached","sessionId":"S1"})", ""},
      {R"({"method":"Page.loadEventFired","sessionId":7})", ""},
      {R"({"method":"Page.loadEventFired","sessionId":"other"})", ""},
      {R"({"method":"Page.loadEventFired"})", ""},
      {R"({"id":-1,"method":"Page.loadEventFired","sessionId":"S1"})", "navigation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(route(c.message));
    // Draining here leaves every channel empty for the next case.
    EXPECT_EQ(page->reached(), c.channels);
    EXPECT_EQ(all_count(), 1);
  }
}

// Arrays, numbers, an empty object, a reply with no pending id, a non-string method and a bare
// params object all return success yet publish nothing; ping and pong frames succeed as well.
TEST_F(RouterTest, IgnoredMessagesChangeNothing) {
  for (const char* text : {"[]", "{}", "42", R"({"id":99,"result":{}})", R"({"method":5})", R"({"params":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(route(text));
    EXPECT_EQ(page->reached(), "");
    EXPECT_EQ(all_count(), 0);
  }
  EXPECT_TRUE(route("", MessageKind::ping));
  EXPECT_TRUE(route("", MessageKind::pong));
}

// Each case registers id 3 for "Page.navigate" and checks that routing removes the entry and fills
// the slot. A missing result completes with JSON null. Any `error` key, even null beside a result,
// makes the command fail; the details always hold cdpMethod and cdpRequestId, cdpCode appears only
// for an integer that fits (1.5 and 9223372036854775808 are left out), and the message and data
// text are replaced by redaction flags.
TEST_F(RouterTest, RepliesFillTheirSlot) {
  struct Case {
    const char* reply;
    bool ok;
    const char* result_or_details;
  };
  std::vector<Case> cases = {
      {R"({"id":3,"result":{"a":1}})", true, R"({"a":1})"},
      {R"({"id":3})", true, "null"},
      {R"({"id":3,"error":{"code":-32601,"message":"x"}})", false,
       R"({"cdpCode":-32601,"cdpMessageRedacted":true,"cdpMethod":"Page.navigate","cdpRequestId":3})"},
      {R"({"id":3,"error":"x"})", false, R"({"cdpMethod":"Page.navigate","cdpRequestId":3})"},
      {R"({"id":3,"result":{},"error":null})", false, R"({"cdpMethod":"Page.navigate","cdpRequestId":3})"},
      {R"({"id":3,"error":{"code":1.5,"data":"secret"}})", false,
       R"({"cdpDataRedacted":true,"cdpMethod":"Page.navigate","cdpRequestId":3})"},
      {R"({"id":3,"error":{"code":9223372036854775808}})", false, R"({"cdpMethod":"Page.navigate","cdpRequestId":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new slot is needed each round because the previous entry was consumed by the routed reply.
    auto slot = expect_reply(3, "Page.navigate");
    ASSERT_TRUE(route(c.reply));
    EXPECT_TRUE(pending.empty());
    auto received = slot.try_receive();
    ASSERT_TRUE(received);
    const model::Result<base::json::Value>& outcome = received.value();
    ASSERT_EQ(bool(outcome), c.ok);
    if (c.ok) {
      EXPECT_EQ(json::to_compact_string(outcome.value()), c.result_or_details);
    } else {
      EXPECT_EQ(outcome.error().code, "kestrane.browser.cdp_command");
      EXPECT_EQ(outcome.error().message, "browser rejected the CDP command");
      json::Object details;
      // Copies the details into a JSON object so they can be compared as one compact string.
      for (const auto& [k, v] : outcome.error().details) details.push_back(k, v);
      EXPECT_EQ(json::to_compact_string(details), c.result_or_details);
    }
  }
}

// Trailing bytes after the JSON, an unfinished object and invalid UTF-8 in a binary frame give
// cdp_decode, and a close frame gives cdp_closed. 127 nested arrays as the whole message are
// accepted and ignored, while the same nesting under an event's params is a decode error.
TEST_F(RouterTest, FailuresEndTheConnection) {
  struct Case {
    std::string text;
    MessageKind kind;
    const char* code;
  };
  std::vector<Case> cases = {
      {"{\"method\":\"Page.x\"} x", MessageKind::text, "kestrane.browser.cdp_decode"},
      {"{", MessageKind::text, "kestrane.browser.cdp_decode"},
      {"\xff\xfe", MessageKind::binary, "kestrane.browser.cdp_decode"},
      {"", MessageKind::close, "kestrane.browser.cdp_closed"},
      {std::string(127, '[') + std::string(127, ']'), MessageKind::text, nullptr},
      {"{\"method\":\"A\",\"params\":" + std::string(127, '[') + std::string(127, ']') + "}", MessageKind::text,
       "kestrane.browser.cdp_decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = route(c.text, c.kind);
    // A null code marks a case that must succeed.
    if (!c.code) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  // A binary frame holding valid JSON is routed just like a text frame.
  auto binary = route(R"({"method":"Page.loadEventFired","sessionId":"S1"})", MessageKind::binary);
  EXPECT_TRUE(binary);
  EXPECT_EQ(page->reached(), "navigation");
}

// Builds an event whose params carry `url_key` -> {url} and a "pad" string sized so the whole text
// is exactly `total` bytes; `total` must be at least the head and tail lengths together, or the
// unsigned subtraction wraps around.
std::string padded_event(const std::string& method, const std::string& url_key, const std::string& url,
                         std::size_t total) {
  std::string head = R"({"method":")" + method + R"(","sessionId":"S1","params":{")" + url_key + R"(":{"url":")" + url +
                     R"("},"pad":")";
  std::string tail = "\"}}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// With the limit of 1048576 bytes, a message of exactly that size is processed and one byte more
// fails with cdp_event_limit. Oversized requestWillBeSent events whose request URL starts with
// lower-case "data:", and responseReceived events whose response URL does, are dropped without
// error, while "DATA:" or a request URL on a response still fails. An oversized message with
// neither id nor method is ignored, and a string id or a repeated method key is a decode error
// even when oversized.
TEST_F(RouterTest, OversizedMessages) {
  const std::size_t limit = kEventByteLimit;
  struct Case {
    const char* name;
    std::string text;
    const char* code;  // null: no error
    int delivered;     // events seen on `all`
  };
  std::vector<Case> cases = {
      {"exactly the limit is processed", padded_event("Page.loadEventFired", "request", "http://a/", limit), nullptr,
       1},
      {"one over takes the oversized path", padded_event("Page.loadEventFired", "request", "http://a/", limit + 1),
       "kestrane.browser.cdp_event_limit", 0},
      {"inline data request dropped",
       padded_event("Network.requestWillBeSent", "request", "data:image/png,", limit + 1), nullptr, 0},
      {"upper-case DATA is not inline", padded_event("Network.requestWillBeSent", "request", "DATA:x", limit + 1),
       "kestrane.browser.cdp_event_limit", 0},
      {"inline data response dropped", padded_event("Network.responseReceived", "response", "data:x", limit + 1),
       nullptr, 0},
      {"request url does not count for a response",
       padded_event("Network.responseReceived", "request", "data:x", limit + 1), "kestrane.browser.cdp_event_limit", 0},
      {"neither id nor method is ignored", "{\"pad\":\"" + std::string(limit, 'x') + "\"}", nullptr, 0},
      {"bad id type", "{\"id\":\"7\",\"pad\":\"" + std::string(limit, 'x') + "\"}", "kestrane.browser.cdp_decode", 0},
      {"repeated method", "{\"method\":\"a\",\"method\":\"b\",\"pad\":\"" + std::string(limit, 'x') + "\"}",
       "kestrane.browser.cdp_decode", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = route(c.text);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
    // No oversized case publishes anything, and only the exact-limit case delivers its single
    // event.
    EXPECT_EQ(all_count(), c.delivered);
    // Drains the page channels so the exact-limit event does not carry over into later checks.
    page->reached();
  }
  // The size error carries the attempted size, the limit and the event's method in its details.
  auto r = route(padded_event("Page.loadEventFired", "request", "http://a/", limit + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "browser event exceeds the CDP event byte limit");
  EXPECT_EQ(*r.error().detail("attempted"), json::Value(limit + 1));
  EXPECT_EQ(*r.error().detail("limit"), json::Value(limit));
  EXPECT_EQ(*r.error().detail("cdpEventMethod"), json::Value("Page.loadEventFired"));

  // An oversized reply reaches its command.
  auto slot = expect_reply(5, "Runtime.evaluate");
  // A reply of five times the event limit is still delivered, so the byte limit applies to events
  // and not to replies.
  std::string reply = R"({"id":5,"result":{"v":")" + std::string(5 * limit, 'y') + "\"}}";
  ASSERT_TRUE(route(reply));
  auto received = slot.try_receive();
  ASSERT_TRUE(received && received.value());
}

TEST_F(RouterTest, OfflineRuleParsesOnlyWhenSomebodyReads) {
  struct Case {
    const char* url;
    bool offline;
  };
  for (const Case& c : std::vector<Case>{
           {"http://a/", true}, {"WSS://a/", true}, {"blob:http://a/x", false}, {"file:///x", false}, {"::", false}}) {
    SCOPED_TRACE(c.url);
    json::Value params = json::Object{{"request", json::Object{{"url", c.url}}}};
    EXPECT_EQ(offline_event(test::make_event("Network.requestWillBeSent", params)), c.offline);
  }
  EXPECT_TRUE(offline_event(test::make_event("Log.entryAdded")));
  EXPECT_FALSE(offline_event(test::make_event("Page.loadEventFired")));
  // A WebSocket's creation is the attempt (it raises no requestWillBeSent).
  json::Value socket = json::Object{{"requestId", "1"}, {"url", "ws://127.0.0.1:9/feed"}};
  // For webSocketCreated the URL is read from the top level of params, so the nested `request.url`
  // below is not seen.
  EXPECT_TRUE(offline_event(test::make_event("Network.webSocketCreated", socket)));
  json::Value nested = json::Object{{"request", json::Object{{"url", "ws://127.0.0.1:9/feed"}}}};
  EXPECT_FALSE(offline_event(test::make_event("Network.webSocketCreated", nested)));
}

// Registering "C1" on the second page moves the route there; unregistering it from the first page
// then changes nothing, and unregistering an unknown session is harmless. Destroying the first
// page removes both its own session and the child it registered.
TEST_F(RouterTest, RoutesFollowPagesAndChildSessions) {
  PageEvents second = bus.page_events("S2");
  CdpEventReceiver second_nav = second.channels().navigation.subscribe();
  page->events.register_session("C1");
  second.register_session("C1");          // moved to the second page
  page->events.unregister_session("C1");  // not this page's any more: no change
  page->events.unregister_session("never");
  ASSERT_TRUE(route(R"({"method":"Page.loadEventFired","sessionId":"C1"})"));
  EXPECT_EQ(page->reached(), "");
  EXPECT_TRUE(std::holds_alternative<CdpEvent>(second_nav.try_recv()));

  page->events.register_session("C2");
  page.reset();  // the page goes away with its routes
  {
    // The route tables are read under their mutex because the router looks them up from other
    // threads.
    std::lock_guard lock(bus.routes->mutex);
    EXPECT_EQ(bus.routes->sessions.size(), 2u);  // S2 and C1
    EXPECT_EQ(bus.routes->pages.size(), 1u);
  }
  EXPECT_EQ(bus.routes->lookup("C2"), nullptr);
  EXPECT_EQ(bus.routes->lookup("S1"), nullptr);
}

// Destroying the publisher closes every channel: events already queued can still be read, after
// which each receiver reports EventRecvError, and a page created later starts with closed
// channels.
TEST_F(RouterTest, PublisherGoingAwayClosesEveryChannel) {
  ASSERT_TRUE(route(R"({"method":"Page.loadEventFired","sessionId":"S1"})"));
  EXPECT_EQ(all_count(), 1);
  publisher.reset();
  // The event routed before the reset is still delivered ahead of the closed state.
  EXPECT_TRUE(std::holds_alternative<CdpEvent>(page->navigation.try_recv()));
  for (CdpEventReceiver* rx : {&page->navigation, &page->offline, &page->targets, &page->interception, &page->activity,
                               &page->resources, &all}) {
    auto item = rx->try_recv();
    ASSERT_TRUE(std::holds_alternative<EventRecvError>(item));
  }
  PageEvents late = bus.page_events("S9");
  CdpEventReceiver late_rx = late.channels().targets.subscribe();
  EXPECT_TRUE(std::holds_alternative<EventRecvError>(late_rx.try_recv()));
}

}  // namespace
}  // namespace kestrane::chromium
