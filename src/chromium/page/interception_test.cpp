/*
 * Tests the pure helpers behind request interception, with no browser or event loop: origin
 * comparison, cookie-domain matching, header rebuilding for continued requests, classification of
 * a paused request, and the mapping from a resolution to its Fetch command. The last test checks
 * destination validation against a network guard with a stub resolver that counts its lookups.
 * This shows which URLs are resolved at all and how each resolved address is judged. Every case is
 * a table row traced through one call.
 */
#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "chromium/page/interception.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {
namespace {

namespace json = base::json;

// Unwraps without checking, so every URL literal in the tables below must parse.
base::Url url(std::string_view text) { return base::Url::parse(text).value(); }
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The effective port makes an explicit :443 equal the https default, and hosts compare without
// case. The data: row shows two identical URLs that are still not same-origin.
TEST(SameOriginTest, ComparesSchemeHostAndEffectivePort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://Example.com/a", "https://example.com:443/b?q", true},
      {"http://example.com/", "https://example.com/", false},
      {"http://example.com:8080/", "http://example.com/", false},
      {"http://sub.example.com/", "http://example.com/", false},
      {"http://[::1]:9/", "http://[::1]:9/x", true},
      {"data:text/plain,a", "data:text/plain,a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;
}

TEST(CookieDomainTest, MatchesTheHostAndItsParentsOnLabelBoundaries) {
  const std::optional<std::string> host = "www.example.com";
  const struct {
    const char* domain;
    bool matches;
  } cases[] = {
      {"www.example.com", true},       {"WWW.Example.COM", true},   {"example.com", true}, {"EXAMPLE.com", true},
      {".example.com", true},          {"..www.example.com", true}, {"ample.com", false},  {"other.org", false},
      {"www.example.com.evil", false}, {"xexample.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_domain_matches(c.domain, host), c.matches) << c.domain;
  EXPECT_FALSE(cookie_domain_matches("example.com", std::nullopt));
}

// The page's own headers come out sorted by name (Accept before User-Agent). The non-string
// X-Number is dropped, and the lowercase "authorization" is removed because a credential has the
// same name in another case. The credentials are then appended in their given order.
TEST(ContinuedHeadersTest, OwnHeadersInNameOrderThenTheCredentialsReplacingByName) {
  json::Value params = parse(R"({"request": {"url": "https://a.test/", "headers":
      {"User-Agent": "ua", "authorization": "old", "Accept": "*/*", "X-Number": 5}}})");
  std::vector<CredentialHeader> credentials = {{"Authorization", "Bearer t"}, {"X-Extra", "1"}};
  EXPECT_EQ(json::to_compact_string(json::Value([&] {
              auto headers = continued_headers(params, credentials);
              return json::Array(headers.begin(), headers.end());
            }())),
            R"([{"name":"Accept","value":"*/*"},{"name":"User-Agent","value":"ua"},)"
            R"({"name":"Authorization","value":"Bearer t"},{"name":"X-Extra","value":"1"}])");
}

TEST(PausedRequestTest, PrepareReadsTheDestinationFrameAndNavigationFlag) {
  const base::Url credential = url("https://a.test/start");
  const struct {
    const char* params;
    const char* refusal_code;  // null when checked
    bool navigation;
    bool same_origin;
  } cases[] = {
      {R"({"requestId":"1","frameId":"F","resourceType":"Document","isNavigationRequest":false,"request":{"url":"https://A.test:443/x"}})",
       nullptr, true, true},
      {R"({"requestId":"1","isNavigationRequest":true,"request":{"url":"http://a.test/"}})", nullptr, true, false},
      {R"({"requestId":"1","resourceType":"Image","request":{"url":"https://a.test/i.png"}})", nullptr, false, true},
      {R"({"requestId":"1","frameId":"F","resourceType":"Document","request":{}})", "kestrane.browser.cdp_shape", true,
       false},
      {R"({"requestId":"1","request":{"url":"http://[::1/"}})", "kestrane.navigation.url", false, false},
  };
  for (const auto& c : cases) {
    PausedRequest paused{"S", "1", std::make_shared<json::Value>(parse(c.params))};
    auto prepared = paused.prepare_request(credential);
    if (c.refusal_code) {
      auto* refusal = std::get_if<PausedRequest::Refusal>(&prepared);
      ASSERT_NE(refusal, nullptr) << c.params;
      EXPECT_EQ(refusal->error.code.str(), c.refusal_code);
      EXPECT_EQ(refusal->navigation, c.navigation);
      // Every refusal here carries a failure resolution with the BlockedByClient reason.
      EXPECT_EQ(refusal->resolution.error_reason, "BlockedByClient");
      continue;
    }
    auto* check = std::get_if<PausedRequest::Check>(&prepared);
    ASSERT_NE(check, nullptr) << c.params;
    EXPECT_EQ(check->navigation, c.navigation) << c.params;
    EXPECT_EQ(check->same_origin, c.same_origin) << c.params;
  }
}

// The params are an empty object, so the requestId in each command comes from the PausedRequest
// itself. A ContinueRequest without headers emits no "headers" key, while a Fulfill always writes
// responseHeaders and body even when they are empty.
TEST(PausedRequestTest, TerminalCommandsByResolution) {
  const struct {
    TerminalResolution resolution;
    const char* method;
    const char* params;
  } cases[] = {
      {ContinueRequest{}, "Fetch.continueRequest", R"({"requestId":"7"})"},
      {ContinueRequest{std::vector<json::Value>{json::Object{{"name", "a"}, {"value", "b"}}}}, "Fetch.continueRequest",
       R"({"requestId":"7","headers":[{"name":"a","value":"b"}]})"},
      {ContinueResponse{}, "Fetch.continueResponse", R"({"requestId":"7"})"},
      {Fulfill{204, {}, ""}, "Fetch.fulfillRequest",
       R"({"requestId":"7","responseCode":204,"responseHeaders":[],"body":""})"},
      {Fail{"BlockedByClient"}, "Fetch.failRequest", R"({"requestId":"7","errorReason":"BlockedByClient"})"},
  };
  for (const auto& c : cases) {
    PausedRequest paused{"S", "7", std::make_shared<json::Value>(json::Object{})};
    // terminal_command is called on an rvalue, which consumes the pause that built the command.
    auto [method, params] = std::move(paused).terminal_command(c.resolution);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(json::to_compact_string(params), c.params);
  }
}

// Answers from a table and counts the lookups.
class TableResolver final : public proxy::Resolver {
 public:
  explicit TableResolver(base::Result<std::vector<proxy::SocketAddress>, std::string> answer)
      : answer_(std::move(answer)) {}
  // Host and port are ignored and the same answer comes back on every call. This is enough because
  // each case needs only the count of lookups and what the guard makes of the answer.
  boost::asio::awaitable<base::Result<std::vector<proxy::SocketAddress>, std::string>> resolve(std::string,
                                                                                               std::uint16_t) override {
    ++lookups;
    co_return answer_;
  }
  // Read by the test to tell whether a URL was resolved (1) or judged directly (0).
  int lookups = 0;

 private:
  base::Result<std::vector<proxy::SocketAddress>, std::string> answer_;
};

// The port is fixed at 80; the guard's verdicts in these cases depend on the address class.
proxy::SocketAddress address(std::string_view text) { return {browser::IpAddress::parse(text).value(), 80}; }

// IP literals and refused schemes are judged with no lookup. A host name is resolved exactly once.
// One blocked address fails the destination whether it comes first or last in the answer. An empty
// answer and a resolver error both become dns failures, and the resolver's text is appended to the
// error message.
TEST(GuardDestinationTest, LiteralsSkipTheLookupAndEveryResolvedAddressMustPass) {
  const browser::NetworkGuard guard =
      browser::NetworkGuard::create(model::policy::NetworkPolicy::standard(), url("https://example.com/")).value();
  using Answer = base::Result<std::vector<proxy::SocketAddress>, std::string>;
  const struct {
    const char* url;
    Answer answer;
    const char* code;  // null when allowed
    const char* message;
    int lookups;
  } cases[] = {
      {"http://127.0.0.1:8080/", Answer(std::vector<proxy::SocketAddress>{}), "kestrane.navigation.address_blocked",
       "network policy blocked address class Loopback", 0},
      {"http://[::1]:8080/", Answer(std::vector<proxy::SocketAddress>{}), "kestrane.navigation.address_blocked",
       "network policy blocked address class Loopback", 0},
      {"http://8.8.8.8/", Answer(std::vector<proxy::SocketAddress>{}), nullptr, nullptr, 0},
      {"https://mixed.test/", Answer(std::vector{address("93.184.216.34"), address("10.1.2.3")}),
       "kestrane.navigation.address_blocked", "network policy blocked address class Private", 1},
      {"https://mixed.test/", Answer(std::vector{address("10.1.2.3"), address("93.184.216.34")}),
       "kestrane.navigation.address_blocked", "network policy blocked address class Private", 1},
      {"https://public.test/", Answer(std::vector{address("93.184.216.34")}), nullptr, nullptr, 1},
      {"https://empty.test/", Answer(std::vector<proxy::SocketAddress>{}), "kestrane.navigation.dns",
       "network host resolved to no addresses", 1},
      {"https://nx.test/", Answer(base::err(std::string("Host not found"))), "kestrane.navigation.dns",
       "failed to resolve navigation host: Host not found", 1},
      {"ftp://example.com/", Answer(std::vector<proxy::SocketAddress>{}), "kestrane.navigation.scheme", nullptr, 0},
  };
  for (const auto& c : cases) {
    TableResolver resolver(c.answer);
    std::optional<model::Result<void>> outcome;
    // outcome is set inside the coroutine and is read only after run_async has returned.
    testing::run_async([&]() -> boost::asio::awaitable<void> {
      outcome = co_await validate_guard_destination(guard, url(c.url), resolver);
    });
    EXPECT_EQ(resolver.lookups, c.lookups) << c.url;
    if (!c.code) {
      EXPECT_TRUE(*outcome) << c.url << ": " << outcome->error().to_string();
      continue;
    }
    ASSERT_FALSE(*outcome) << c.url;
    EXPECT_EQ(outcome->error().code.str(), c.code) << c.url;
    // The scheme row has no message, so only its code is checked.
    if (c.message) {
      EXPECT_EQ(outcome->error().message, c.message) << c.url;
    }
  }
}

}  // namespace
}  // namespace kestrane::chromium::page
