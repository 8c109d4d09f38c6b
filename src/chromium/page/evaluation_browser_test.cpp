// Script evaluation and collector calls in real Chromium: values, exceptions, promises, deadlines and
// the session a failure is attributed to.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/sleep.hpp"
#include "base/json/writer.hpp"
#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using test_fixture::PageFixture;

// The fixture runs each page evaluation to completion on the fixture's io context, so a test reads
// the result synchronously.
class EvaluationBrowserTest : public PageFixture {
 protected:
  model::Result<json::Value> evaluate(ChromiumPage& page, std::string expression) {
    return run_awaitable(io, page.evaluate(std::move(expression)));
  }
};

TEST_F(EvaluationBrowserTest, ReturnsValuesAwaitsPromisesAndReportsThrowsAtOnce) {
  ChromiumPage& page = open_page(false);
  // A case with a value set expects success with that compact JSON. Otherwise it expects an error
  // with the given code and message prefix.
  struct Case {
    const char* expression;
    const char* value;  // compact JSON; null when the evaluation fails
    const char* code;
    const char* message;  // the start of the message: the browser words syntax errors its own way
  };
  // The cases cover a nested object, null, a promise resolved after 50 ms, and undefined (no
  // serialisable value). They also cover a synchronous throw, a rejected promise, a syntax error,
  // a thrown string, and a 1000-character message whose second line must be cut.
  const Case cases[] = {
      {"({a: [1, 'x', true]})", R"({"a":[1,"x",true]})", nullptr, nullptr},
      {"null", "null", nullptr, nullptr},
      {"new Promise(r => setTimeout(() => r('later'), 50))", R"("later")", nullptr, nullptr},
      {"undefined", nullptr, "kestrane.collector.value", "page evaluation returned no serializable value"},
      {"(() => { throw new TypeError('bad thing'); })()", nullptr, "kestrane.collector.evaluate",
       "Uncaught TypeError: bad thing"},
      {"Promise.reject(new Error('nope'))", nullptr, "kestrane.collector.evaluate",
       "Uncaught (in promise) Error: nope"},
      {"this is not javascript", nullptr, "kestrane.collector.evaluate", "Uncaught SyntaxError: "},
      {"(() => { throw 'plain text'; })()", nullptr, "kestrane.collector.evaluate", "Uncaught"},
      {"(() => { throw new Error('x'.repeat(1000) + '\\nat the second line'); })()", nullptr,
       "kestrane.collector.evaluate", "Uncaught Error: xxx"},
  };
  for (const Case& c : cases) {
    auto outcome = evaluate(page, c.expression);
    if (c.value) {
      ASSERT_TRUE(outcome) << c.expression << ": " << outcome.error().to_string();
      EXPECT_EQ(json::to_compact_string(outcome.value()), c.value);
      continue;
    }
    ASSERT_FALSE(outcome) << c.expression;
    EXPECT_EQ(outcome.error().code.str(), c.code) << c.expression;
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << c.expression << ": " << outcome.error().message;
    // One line of the exception at most, bounded.
    EXPECT_EQ(outcome.error().message.find('\n'), std::string::npos) << c.expression;
    // 300 bytes allows for the exception text plus the description's first line, which
    // exception_message cuts at 256 bytes.
    EXPECT_LE(outcome.error().message.size(), 300u) << c.expression;
    // An exception error carries no details, because the target label is added only to command
    // failures.
    EXPECT_TRUE(outcome.error().details.empty()) << c.expression;
  }
  // A throw inside a long-running promise chain fails at once, not by the deadline.
  auto thrown = run_awaitable(
      io, page.evaluate_in_session_with_timeout(page.session_id(), "(async () => { await 0; throw new Error('x'); })()",
                                                std::chrono::seconds(30)));
  // The 30-second deadline is far away, so a prompt failure here comes from exceptionDetails and
  // not from the timeout.
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code.str(), "kestrane.collector.evaluate");
}

