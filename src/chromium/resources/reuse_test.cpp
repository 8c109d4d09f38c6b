// Reuse decisions over a small observed record, and intercepted-response normalisation.
#include "chromium/resources/reuse.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/reader.hpp"
#include "chromium/resources/normalization.hpp"
#include "chromium/resources/storage.hpp"

namespace kestrane::chromium::resources {
namespace {

namespace json = base::json;

// Every input text here is valid JSON, so value() is not expected to fail.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Builds a record the way the observer does.
struct Page {
  // The first limit, 1000 bytes, is the per-resource budget. The "over budget" case (1001 bytes)
  // and "announced and refused" case (2000 bytes) exceed it.
  ObservedResourceState state{browser::ResourceObservationLimits{1000, 10000}};

  // Feeds request-event parameters into the observer and begins the request's body stream. Calling
  // it again with the same id and a new URL adds that URL to the same request, which is how the
  // redirect cases are built. The cases that model an unread body clear stream_attempted after
  // this call.
  void request(std::string id, std::string url, std::string method = "GET", std::string headers = "{}",
               std::string session = "s", std::string frame = "f") {
    observe_request_id(state, session, id,
                       parse(R"({"frameId":")" + frame + R"(","request":{"url":")" + url + R"(","method":")" + method +
                             R"(","headers":)" + headers + "}}"),
                       true);
    begin_observed_stream(state, request_key(session, id));
  }
  // Bytes are appended on the request's key before the response is recorded; the response always
  // has frame "f" and type text/css. With finish false the response stays unfinished, which the
  // "not finished" case reports as Pending.
  void respond(std::string id, std::string url, std::string body, int status = 200, std::string session = "s",
               bool finish = true) {
    append_observed_bytes_at(state, request_key(session, id), Bytes(body.begin(), body.end()), false);
    record_response(state, session, id,
                    parse(R"({"frameId":"f","response":{"url":")" + url + R"(","status":)" + std::to_string(status) +
                          R"(,"mimeType":"text/css"}})"));
    if (finish) update_observed_completion(state, session, parse(R"({"requestId":")" + id + "\"}"), true);
  }
  // select_reusable_response takes the session before the frame, the reverse of this helper's
  // parameter order.
  ResponseSelection select(std::string url, std::string frame = "f", std::string session = "s") const {
    return select_reusable_response(state, session, frame, *base::Url::parse(url));
  }
};

