// Test fixture: one headless Chromium, a DevTools client to it and a local HTTP server (tests only).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "chromium/page/chromium_page.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page::test_fixture {

// Builds on ChromiumTest: SetUp launches the browser, starts the HTTP server and connects a
// DevTools client. TearDown closes the opened pages before stopping the server and shutting down
// the browser.
class PageFixture : public kestrane::testing::ChromiumTest {
 protected:
  void SetUp() override {
    kestrane::testing::ChromiumTest::SetUp();
    // When the base SetUp failed there is no browser, and browser() would dereference a null
    // pointer.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.start());
    client.emplace(kestrane::testing::run_awaitable(io, CdpClient::connect(browser().websocket_url())).value());
  }
  void TearDown() override {
    // Pages are closed in the order they were opened, and null entries are skipped. A failed close
    // is only an EXPECT, so the remaining pages are still closed.
    for (auto& page : pages) {
      if (page) {
        auto closed = kestrane::testing::run_awaitable(io, ChromiumPage::close(std::move(page)));
        EXPECT_TRUE(closed) << closed.error().to_string();
      }
    }
    server.stop();
    kestrane::testing::ChromiumTest::TearDown();
  }
  // A page the fixture closes at the end; `owned` puts it behind its guard proxy.
  ChromiumPage& open_page(bool owned, bool collector = false) {
    // This is set on the shared client, so it also applies to later pages until it is set again.
    client->set_owned_browser(owned);
    PageOptions options;
    options.target_limits = {8, 16};
    options.resource_limits = {1 << 20, 8 << 20};
    options.install_collector = collector;
    auto created = kestrane::testing::run_awaitable(
        io, ChromiumPage::create_with_target_limits(*client, model::policy::BrowserEnvironment{}, options));
    EXPECT_TRUE(created) << created.error().to_string();
    // The EXPECT records the failure first; the throw is needed because no page reference can be
    // returned.
    if (!created) throw std::runtime_error("page creation failed");
    pages.push_back(std::move(created).value());
    return *pages.back();
  }
  model::Result<browser::NavigationOutcome> navigate(ChromiumPage& page, const std::string& url,
                                                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The URL must parse, since .value() is taken unchecked; the page is navigated in Load
    // readiness mode with 5 as the third argument.
    return kestrane::testing::run_awaitable(
        io, page.navigate(base::Url::parse(url).value(), timeout, 5, model::policy::ReadinessMode::Load));
  }

  boost::asio::io_context io;
  std::optional<CdpClient> client;
  kestrane::testing::HttpServer server;
  std::vector<std::unique_ptr<ChromiumPage>> pages;
};

}  // namespace kestrane::chromium::page::test_fixture