TEST_F(EvaluationBrowserTest, DeadlineFailuresNameTheSessionKind) {
  // A page from 127.0.0.1 with a frame from localhost: another site, so another renderer and session.
  server.serve("/child", "<!doctype html><p>child</p>");
  // The parent is served from the default host and the child from localhost, so the iframe runs as
  // another site with its own attached session.
  server.serve("/parent", "<!doctype html><iframe src=\"" + server.url("/child", "localhost") + "\"></iframe>");
  ChromiumPage& page = open_page(false);
  auto navigated = navigate(page, server.url("/parent"));
  ASSERT_TRUE(navigated) << navigated.error().to_string();
  std::vector<browser::AttachedFrame> frames;
  // Polls up to 500 times, 20 ms apart, for the iframe's session to appear, which gives it roughly
  // ten seconds to attach.
  for (int i = 0; i < 500 && frames.empty(); ++i) {
    frames = run_awaitable(io, page.targets().frames()).value();
    if (frames.empty()) run_awaitable(io, async::sleep_for(std::chrono::milliseconds(20)));
  }
  ASSERT_EQ(frames.size(), 1u);
  const std::string frame_session = frames[0].session_id;
  // Reading location.host through that session confirms that it really belongs to the localhost
  // child.
  EXPECT_EQ(
      run_awaitable(io, page.evaluate_in_session_with_timeout(frame_session, "location.host", std::chrono::seconds(30)))
          .value(),
      json::Value("localhost:" + std::to_string(server.port())));

  const struct {
    std::string session;
    const char* target;
  } sessions[] = {{page.session_id(), "main-frame"}, {frame_session, "attached-frame"}};
  // A promise that never settles forces the 300 ms deadline. Each timeout must carry the target
  // label matching the session it ran in.
  for (const auto& each : sessions) {
    auto timed_out = run_awaitable(io, page.evaluate_in_session_with_timeout(each.session, "new Promise(() => {})",
                                                                             std::chrono::milliseconds(300)));
    ASSERT_FALSE(timed_out) << each.target;
    EXPECT_EQ(timed_out.error().code.str(), "kestrane.browser.cdp_timeout");
    ASSERT_NE(timed_out.error().detail("target"), nullptr);
    EXPECT_EQ(*timed_out.error().detail("target"), json::Value(each.target));
  }
}

TEST_F(EvaluationBrowserTest, CollectorCallsReachTheInstalledCollectorAndNameTheMethodOnFailure) {
  server.serve("/page", "<!doctype html><p>hello</p>");
  // The second open_page argument is true here and false for the bare page below, which the test
  // uses as the page without the collector.
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/page")));
  // "freeze" with an empty argument array must succeed against the installed collector.
  auto frozen = run_awaitable(io, page.collector_call_in_session(page.session_id(), "freeze", json::Array{}));
  ASSERT_TRUE(frozen) << frozen.error().to_string();
  // The collector throws for a method it does not have; the failure names the method as given.
  auto unknown = run_awaitable(io, page.collector_call_in_session(page.session_id(), "no\"such", json::Array{}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code.str(), "kestrane.collector.evaluate");
  ASSERT_NE(unknown.error().detail("collectorMethod"), nullptr);
  EXPECT_EQ(*unknown.error().detail("collectorMethod"), json::Value("no\"such"));

  // An object as arguments is refused before anything reaches the page, so no collectorMethod
  // detail is attached.
  auto refused = run_awaitable(io, page.collector_call_in_session(page.session_id(), "read", json::Object{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.str(), "kestrane.collector.protocol_shape");
  EXPECT_TRUE(refused.error().details.empty());

  // Without the collector the call throws in the page; the failure names the method.
  ChromiumPage& bare = open_page(false, false);
  auto missing = run_awaitable(io, bare.collector_call_in_session(bare.session_id(), "release", json::Array{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.str(), "kestrane.collector.evaluate");
  ASSERT_NE(missing.error().detail("collectorMethod"), nullptr);
  EXPECT_EQ(*missing.error().detail("collectorMethod"), json::Value("release"));
}

}  // namespace
}  // namespace kestrane::chromium::page
