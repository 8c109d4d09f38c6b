#include "chromium/remote/remote.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::remote {
namespace {

using kestrane::testing::HttpReply;
using kestrane::testing::run_awaitable;

base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

TEST(RemoteEndpoint, DiscoveryAndDirectUrls) {
  struct Case {
    std::string endpoint;
    std::string version_url;
    std::string direct_url;
  };
  const Case cases[] = {
      {"http://h:9222", "http://h:9222/json/version", "ws://h:9222/devtools/browser"},
      {"http://h:9222/", "http://h:9222/json/version", "ws://h:9222/devtools/browser"},
      {"http://h:9222/json/version", "http://h:9222/json/version", "ws://h:9222/devtools/browser"},
      {"http://h:9222/json/list/", "http://h:9222/json/version", "ws://h:9222/devtools/browser"},
      {"https://u:p@proxy/chrome/?room=7#frag", "https://u:p@proxy/chrome/json/version?room=7",
       "wss://u:p@proxy/chrome/devtools/browser?room=7"},
      {"http://h/devtools/", "http://h/devtools/json/version", "ws://h/devtools/devtools/browser"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery_url(url(c.endpoint), "json/version").href(), c.version_url) << c.endpoint;
    EXPECT_EQ(direct_websocket_url(url(c.endpoint)).value().href(), c.direct_url) << c.endpoint;
  }
}

TEST(RemoteEndpoint, AdvertisedUrlMovesOntoTheEndpoint) {
  struct Case {
    std::string endpoint;
    std::string advertised;
    std::string expected;  // or the failure text
  };
  const Case cases[] = {
      {"http://h:9222", "ws://127.0.0.1:9222/devtools/browser/abc", "ws://h:9222/devtools/browser/abc"},
      {"https://u:p@proxy/chrome/?room=7", "ws://127.0.0.1:9222/devtools/browser/abc?x=1",
       "wss://u:p@proxy/devtools/browser/abc?x=1&room=7"},
      {"http://h:9222/?room=7", "ws://127.0.0.1:9222/devtools/browser/abc?room=7",
       "ws://h:9222/devtools/browser/abc?room=7"},
      {"http://h:9222/?a=x+y", "ws://127.0.0.1:1/d?a=x%20y", "ws://h:9222/d?a=x%20y"},
      {"http://h:9222", "http://127.0.0.1:9222/devtools/browser/abc",
       "discovery returned a non-WebSocket debugger URL"},
      {"http://h:9222", "not a url", "discovery returned an invalid WebSocket URL"},
  };
  for (const auto& c : cases) {
    auto got = normalize_websocket_url(c.advertised, url(c.endpoint));
    EXPECT_EQ(got ? got.value().href() : got.error(), c.expected) << c.endpoint << " " << c.advertised;
  }
}

TEST(RemoteEndpoint, ProductStrings) {
  struct Case {
    std::string product;
    model::BrowserProduct family;
    std::string version;
  };
  const Case cases[] = {
      {"HeadlessChrome/131.0.6778.85", model::BrowserProduct::Chrome, "131.0.6778.85"},
      {"Edg/131.0.2903.70", model::BrowserProduct::Edge, "131.0.2903.70"},
      {"Microsoft Edge/131", model::BrowserProduct::Edge, "131"},
      {"Chromium/131.0.0.0", model::BrowserProduct::Chromium, "131.0.0.0"},
      {"Chrome", model::BrowserProduct::Chrome, "unknown"},
      {"Chrome/", model::BrowserProduct::Chrome, ""},
      {"Chrome/1/2", model::BrowserProduct::Chrome, "1/2"},
  };
  for (const auto& c : cases) {
    RemoteProduct got = parse_remote_product(c.product);
    EXPECT_EQ(got.product, c.family) << c.product;
    EXPECT_EQ(got.version, c.version) << c.product;
  }
}

std::string attempt(const model::KestraneError& error, std::string_view name) {
  const base::json::Value* attempts = error.detail("attempts");
  if (attempts == nullptr || attempts->get(name) == nullptr) return "<missing>";
  return *attempts->get(name)->as_string();
}

TEST(RemoteEndpoint, DiscoveryFailuresAreReportedPerAttempt) {
  kestrane::testing::HttpServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    std::string what;
    HttpReply version;
    HttpReply list;
    std::string version_text;
    std::string list_text;
  };
  const std::string big(1048577, ' ');
  const Case cases[] = {
      {"garbage", HttpReply::text("{\"a\":", "application/json"), HttpReply::text("[] x", "application/json"),
       "/json/version returned invalid JSON", "/json/list returned invalid JSON"},
      {"redirect", HttpReply::redirect("/elsewhere"), HttpReply::text("{}", "application/json"),
       "/json/version returned HTTP 302", "/json/list returned a non-array response"},
      {"oversized", HttpReply::text("{}" + big, "application/json"), HttpReply::text("[]", "application/json"),
       "/json/version exceeded the response byte limit", "/json/list contained no WebSocket target"},
      {"browser without URL", HttpReply::text("{\"webSocketDebuggerUrl\": 1}", "application/json"),
       HttpReply::text("[{\"type\":\"page\",\"webSocketDebuggerUrl\":\"ws://x/p\"},{\"type\":\"browser\"}]",
                       "application/json"),
       "/json/version omitted webSocketDebuggerUrl", "/json/list target omitted webSocketDebuggerUrl"},
  };
  for (const auto& c : cases) {
    server.serve("/json/version", c.version);
    server.serve("/json/list", c.list);
    auto got =
        run_awaitable(resolve_remote_endpoint(url("http://user:secret@127.0.0.1:" + std::to_string(server.port()))));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code.str(), "kestrane.browser.cdp_connect");
    EXPECT_TRUE(got.error().retryable);
    EXPECT_EQ(got.error().message, "remote browser discovery exhausted every supported endpoint");
    EXPECT_EQ(attempt(got.error(), "jsonVersion"), c.version_text) << c.what;
    EXPECT_EQ(attempt(got.error(), "jsonList"), c.list_text) << c.what;
    EXPECT_EQ(attempt(got.error(), "webSocket"), "direct WebSocket connection failed (kestrane.browser.cdp_connect)");
    EXPECT_EQ(got.error().to_json().find("secret"), std::string::npos);
  }
  // A page entry is used when no target is the browser.
  server.serve("/json/version", HttpReply::text("nope", "text/plain", 404));
  server.serve("/json/list",
               HttpReply::text("[{\"type\":\"page\",\"webSocketDebuggerUrl\":\"ws://127.0.0.1:1/devtools/page/P\"}]",
                               "application/json"));
  auto page = run_awaitable(resolve_remote_endpoint(url("http://127.0.0.1:" + std::to_string(server.port()))));
  ASSERT_TRUE(page);
  EXPECT_EQ(page.value().href(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/P");
  // Exactly the byte limit is accepted.
  std::string body = "{\"webSocketDebuggerUrl\":\"ws://127.0.0.1:1/devtools/browser/B\"}";
  server.serve("/json/version", HttpReply::text(body + std::string(1048576 - body.size(), ' '), "application/json"));
  EXPECT_TRUE(run_awaitable(resolve_remote_endpoint(url("http://127.0.0.1:" + std::to_string(server.port())))));
}

TEST(RemoteEndpoint, ClosedPortAndBadSchemes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto got =
      run_awaitable(resolve_remote_endpoint(url("http://u:pw@127.0.0.1:" + std::to_string(port) + "/?token=t0k")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "remote browser discovery exhausted every supported endpoint");
  EXPECT_EQ(attempt(got.error(), "jsonVersion"), "/json/version connection failed");
  EXPECT_EQ(attempt(got.error(), "jsonList"), "/json/list connection failed");
  EXPECT_EQ(attempt(got.error(), "webSocket"), "direct WebSocket connection failed (kestrane.browser.cdp_connect)");
  for (const char* secret : {"pw", "t0k"}) EXPECT_EQ(got.error().to_json().find(secret), std::string::npos);

  for (const char* endpoint : {"ftp://h/", "file:///tmp/x"}) {
    auto refused = run_awaitable(resolve_remote_endpoint(url(endpoint)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code.str(), "kestrane.input.cdp_url");
  }
  auto direct = run_awaitable(resolve_remote_endpoint(url("ws://h:1/devtools/browser/x")));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct.value().href(), "ws://h:1/devtools/browser/x");
}

}  // namespace
}  // namespace kestrane::chromium::remote
