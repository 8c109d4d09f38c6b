// Request identity, the request/response record and its pruning, and body storage under budgets.
#include "chromium/resources/identity.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "chromium/resources/storage.hpp"

namespace kestrane::chromium::resources {
namespace {

namespace json = base::json;

// Test inputs are expected to be valid JSON; the parse result is unwrapped directly.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Builds request parameters with requestId "r", frameId "f", method GET and one header A: 1. The
// url is spliced in unescaped, and extra lands inside the "request" object after its headers.
json::Value request(std::string url, std::string extra = "") {
  return parse(R"({"requestId":"r","frameId":"f","request":{"url":")" + url +
               R"(","method":"GET","headers":{"A":"1"})" + extra + "}}");
}

// The status text is spliced raw into the JSON, so "404.9" becomes a number and "\"404\"" a
// string; extra lands inside the "response" object.
json::Value response(std::string url, std::string status = "200", std::string extra = "") {
  return parse(R"({"requestId":"r","response":{"url":")" + url + R"(","status":)" + status + extra + "}}");
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// a and b match despite key order, name case and the non-string "n" header, which is skipped. c
// differs only by value case, and value case counts.
TEST(RequestIdentityTest, VariantDigestIgnoresHeaderOrderAndNameCase) {
  auto a = request_variant(parse(R"({"request":{"method":"GET","headers":{"Accept":"x","B":"y"}}})"));
  auto b = request_variant(parse(R"({"request":{"method":"GET","headers":{"b":"y","ACCEPT":"x","n":7}}})"));
  auto c = request_variant(parse(R"({"request":{"method":"GET","headers":{"Accept":"X","B":"y"}}})"));
  auto none = request_variant(parse(R"({"request":{"method":"GET"}})"));
  ASSERT_TRUE(a && b && c && none);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->headers_digest, c->headers_digest);
  EXPECT_EQ(none->headers_digest, base::sha256(std::string_view()));
  EXPECT_FALSE(request_variant(parse(R"({"request":{"method":1}})")));

  struct Case {
    const char* request;
    bool has_body;
  };
  // Presence of "postData" is enough even with hasPostData false; a POST with neither has no body.
  for (const Case& k :
       {Case{R"({"method":"POST","hasPostData":true})", true},
        Case{R"({"method":"POST","hasPostData":false,"postData":""})", true}, Case{R"({"method":"POST"})", false}}) {
    auto v = request_variant(parse(std::string(R"({"request":)") + k.request + "}"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->has_body, k.has_body) << k.request;
  }
  // The fragment is dropped, but an empty query is kept, so the two URLs compared next differ.
  EXPECT_EQ(network_url_identity(*base::Url::parse("http://h/a?b#c")), "http://h/a?b");
  EXPECT_NE(network_url_identity(*base::Url::parse("http://h/a?")),
            network_url_identity(*base::Url::parse("http://h/a")));
}

TEST(RequestIdentityTest, RedirectHopsPausedRequestsAndResponses) {
  // Limits are given as per-resource then total bytes, the order the budget test's Case fields
  // name them.
  ObservedResourceState state({100, 1000});
  observe_request_id(state, "s", "r", request("http://h/A"), true);
  append_observed_bytes_at(state, request_key("s", "r"), bytes("abc"), false);
  EXPECT_EQ(state.body_bytes, 3u);
  // A second network report for "r" is a redirect hop: the 3 buffered bytes are released and the
  // body restarts empty. The "#frag" report adds no URL because it matches B without its fragment.
  // The entry keeps sequence 1.
  observe_request_id(state, "s", "r", request("http://h/B"), true);
  observe_request_id(state, "s", "r", request("http://h/B#frag"), true);
  const ObservedRequest& entry = state.requests.at(request_key("s", "r"));
  ASSERT_EQ(entry.urls.size(), 2u);
  EXPECT_EQ(entry.urls[1].href(), "http://h/B");
  EXPECT_EQ(entry.sequence, 1u);
  EXPECT_EQ(debug_string(entry.body), "Streaming(0 bytes)");
  EXPECT_EQ(state.body_bytes, 0u);

  // A paused request first, then the network event: the body is kept.
  observe_request_id(state, "s", "p", request("http://h/P"), false);
  append_observed_bytes_at(state, request_key("s", "p"), bytes("xy"), false);
  observe_request_id(state, "s", "p", request("http://h/P"), true);
  EXPECT_TRUE(state.requests.at(request_key("s", "p")).network_observed);
  EXPECT_EQ(body_length(state.requests.at(request_key("s", "p")).body), 2u);

  // The network's header set is kept whichever report comes last, so two identical requests agree.
  const std::string network_view = R"({"request":{"url":"http://h/I","method":"GET","headers":{"Referer":"r"}}})";
  const std::string paused_view =
      R"({"request":{"url":"http://h/I","method":"GET","headers":{"Referer":"r","Accept":"image/*"}}})";
  // i1 receives the network view by replacement; i2 keeps it because the later paused report does
  // not touch the identity.
  observe_request_id(state, "s", "i1", parse(paused_view), false);
  observe_request_id(state, "s", "i1", parse(network_view), true);
  observe_request_id(state, "s", "i2", parse(network_view), true);
  observe_request_id(state, "s", "i2", parse(paused_view), false);
  EXPECT_EQ(state.requests.at(request_key("s", "i1")).variant, request_variant(parse(network_view)));
  EXPECT_EQ(state.requests.at(request_key("s", "i2")).variant, request_variant(parse(network_view)));

  // The response takes the request's chain, identity and bytes; the count is unchanged.
  ASSERT_TRUE(record_response(state, "s", "p", response("http://h/P", "404.9", R"(,"mimeType":"")")));
  const ObservedResponse& moved = state.records.at(request_key("s", "p"));
  EXPECT_EQ(moved.status, 404);
  EXPECT_FALSE(moved.media_type);
  EXPECT_TRUE(moved.request_variant);
  EXPECT_EQ(body_length(moved.body), 2u);
  EXPECT_EQ(state.body_bytes, 2u);
  EXPECT_FALSE(state.requests.count(request_key("s", "p")));
  // A paused request for an answered key changes nothing.
  observe_request_id(state, "s", "p", request("http://h/other"), false);
  EXPECT_FALSE(state.requests.count(request_key("s", "p")));

  // A response never requested: its own URL, no identity, no body.
  ASSERT_TRUE(record_response(state, "s", "x", response("http://h/X")));
  const ObservedResponse& orphan = state.records.at(request_key("s", "x"));
  EXPECT_EQ(orphan.request_urls.size(), 1u);
  EXPECT_FALSE(orphan.request_variant);
  EXPECT_TRUE(std::holds_alternative<BodyUnavailable>(orphan.body));
  // An unparsable response URL records nothing and returns false.
  EXPECT_FALSE(record_response(state, "s", "y", parse(R"({"response":{"url":"not a url"}})")));

  // Each round replaces the "st" record. -1 and 70000 fall outside 0..65535 and the quoted "404"
  // is a string, so all three keep 200. Both bounds, 0 and 65535, pass through.
  for (auto [status, expected] : {std::pair{"-1", 200}, {"70000", 200}, {"\"404\"", 200}, {"0", 0}, {"65535", 65535}}) {
    ASSERT_TRUE(record_response(state, "s", "st", response("http://h/S", status)));
    EXPECT_EQ(state.records.at(request_key("s", "st")).status, expected) << status;
  }
}

// Ids 0..20000 make 20001 entries with sequences 1..20001, so the last insert prunes id 0, the
// oldest, and releases its 5 bytes. Re-observing "0" takes sequence 20002 and goes to the back of
// the order. That pushes the size over the cap again and evicts id 1.
TEST(RequestIdentityTest, PruningKeepsTwentyThousandAndReleasesBytes) {
  ObservedResourceState state({100, 1000000});
  for (int i = 0; i <= 20000; ++i) {
    std::string id = std::to_string(i);
    observe_request_id(state, "s", id, request("http://h/" + id), true);
    if (i == 0) append_observed_bytes_at(state, request_key("s", "0"), bytes("12345"), false);
  }
  EXPECT_EQ(state.requests.size(), 20000u);
  EXPECT_FALSE(state.requests.count(request_key("s", "0")));
  EXPECT_EQ(state.body_bytes, 0u);
  observe_request_id(state, "s", "0", request("http://h/0"), true);
  EXPECT_EQ(state.requests.at(request_key("s", "0")).sequence, 20002u);
  EXPECT_EQ(state.request_order.back().first, request_key("s", "0"));
  EXPECT_FALSE(state.requests.count(request_key("s", "1")));
}

// In case 1, 6 then 5 bytes attempt 11 against the per-resource 10, and body_bytes ends at 0, so
// the first 6 are released too. In case 2, 8 other bytes plus 3 attempt 11 against the total 10,
// leaving 8. Cases 3 and 4 reach exactly 10 and 18, which their limits allow.
TEST(BodyStorageTest, BudgetsRefuseWithTheirLimits) {
  struct Case {
    std::uint64_t per_resource, total, other_bytes;
    std::vector<std::size_t> appends;
    std::string expected;
    std::uint64_t body_bytes_after;
  };
  const std::vector<Case> cases = {
      {10, 100, 0, {6, 5}, "TooLarge { attempted: 11, limit: 10 }", 0},
      {100, 10, 8, {3}, "TooLarge { attempted: 11, limit: 10 }", 8},
      {10, 100, 0, {6, 4}, "Streaming(10 bytes)", 10},
      {10, 18, 8, {10}, "Streaming(10 bytes)", 18},
  };
  for (const Case& c : cases) {
    ObservedResourceState state({c.per_resource, c.total});
    // The "other" request holds other_bytes, so they count against the shared total before "r"
    // appends.
    observe_request_id(state, "s", "other", request("http://h/o"), true);
    append_observed_bytes_at(state, request_key("s", "other"), Bytes(c.other_bytes, 'o'), false);
    observe_request_id(state, "s", "r", request("http://h/r"), true);
    for (std::size_t n : c.appends) append_observed_bytes_at(state, request_key("s", "r"), Bytes(n, 'x'), false);
    EXPECT_EQ(debug_string(state.requests.at(request_key("s", "r")).body), c.expected);
    EXPECT_EQ(state.body_bytes, c.body_bytes_after);
  }
}

TEST(BodyStorageTest, PrependAndCompletion) {
  ObservedResourceState state({100, 100});
  observe_request_id(state, "s", "r", request("http://h/r"), true);
  RequestKey key = request_key("s", "r");
  // A stream can be begun once per key; the second call returns false.
  EXPECT_TRUE(begin_observed_stream(state, key));
  EXPECT_FALSE(begin_observed_stream(state, key));  // once
  append_observed_bytes_at(state, key, bytes("cd"), false);
  // The true flag prepends, so "ab" lands before "cd" and completion yields "abcd".
  append_observed_bytes_at(state, key, bytes("ab"), true);
  // stream_pending carries over from the request entry to the response record.
  ASSERT_TRUE(record_response(state, "s", "r", response("http://h/r")));
  EXPECT_TRUE(state.records.at(key).stream_pending);
  update_observed_completion(state, "s", parse(R"({"requestId":"r"})"), true);
  const ObservedResponse& done = state.records.at(key);
  ASSERT_TRUE(std::holds_alternative<BodyComplete>(done.body));
  EXPECT_EQ(*std::get<BodyComplete>(done.body).bytes, bytes("abcd"));
  EXPECT_FALSE(done.stream_pending);
  // After completion, the plain append of "z" is ignored while "0" is prepended, giving 5 counted
  // bytes.
  append_observed_bytes_at(state, key, bytes("z"), false);  // a complete body takes only prepends
  append_observed_bytes_at(state, key, bytes("0"), true);
  EXPECT_EQ(*std::get<BodyComplete>(state.records.at(key).body).bytes, bytes("0abcd"));
  EXPECT_EQ(state.body_bytes, 5u);

  // Finished without a capture: unavailable; failed: unavailable and released.
  observe_request_id(state, "s", "n", request("http://h/n"), true);
  ASSERT_TRUE(record_response(state, "s", "n", response("http://h/n")));
  // Finishing without a captured stream leaves the body unavailable. The later failed completion
  // on "r" marks it failed and releases its 5 bytes.
  update_observed_completion(state, "s", parse(R"({"requestId":"n"})"), true);
  EXPECT_TRUE(std::holds_alternative<BodyUnavailable>(state.records.at(request_key("s", "n")).body));
  update_observed_completion(state, "s", parse(R"({"requestId":"r"})"), false);
  EXPECT_TRUE(state.records.at(key).failed);
  EXPECT_EQ(state.body_bytes, 0u);

  // complete_body refuses Unavailable with a message, and TooLarge with code
  // kestrane.resource.limit carrying the attempted and limit numbers.
  ObservedBody unavailable = BodyUnavailable{};
  EXPECT_EQ(complete_body(unavailable).error().message, "observed response bytes are unavailable");
  ObservedBody too_large = BodyTooLarge{11, 10};
  auto refused = complete_body(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.resource.limit");
  EXPECT_EQ(*refused.error().detail("attempted"), json::Value(11));
  EXPECT_EQ(*refused.error().detail("limit"), json::Value(10));
  mark_observed_body_unavailable(state, key);
  // Marking unavailable leaves an existing TooLarge body as it is.
  ObservedBody kept = BodyTooLarge{1, 2};
  state.records.at(key).body = kept;
  mark_observed_body_unavailable(state, key);
  EXPECT_EQ(debug_string(state.records.at(key).body), "TooLarge { attempted: 1, limit: 2 }");
}

// Only http and https GET requests without a body are eligible, and the method compares ignoring
// case. POST, GET with hasPostData, and data: and blob: URLs are refused.
TEST(BodyStorageTest, StreamEligibility) {
  struct Case {
    std::string url, method, extra;
    bool expected;
  };
  for (const Case& c : {Case{"https://h/", "GET", "", true}, Case{"http://h/", "get", "", true},
                        Case{"http://h/", "POST", "", false}, Case{"http://h/", "GET", R"(,"hasPostData":true)", false},
                        Case{"data:text/plain,x", "GET", "", false}, Case{"blob:http://h/x", "GET", "", false}}) {
    ObservedResourceState state({100, 100});
    observe_request_id(state, "s", "r",
                       parse(R"({"request":{"url":")" + c.url + R"(","method":")" + c.method + "\"" + c.extra + "}}"),
                       true);
    EXPECT_EQ(begin_observed_stream(state, request_key("s", "r")), c.expected) << c.url << " " << c.method;
  }
}

// Each expected size is three per started group of four characters, less one per trailing '='. So
// "=" gives 3 - 1 = 2, "QQ==" gives 3 - 2 = 1, and six unpadded characters give 6.
TEST(BodyStorageTest, Base64IsSizedBeforeDecoding) {
  for (auto [text, estimate] : {std::pair{"", 0}, {"=", 2}, {"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"QUJDRA", 6}})
    EXPECT_EQ(base64_decoded_estimate(text), static_cast<std::uint64_t>(estimate)) << text;
}

}  // namespace
}  // namespace kestrane::chromium::resources