TEST(ResponseReuseTest, Decisions) {
  struct Case {
    const char* name;
    std::function<void(Page&)> build;
    std::string lookup;
    std::string expected;
    std::string lookup_frame = "f";
  };
  // Each case builds a record, looks up one URL in frame lookup_frame (default "f") and compares
  // the selection's name.
  const std::vector<Case> cases = {
      {"nothing", [](Page&) {}, "http://h/a", "NotObserved"},
      {"other session",
       [](Page& p) {
         // Recorded under session "t", while every lookup uses "s".
         p.request("1", "http://h/a", "GET", "{}", "t");
         p.respond("1", "http://h/a", "x", 200, "t");
       },
       "http://h/a", "NotObserved"},
      {"other frame",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
       },
       "http://h/a", "NotObserved", "g"},
      {"request without frame matches any frame",
       [](Page& p) {
         // The request loses its frame and no response exists, so a lookup from frame "g" still
         // matches it and waits.
         p.state.requests.clear();
         p.request("1", "http://h/a");
         p.state.requests.begin()->second.frame_id.reset();
       },
       "http://h/a", "Pending", "g"},
      {"announced only", [](Page& p) { p.request("1", "http://h/a"); }, "http://h/a", "Pending"},
      {"announced and refused",
       [](Page& p) {
         // 2000 bytes exceed the 1000-byte budget before any response, so the request's TooLarge
         // body decides.
         p.request("1", "http://h/a");
         append_observed_bytes_at(p.state, request_key("s", "1"), Bytes(2000, 'x'), false);
       },
       "http://h/a", "TooLarge"},
      {"announced and given up",
       [](Page& p) {
         p.request("1", "http://h/a");
         mark_observed_body_unavailable(p.state, request_key("s", "1"));
       },
       "http://h/a", "Unavailable"},
      {"found, fragment ignored",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
       },
       "http://h/a#top", "Found"},
      {"redirect found under first URL",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.request("1", "http://h/b");
         p.respond("1", "http://h/b", "x");
       },
       "http://h/a", "Found"},
      {"redirect found under final URL",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.request("1", "http://h/b");
         p.respond("1", "http://h/b", "x");
       },
       "http://h/b", "Found"},
      {"another request in flight",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
         // Request 2 has neither failed nor answered, so the finished answer to request 1 must
         // wait.
         p.request("2", "http://h/a");
       },
       "http://h/a", "Pending"},
      {"a request that failed before answering does not hold a later answer back",
       [](Page& p) {
         p.request("1", "http://h/a");
         // Completion reported as not successful marks request 1 failed; a failed request no
         // longer holds answers back.
         update_observed_completion(p.state, "s", parse(R"({"requestId":"1"})"), false);
         p.request("2", "http://h/a");
         p.respond("2", "http://h/a", "x");
       },
       "http://h/a", "Found"},
      {"not finished",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x", 200, "s", false);
       },
       "http://h/a", "Pending"},
      {"failed loading settles as unavailable",
       [](Page& p) {
         // The response failed while loading, so it is settled with no complete body; status 200
         // leaves error_status empty.
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x", 200, "s", false);
         update_observed_completion(p.state, "s", parse(R"({"requestId":"1"})"), false);
       },
       "http://h/a", "Unavailable"},
      {"header values differ, answers agree",
       [](Page& p) {
         p.request("1", "http://h/a", "GET", R"({"Referer":"http://h/"})");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a", "GET", R"({"Referer":"http://h/s.css"})");
         p.respond("2", "http://h/a", "x");
       },
       "http://h/a", "Found"},
      {"header values differ, answers differ",
       [](Page& p) {
         // The requests differ only in headers, but their bodies "x" and "y" disagree, so neither
         // is chosen.
         p.request("1", "http://h/a", "GET", R"({"Accept":"image/webp"})");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a", "GET", R"({"Accept":"*/*"})");
         p.respond("2", "http://h/a", "y");
       },
       "http://h/a", "Ambiguous"},
      {"GET and get alike",
       [](Page& p) {
         // The method is compared case-insensitively, so "get" is a plain GET too.
         p.request("1", "http://h/a", "GET");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a", "get");
         p.respond("2", "http://h/a", "x");
       },
       "http://h/a", "Found"},
      {"a GET beside a POST",
       [](Page& p) {
         // One non-GET response among the matches makes the whole lookup Ambiguous, even with
         // equal bodies.
         p.request("1", "http://h/a", "GET");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a", "POST");
         p.respond("2", "http://h/a", "x");
       },
       "http://h/a", "Ambiguous"},
      {"POST",
       [](Page& p) {
         p.request("1", "http://h/a", "POST");
         p.respond("1", "http://h/a", "x");
       },
       "http://h/a", "Ambiguous"},
      {"no request identity",
       [](Page& p) {
         // A response with no observed request has no request variant, so it cannot count as a
         // plain GET.
         record_response(p.state, "s", "1", parse(R"({"response":{"url":"http://h/a"}})"));
         update_observed_completion(p.state, "s", parse(R"({"requestId":"1"})"), true);
       },
       "http://h/a", "Ambiguous"},
      {"equal twins",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a");
         p.respond("2", "http://h/a", "x");
       },
       "http://h/a", "Found"},
      {"twins with different bytes",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a");
         p.respond("2", "http://h/a", "y");
       },
       "http://h/a", "Ambiguous"},
      {"twins with different statuses",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x", 200);
         p.request("2", "http://h/a");
         p.respond("2", "http://h/a", "x", 203);
       },
       "http://h/a", "Ambiguous"},
      {"one complete, one unavailable",
       [](Page& p) {
         // Response 2 was read but its body was given up. The comparison needs two complete
         // bodies, so it disagrees with the chosen one.
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a");
         p.respond("2", "http://h/a", "x");
         mark_observed_body_unavailable(p.state, request_key("s", "2"));
       },
       "http://h/a", "Ambiguous"},
      {"an answer never read beside a complete one",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", "x");
         p.request("2", "http://h/a");
         // Response 2's body was never read, so it is left out of the agreement check despite its
         // empty body.
         p.state.requests.find(request_key("s", "2"))->second.stream_attempted = false;
         p.respond("2", "http://h/a", "");
       },
       "http://h/a", "Found"},
      {"never captured",
       [](Page& p) {
         p.request("1", "http://h/a");
         // With reading never attempted, the empty body is not taken as complete, and the settled
         // response is Unavailable.
         p.state.requests.begin()->second.stream_attempted = false;
         p.respond("1", "http://h/a", "");
       },
       "http://h/a", "Unavailable"},
      {"over budget",
       [](Page& p) {
         p.request("1", "http://h/a");
         p.respond("1", "http://h/a", std::string(1001, 'x'));
       },
       "http://h/a", "TooLarge"},
  };
  // Each case starts from a fresh Page. A TooLarge result must also report more bytes attempted
  // than its limit allows.
  for (const Case& c : cases) {
    Page page;
    c.build(page);
    ResponseSelection selection = page.select(c.lookup, c.lookup_frame);
    EXPECT_EQ(selection_name(selection), c.expected) << c.name;
    if (c.expected == "TooLarge") {
      const auto& t = std::get<SelectionTooLarge>(selection);
      EXPECT_GT(t.attempted, t.limit) << c.name;
    }
  }
}

