#include "chromium/page/activity.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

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
      {R"({"resourceType":"XHR","responseHeaders":[{"name":"CONTENT-type","value":"  Text/Event-Stream ; charset=utf-8"}]})", true},
      {R"({"resourceType":"XHR","responseHeaders":[{"name":"content-type","value":"text/event-stream-x"}]})", false},
      {R"({"resourceType":"XHR","responseHeaders":[{"name":"content-type","value":7},"x",{"name":"content-type","value":"text/event-stream"}]})", true},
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

}  // namespace
}  // namespace kestrane::chromium::page
