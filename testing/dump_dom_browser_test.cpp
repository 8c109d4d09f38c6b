/*
 * Exercises the Chromium-backed helpers end to end: each test starts a real headless browser, then
 * either evaluates a script and compares the JSON text it returns, or dumps a page's DOM and reads
 * an element back with element_text_by_id. The served-page test also runs a local HttpServer and
 * checks what the browser requested from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/dump_dom.hpp"
#include "testing/http_server.hpp"
#include "testing/process.hpp"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;

TEST(EvaluateInChromiumTest, ReturnsTheResultAsJson) {
  // One browser run answers many cases: the script returns an array.
  auto json = evaluate_in_chromium(R"js(
    return [
      new URL("HTTP://EXAMPLE.com:80/a/../b?q=<&>").href,
      "quote\" amp& lt< gt> nbsp\u00a0 tab\t",
      "\ud800",
      await Promise.resolve(42),
      new DOMParser().parseFromString("<p>x", "text/html").body.innerHTML,
    ];
  )js");
  ASSERT_TRUE(json) << json.error();
  // The expected text traces the round trip. The URL is lowercased, loses its default port and dot
  // segment, and percent-encodes < and > in the query but not &. JSON.stringify escapes the quote
  // and the tab, leaves the no-break space as raw UTF-8 bytes and writes the lone surrogate as an
  // escape, so every entity the DOM dump introduced must come back decoded.
  EXPECT_EQ(*json,
            "[\"http://example.com/b?q=%3C&%3E\","
            "\"quote\\\" amp& lt< gt> nbsp\xC2\xA0 tab\\t\","
            "\"\\ud800\",42,\"<p>x</p>\"]");
}

TEST(EvaluateInChromiumTest, ReportsScriptFailures) {
  struct Case {
    const char* script;
    const char* message;
  };
  // Each message only has to be a substring of the error. An undefined result, which
  // JSON.stringify cannot turn into text, and a promise that never settles must both end in an
  // error, not a hang or an empty success.
  const Case cases[] = {
      {"throw new RangeError('bad range');", "RangeError: bad range"},
      {"return (", "SyntaxError"},
      {"return undefined;", "not JSON-serialisable"},
      {"return new Promise(() => {});", "no result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto json = evaluate_in_chromium(c.script);
    ASSERT_FALSE(json) << *json;
    EXPECT_THAT(json.error(), HasSubstr(c.message));
  }
}

// Far more output than a pipe holds: the reader must drain while the browser writes.
TEST(EvaluateInChromiumTest, ReadsLargeResults) {
  auto json = evaluate_in_chromium("return 'x<'.repeat(1 << 19);");
  ASSERT_TRUE(json) << json.error();
  std::string expected = "\"";
  for (int i = 0; i < (1 << 19); ++i) expected += "x<";
  expected += "\"";
  // 524288 repetitions of "x<" plus the two quotes give 1048578 characters; comparing sizes first
  // gives a short message when only the length is off.
  EXPECT_EQ(json->size(), expected.size());
  EXPECT_TRUE(*json == expected);  // (no megabyte-long diff on failure)
}

TEST(EvaluateInChromiumTest, VirtualTimeLetsTimersFinish) {
  DumpDomOptions options;
  options.virtual_time_budget = std::chrono::milliseconds(5000);
  // The 1000 ms timer fits inside the 5000 ms virtual budget; without the budget the result would
  // be read before the timer fires.
  auto json = evaluate_in_chromium("return await new Promise(r => setTimeout(() => r('late'), 1000));", options);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, "\"late\"");
}

TEST(DumpDomTest, ReturnsTheDomAfterScriptsRan) {
  auto dom = dump_dom(
      "<!DOCTYPE html><title>t</title><p id=p></p><script>"
      "document.getElementById('p').textContent = 1 + 1;</script>");
  ASSERT_TRUE(dom) << dom.error();
  // The unquoted id in the source comes back quoted because the result is the browser's own
  // serialisation, not the input text.
  EXPECT_THAT(*dom, HasSubstr("<p id=\"p\">2</p>"));
  EXPECT_EQ(element_text_by_id(*dom, "p"), "2");
}

// One server on 127.0.0.1 serves both host names: the page on one, its frame on the other.
TEST(DumpDomTest, LoadsServedPagesWithFramesOnTheOtherHostName) {
  HttpServer server;
  ASSERT_TRUE(server.start());
  server.serve("/",
               "<!DOCTYPE html><p id=top>top</p><iframe src=\"" + server.url("/frame", "localhost") + "\"></iframe>");
  server.serve("/frame", "<p>frame</p>");
  auto dom = dump_dom_url(server.url("/"));
  ASSERT_TRUE(dom) << dom.error();
  EXPECT_EQ(element_text_by_id(*dom, "top"), "top");
  ASSERT_EQ(server.hits("/frame"), 1u);  // the dump waits for the load event, frames included
  for (const auto& request : server.requests()) {
    if (request.path == "/") {
      EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    } else if (request.path == "/frame") {
      EXPECT_EQ(request.header("Host"), "localhost:" + std::to_string(server.port()));
    }
  }
}

TEST(DumpDomTest, AHungPageIsKilledAtTheTimeout) {
  DumpDomOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  // The endless loop keeps the load event from ever firing, so only the 2000 ms timeout ends the
  // run.
  auto dom = dump_dom("<script>for (;;) {}</script>", options);
  ASSERT_FALSE(dom);
  EXPECT_THAT(dom.error(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace kestrane::testing