// Both responses agree, and the one with the higher sequence, request 2, is chosen.
TEST(ResponseReuseTest, FoundSharesTheLatestBytes) {
  Page page;
  page.request("1", "http://h/a");
  page.respond("1", "http://h/a", "body");
  page.request("2", "http://h/a");
  page.respond("2", "http://h/a", "body");
  auto selection = page.select("http://h/a");
  const auto& found = std::get<SelectionFound>(selection);
  EXPECT_EQ(found.response->request_id, "2");
  EXPECT_EQ(found.response->status, 200);
  EXPECT_EQ(found.response->media_type, std::optional<std::string>("text/css"));
  // These are the bytes stored for request 2, compared below by identity rather than by content.
  const auto& stored = std::get<BodyComplete>(page.state.records.at(request_key("s", "2")).body).bytes;
  EXPECT_EQ(std::get<BodyComplete>(found.response->body).bytes, stored);  // shared, not copied
}

TEST(InterceptedResponseTest, CaptureRuleAndLengthCheck) {
  // Only "Other" and "Stylesheet" are captured, with case-sensitive names; "stylesheet" and a
  // missing type are not.
  EXPECT_TRUE(captures_rendered_response("Other"));
  EXPECT_TRUE(captures_rendered_response("Stylesheet"));
  for (const char* t : {"stylesheet", "Document", "Script", "XHR", "Fetch"})
    EXPECT_FALSE(captures_rendered_response(t));
  EXPECT_FALSE(captures_rendered_response(std::nullopt));

  struct Case {
    std::string headers;
    std::uint64_t received;
    std::string message;  // empty: passes
  };
  // Length checks are skipped when any content coding other than identity is present. Codings and
  // header names match case-insensitively, and empty list elements are ignored. Duplicate lengths
  // must agree. One unparseable value reports invalid even beside a conflict. Surrounding spaces
  // and a plus sign are accepted. A minus sign, an exponent, an empty value and a value past
  // 2^64-1 are invalid. Entries without a name are skipped, and a non-array header list passes.
  const std::vector<Case> cases = {
      {R"([{"name":"content-encoding","value":"gzip"},{"name":"content-length","value":"10"}])", 25, ""},
      {R"([{"name":"Content-Encoding","value":"identity"},{"name":"content-length","value":"10"}])", 25,
       "intercepted response body does not match its declared Content-Length"},
      {R"([{"name":"content-encoding","value":"identity, br"},{"name":"content-length","value":"10"}])", 25, ""},
      {R"([{"name":"content-encoding","value":" , identity"},{"name":"content-length","value":"10"}])", 25,
       "intercepted response body does not match its declared Content-Length"},
      {R"([{"name":"content-length","value":"10"},{"name":"Content-Length","value":"10"}])", 10, ""},
      {R"([{"name":"content-length","value":"10"},{"name":"Content-Length","value":"11"}])", 10,
       "intercepted response contains conflicting Content-Length values"},
      {R"([{"name":"content-length","value":"10"},{"name":"content-length","value":"11"},{"name":"content-length","value":"x"}])",
       10, "intercepted response contains an invalid Content-Length"},
      {R"([{"name":"content-length","value":" +10 "}])", 10, ""},
      {R"([{"name":"content-length","value":"-1"}])", 0, "intercepted response contains an invalid Content-Length"},
      {R"([{"name":"content-length","value":"1e3"}])", 0, "intercepted response contains an invalid Content-Length"},
      {R"([{"name":"content-length","value":""}])", 0, "intercepted response contains an invalid Content-Length"},
      {R"([{"name":"content-length","value":"18446744073709551616"}])", 0,
       "intercepted response contains an invalid Content-Length"},
      {R"([{"name":"content-length","value":"0"},{"value":"a"}])", 0, ""},
      {R"("not an array")", 5, ""},
  };
  for (const Case& c : cases) {
    auto checked = validate_intercepted_body(parse(R"({"responseHeaders":)" + c.headers + "}"), c.received);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.headers;
    } else {
      ASSERT_FALSE(checked) << c.headers;
      EXPECT_EQ(checked.error().code, "kestrane.resource.load");
      EXPECT_EQ(checked.error().message, c.message) << c.headers;
    }
  }
  // The mismatch error carries both byte counts, 10 declared and 25 received.
  auto mismatch =
      validate_intercepted_body(parse(R"({"responseHeaders":[{"name":"content-length","value":"10"}]})"), 25);
  EXPECT_EQ(*mismatch.error().detail("declaredBytes"), json::Value(10));
  EXPECT_EQ(*mismatch.error().detail("receivedBytes"), json::Value(25));
}

