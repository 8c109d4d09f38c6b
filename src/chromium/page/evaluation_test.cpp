/*
 * Browser-free tests for collector_call_expression and collector_call_deadline. They check the
 * exact expression text for plain, nested and escaped inputs, and both of its refusals. They also
 * check that only the exact name "prepare" gets the 90-second deadline.
 */
#include <gtest/gtest.h>

#include "chromium/page/chromium_page.hpp"

namespace kestrane::chromium::page {
namespace {

namespace json = base::json;

TEST(CollectorCallExpressionTest, WritesTheMethodAsJsonAndTheArgumentsCompact) {
  struct Case {
    std::string method;
    json::Value arguments;
    std::string expected;
  };
  // The third method holds a quote, a backslash, a newline and U+2028. The expected text escapes
  // the first three and writes U+2028 as its raw UTF-8 bytes.
  const Case cases[] = {
      {"release", json::Array{}, R"(__kestraneCollector.call("release", []))"},
      {"read", json::Array{"cap", 3, json::Object{{"a", nullptr}}},
       R"(__kestraneCollector.call("read", ["cap",3,{"a":null}]))"},
      {"a\"b\\c\n\u2028", json::Array{},
       R"(__kestraneCollector.call("a\"b\\c\n)"
       "\u2028"
       R"(", []))"},
  };
  for (const Case& c : cases) {
    auto expression = collector_call_expression(c.method, c.arguments);
    ASSERT_TRUE(expression) << c.method;
    EXPECT_EQ(expression.value(), c.expected);
  }
}

TEST(CollectorCallExpressionTest, RefusesArgumentsThatAreNotAnArrayAndIllFormedNames) {
  for (const json::Value& arguments : {json::Value(json::Object{}), json::Value("x"), json::Value(nullptr)}) {
    auto refused = collector_call_expression("read", arguments);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code.str(), "kestrane.collector.protocol_shape");
    EXPECT_EQ(refused.error().message, "collector call arguments must be a JSON array");
    EXPECT_TRUE(refused.error().details.empty());
  }
  // The byte 0xFF never occurs in valid UTF-8, so the name fails validation before any expression
  // is built.
  auto bad_name = collector_call_expression(std::string("re\xff") + "ad", json::Array{});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().code.str(), "kestrane.collector.protocol_shape");
  EXPECT_TRUE(bad_name.error().message.starts_with("collector method could not be encoded: "));
}

TEST(CollectorCallDeadlineTest, OnlyPrepareGetsTheLongDeadline) {
  EXPECT_EQ(collector_call_deadline("prepare"), std::chrono::seconds(90));
  // Near misses, a different letter case and the empty name all fall back to the 30-second
  // default.
  for (std::string_view other : {"prepared", "Prepare", "read", "handshake", ""})
    EXPECT_EQ(collector_call_deadline(other), std::chrono::seconds(30)) << other;
}

}  // namespace
}  // namespace kestrane::chromium::page
