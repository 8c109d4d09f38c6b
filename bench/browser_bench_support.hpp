// Shared by the benchmarks that drive one headless Chromium: the launched browser with its DevTools
// connection, and a page opened with only the bare DevTools commands a capture needs (context, target,
// flat session, Page.enable), the baseline Kestrane's own steps are measured against.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::bench {

// The test Chromium and one connection to it; `failure` says why either could not be had.
struct BrowserConnection {
  boost::asio::io_context io;
  std::unique_ptr<testing::Chromium> browser;
  std::optional<chromium::CdpClient> client;
  std::string failure;

  BrowserConnection() {
    auto launched = testing::Chromium::launch();
    if (!launched) {
      failure = launched.error();
      return;
    }
    browser = std::move(launched).value();
    auto connected = kestrane::testing::run_awaitable(io, chromium::CdpClient::connect(browser->websocket_url()));
    if (!connected) {
      failure = connected.error().to_string();
      return;
    }
    client.emplace(std::move(connected).value());
    client->set_owned_browser(true);
  }
};

struct RawPage {
  std::string context_id;
  std::string session;
};

// A fresh browser context with one page attached as a flat session, its Page domain enabled.
inline boost::asio::awaitable<base::Result<RawPage, std::string>> open_raw_page(chromium::CdpClient c) {
  namespace json = base::json;
  json::Value context_params = json::Object{{"disposeOnDetach", true}};
  auto context = co_await c.command("Target.createBrowserContext", std::move(context_params), std::nullopt);
  if (!context) co_return base::err(context.error().to_string());
  RawPage page;
  page.context_id = *context.value()["browserContextId"].as_string();
  json::Value target_params = json::Object{{"url", "about:blank"}, {"browserContextId", page.context_id}};
  auto target = co_await c.command("Target.createTarget", std::move(target_params), std::nullopt);
  if (!target) co_return base::err(target.error().to_string());
  json::Value attach_params = json::Object{{"targetId", *target.value()["targetId"].as_string()}, {"flatten", true}};
  auto attached = co_await c.command("Target.attachToTarget", std::move(attach_params), std::nullopt);
  if (!attached) co_return base::err(attached.error().to_string());
  page.session = *attached.value()["sessionId"].as_string();
  json::Value none = json::Object{};
  auto enabled = co_await c.command("Page.enable", std::move(none), page.session);
  if (!enabled) co_return base::err(enabled.error().to_string());
  co_return page;
}

// Navigates the page and waits for its load event; the failure's text, empty on success.
inline boost::asio::awaitable<std::string> navigate_raw_page_to_load(chromium::CdpClient c, const RawPage& page,
                                                                     std::string url) {
  chromium::PageEvents events = c.page_events(page.session);
  chromium::CdpEventReceiver inbox = events.channels().navigation.subscribe();
  base::json::Value navigate_params = base::json::Object{{"url", std::move(url)}};
  auto navigated = co_await c.command("Page.navigate", std::move(navigate_params), page.session);
  if (!navigated) co_return navigated.error().to_string();
  for (;;) {
    auto event = co_await inbox.recv();
    if (!event) co_return std::string("event stream ended");
    if (event.value().method_name() == "Page.loadEventFired") co_return std::string();
  }
}

// Disposes of the page's browser context; the failure's text, empty on success.
inline boost::asio::awaitable<std::string> dispose_raw_page(chromium::CdpClient c, const RawPage& page) {
  base::json::Value params = base::json::Object{{"browserContextId", page.context_id}};
  auto disposed = co_await c.command("Target.disposeBrowserContext", std::move(params), std::nullopt);
  co_return disposed ? std::string() : disposed.error().to_string();
}

}  // namespace kestrane::bench