// Only an identity-coded body with one agreed, valid length may be fetched whole.
TEST(InterceptedResponseTest, DeclaredIdentityLength) {
  // A length is returned only when every Content-Length agrees and parses and no non-identity
  // coding applies. A gzip coding, a conflict, an exponent, a chunked body without a length, or a
  // malformed header list all give nullopt.
  const struct {
    std::string headers;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {R"([{"name":"Content-Length","value":" +10 "}])", 10},
      {R"([{"name":"content-length","value":"10"},{"name":"content-length","value":"10"}])", 10},
      {R"([{"name":"content-encoding","value":"identity"},{"name":"content-length","value":"0"}])", 0},
      {R"([{"name":"content-encoding","value":"gzip"},{"name":"content-length","value":"10"}])", std::nullopt},
      {R"([{"name":"content-length","value":"10"},{"name":"content-length","value":"11"}])", std::nullopt},
      {R"([{"name":"content-length","value":"1e3"}])", std::nullopt},
      {R"([{"name":"transfer-encoding","value":"chunked"}])", std::nullopt},
      {R"("not an array")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(declared_identity_length(parse(R"({"responseHeaders":)" + c.headers + "}")), c.length) << c.headers;
}

TEST(InterceptedResponseTest, FulfilledHeadersDropLengthCodingAndDigests) {
  // Content-Length, Content-Encoding (in any case) and Digest are dropped. Every other entry keeps
  // its order, including one without a name and a bare number.
  auto kept = fulfilled_response_headers(parse(R"({"responseHeaders":[
      {"name":"Content-Length","value":"3"},{"name":"ETag","value":"\"e\""},{"name":"CONTENT-ENCODING","value":"br"},
      {"name":"Digest","value":"d"},{"name":"X-Own","value":"1"},{"value":"a"},7]})"));
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(*kept[0]["name"].as_string(), "ETag");
  EXPECT_EQ(*kept[1]["name"].as_string(), "X-Own");
  EXPECT_EQ(kept[2], parse(R"({"value":"a"})"));
  EXPECT_EQ(kept[3], json::Value(7));
  EXPECT_TRUE(fulfilled_response_headers(parse("{}")).empty());
  // Names match case-insensitively, and the non-string value 2 is skipped, leaving "1" and "3".
  EXPECT_EQ(response_header_values(
                parse(R"([{"name":"A","value":"1"},{"name":"a","value":2},{"name":"a","value":"3"}])"), "a"),
            (std::vector<std::string>{"1", "3"}));
}

}  // namespace
}  // namespace kestrane::chromium::resources
