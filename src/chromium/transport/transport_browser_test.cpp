// The transport against real headless Chromium.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

using kestrane::testing::spawn_awaitable;
namespace {

namespace json = base::json;
using boost::asio::awaitable;

// Each test drives this io_context through run_awaitable, and the kill test also steps it directly
// with run_for and run_one; browser() supplies the DevTools URL and the browser that the second
// test shuts down.
class TransportBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  boost::asio::io_context io;
};

// The target is opened with the "flatten" option, so the session id here is what later page-level
// commands pass as their session on the same connection.
struct OpenedPage {
  std::string target_id;
  std::string session_id;
};

// Creates an about:blank target, then attaches to it. If the attach reply's "sessionId" is not a
// string, the result is a cdp_shape error, not a page.
awaitable<model::Result<OpenedPage>> open_page(const CdpClient& client) {
  CreateTargetCommand create;
  create.url = "about:blank";
  KESTRANE_CO_TRY_ASSIGN(CreateTargetResult target, co_await client.execute(create, std::nullopt));
  json::Value attach = json::Object{{"targetId", target.target_id}, {"flatten", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value attached, co_await client.command("Target.attachToTarget", attach, std::nullopt));
  const auto* session = attached["sessionId"].as_string();
  if (!session) co_return base::err(KestraneError("kestrane.browser.cdp_shape", "no session id"));
  co_return OpenedPage{target.target_id, *session};
}

// Navigates and returns the navigation-channel methods seen up to the load event.
awaitable<model::Result<std::vector<std::string>>> navigate(const CdpClient& client, const OpenedPage& page,
                                                            std::string url) {
  // The navigation channel is subscribed to before Page.enable, Network.enable and Page.navigate
  // are sent, so no event of this navigation arrives before the receiver exists.
  PageEvents events = client.page_events(page.session_id);
  CdpEventReceiver navigation = events.channels().navigation.subscribe();
  json::Value empty = json::Object{};
  KESTRANE_CO_TRY(co_await client.command("Page.enable", empty, page.session_id));
  KESTRANE_CO_TRY(co_await client.command("Network.enable", empty, page.session_id));
  json::Value params = json::Object{{"url", url}};
  KESTRANE_CO_TRY(co_await client.command("Page.navigate", params, page.session_id));
  std::vector<std::string> seen;
  while (true) {
    auto event = co_await navigation.recv();
    // A failed receive is reported as cdp_event_lag, carrying the receiver's own error text.
    if (!event) co_return base::err(KestraneError("kestrane.browser.cdp_event_lag", event.error().text()));
    seen.push_back(event.value().method_name());
    // The loop has no deadline of its own: it ends only at Page.loadEventFired or at a failed
    // receive.
    if (event.value().method_name() == "Page.loadEventFired") co_return seen;
  }
}

TEST_F(TransportBrowserTest, VersionTargetsAndNavigationEvents) {
  kestrane::testing::HttpServer server;
  ASSERT_TRUE(server.start());
  server.serve("/", "<!doctype html><title>t</title><p>hello</p>");

  // Each run_awaitable call runs io until that one awaitable finishes; the client and its
  // transport live across these calls.
  auto client = run_awaitable(io, CdpClient::connect(browser().websocket_url()));
  ASSERT_TRUE(client) << client.error().to_string();
  auto version = run_awaitable(
      io, client.value().execute_with_timeout(GetVersionCommand{}, std::nullopt, std::chrono::seconds(10)));
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_NE(version.value().product.find("Chrome"), std::string::npos) << version.value().product;
  EXPECT_FALSE(version.value().protocol_version.empty());

  auto page = run_awaitable(io, open_page(client.value()));
  ASSERT_TRUE(page) << page.error().to_string();
  auto seen = run_awaitable(io, navigate(client.value(), page.value(), server.url("/")));
  ASSERT_TRUE(seen) << seen.error().to_string();
  // The document request reaches the navigation channel before the load event.
  EXPECT_NE(std::find(seen.value().begin(), seen.value().end(), "Network.requestWillBeSent"), seen.value().end());

  // The browser rejects an unknown method. The reply becomes a cdp_command error whose cdpMethod
  // detail names the method sent.
  auto rejected = run_awaitable(io, client.value().command("No.suchMethod", json::Object{}, page.value().session_id));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, "kestrane.browser.cdp_command");
  EXPECT_EQ(*rejected.error().detail("cdpMethod"), json::Value("No.suchMethod"));
  EXPECT_TRUE(run_awaitable(io, client.value().close()));
}

TEST_F(TransportBrowserTest, KillingTheBrowserEndsPendingCommands) {
  auto client = run_awaitable(io, CdpClient::connect(browser().websocket_url()));
  ASSERT_TRUE(client) << client.error().to_string();
  auto page = run_awaitable(io, open_page(client.value()));
  ASSERT_TRUE(page) << page.error().to_string();
  // awaitPromise on a promise that never settles keeps this command in the pending table until the
  // connection ends.
  json::Value forever = json::Object{{"expression", "new Promise(() => {})"}, {"awaitPromise", true}};
  std::optional<model::Result<json::Value>> pending;
  spawn_awaitable(io, client.value().command("Runtime.evaluate", forever, page.value().session_id), pending);
  // run_awaitable leaves io stopped, so it must be restarted before each further run. After 300 ms
  // the command must still be unanswered.
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(pending.has_value());
  browser().shutdown();
  io.restart();
  while (!pending) io.run_one();
  ASSERT_FALSE(*pending);
  const auto& error = pending->error();
  // Either code is accepted, because the code depends on how the transport first sees the browser
  // go away.
  EXPECT_TRUE(error.code == "kestrane.browser.cdp_closed" || error.code == "kestrane.browser.cdp_transport")
      << error.to_string();
  // The end sequence attaches the waiting command's method to the error it sends.
  EXPECT_EQ(*error.detail("cdpMethod"), json::Value("Runtime.evaluate"));
  // Once the transport has ended, a new command fails with cdp_closed and not with a transport
  // error.
  auto after = run_awaitable(io, client.value().command("Browser.getVersion", json::Object{}, std::nullopt));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "kestrane.browser.cdp_closed");
}

}  // namespace
}  // namespace kestrane::chromium
