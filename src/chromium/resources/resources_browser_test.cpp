// A page in a browser context routed through its guard proxy, observed by the resource observer:
// real headless Chromium, pages served from 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/semaphore.hpp"
#include "base/json/writer.hpp"
#include "chromium/proxy/validating_proxy.hpp"
#include "chromium/resources/observer.hpp"
#include "chromium/targets/session_parameters.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::resources {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using asio::awaitable;

// Suspends only the calling coroutine on a timer bound to its own executor, so other work on the
// same io_context, such as the observer's event handling, keeps running during the wait; settled()
// polls with it.
awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The worker skips waiting and claims open clients, so the page reloaded in load_controlled_page
// is controlled without a third navigation. It answers only URLs containing "/sw/", through its
// own fetch; every other request is left to the page's ordinary loading.
const char* kWorker = R"(
self.addEventListener('install', e => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(clients.claim()));
self.addEventListener('fetch', e => { if (e.request.url.includes('/sw/')) e.respondWith(fetch(e.request)); });
)";

const std::string kSwStyle = "p { margin: 0 }\n/*" + std::string(1000, 'i') + "*/";

const char* kPage = R"(<!doctype html><link rel="stylesheet" href="/style.css"><script src="/app.js"></script>
<img id="plain" src="/plain.png"><p>page</p>)";

class ResourcesBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  // Routes are registered before the CDP client connects, but nothing else exists until a test
  // calls open(). A test can therefore add routes of its own first, as
  // SlowServiceWorkerBodyIsStreamed does. value() makes a failed connection end the setup.
  void SetUp() override {
    kestrane::testing::ChromiumTest::SetUp();
    ASSERT_TRUE(server.start());
    server.serve("/", kPage);
    server.serve("/style.css", "p { color: red }", "text/css");
    server.serve("/app.js", "window.ready = 1;", "text/javascript");
    server.serve("/plain.png", std::string(300, 'p'), "image/png");
    server.serve("/sw.js", kWorker, "text/javascript");
    server.serve("/sw/style.css", kSwStyle, "text/css");
    server.serve("/big.bin", std::string(5000, 'b'), "application/octet-stream");
    client.emplace(kestrane::testing::run_awaitable(io, CdpClient::connect(browser().websocket_url())).value());
  }
  // Closes in the reverse of the order open() creates things: observer, proxy, then client. Each
  // step is skipped when its member was never set, for example when open() returned early.
  void TearDown() override {
    if (resources) kestrane::testing::run_awaitable(io, resources->close());
    if (proxy) kestrane::testing::run_awaitable(io, proxy->close());
    if (client) (void)kestrane::testing::run_awaitable(io, client->close());
    kestrane::testing::ChromiumTest::TearDown();
  }

  // Proxy with the standard guard for the page's origin, a context behind it, a page, the observer.
  awaitable<model::Result<void>> open(browser::ResourceObservationLimits limits) {
    // A failed start returns its error with `proxy` still empty, so TearDown does not try to close
    // it.
    auto started = co_await proxy::ValidatingProxy::start(client->proxy_connections());
    if (!started) co_return base::err(std::move(started).error());
    proxy.emplace(std::move(started).value());
    // The guard applies the standard policy with the served page's URL as its base. value()
    // assumes creation succeeds.
    auto guard =
        browser::NetworkGuard::create(model::policy::NetworkPolicy::standard(), *base::Url::parse(server.url("/")));
    co_await proxy->set_guard(std::move(guard).value());

    json::Value context_params = json::Object{{"disposeOnDetach", true},
                                              {"proxyServer", "http://" + proxy->address_text()},
                                              {"proxyBypassList", "<-loopback>"}};
    KESTRANE_CO_TRY_ASSIGN(json::Value context,
                           co_await client->command("Target.createBrowserContext", context_params, std::nullopt));
    // The target starts at about:blank, so the pages under test are loaded only by later
    // navigate() calls, after the observer exists.
    json::Value target_params = json::Object{{"url", "about:blank"}, {"browserContextId", context["browserContextId"]}};
    KESTRANE_CO_TRY_ASSIGN(json::Value target,
                           co_await client->command("Target.createTarget", target_params, std::nullopt));
    // flatten makes the target's session share the client's connection, addressed by sessionId;
    // every later command passes `session` this way.
    json::Value attach = json::Object{{"targetId", target["targetId"]}, {"flatten", true}};
    KESTRANE_CO_TRY_ASSIGN(json::Value attached,
                           co_await client->command("Target.attachToTarget", attach, std::nullopt));
    session = *attached["sessionId"].as_string();
    page = client->page_events(session);
    // The observer is started before Network.enable is sent, so events emitted once the domain is
    // enabled can reach it.
    resources.emplace(ObservedResources::start(co_await asio::this_coro::executor, *client, page.channels(), limits));
    json::Value empty = json::Object{};
    KESTRANE_CO_TRY(co_await client->command("Page.enable", empty, session));
    KESTRANE_CO_TRY(co_await client->command("Runtime.enable", empty, session));
    KESTRANE_CO_TRY(co_await client->command("Network.enable", network_enable_parameters(), session));
    co_return model::Result<void>();
  }

  awaitable<model::Result<void>> navigate(std::string url) {
    // Subscribing before Page.navigate is sent keeps a fast load event from slipping past between
    // the command and the subscription.
    CdpEventReceiver navigation = page.channels().navigation.subscribe();
    json::Value params = json::Object{{"url", url}};
    KESTRANE_CO_TRY_ASSIGN(json::Value navigated, co_await client->command("Page.navigate", params, session));
    // load() uses this frame id, so reuse is looked up in the frame of the most recent navigation.
    frame_id = *navigated["frameId"].as_string();
    for (;;) {
      // Other navigation events are skipped until Page.loadEventFired. A failed receive is
      // reported as event lag.
      auto event = co_await navigation.recv();
      if (!event) co_return base::err(KestraneError("kestrane.browser.cdp_event_lag", event.error().text()));
      if (event.value().method_name() == "Page.loadEventFired") co_return model::Result<void>();
    }
  }

  awaitable<model::Result<json::Value>> evaluate(std::string expression) {
    // awaitPromise makes the call wait for a returned promise. returnByValue puts its JSON value
    // in result.value, for example 1 or "controlled". A thrown error or a rejected promise arrives
    // as exceptionDetails and becomes an error here.
    json::Value params = json::Object{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
    KESTRANE_CO_TRY_ASSIGN(json::Value result, co_await client->command("Runtime.evaluate", params, session));
    if (result.get("exceptionDetails"))
      co_return base::err(
          KestraneError("kestrane.browser.cdp_command", json::to_compact_string(result["exceptionDetails"])));
    co_return result["result"]["value"];
  }

  // Waits (bounded) until the observer holds a finished or failed response for `url`.
  awaitable<bool> settled(std::string url) {
    // The bound is 500 polls of 20 ms, about 10 s. The lock is held only for the scan and released
    // before sleeping, so the observer can update records meanwhile. A record still streaming its
    // body does not count as settled.
    for (int i = 0; i < 500; ++i) {
      {
        auto guard = co_await resources->state()->mutex.lock();
        for (const auto& [key, response] : resources->state()->state.records)
          if (response.url.href() == url && (response.finished || response.failed) && !response.stream_pending)
            co_return true;
      }
      co_await sleep_ms(20);
    }
    co_return false;
  }

  // Registers the worker, then reloads so that the page is controlled and its image goes through it.
  void load_controlled_page() {
    // The first load only registers the worker and waits for it to become ready. The second load
    // comes under its control, because the worker skips waiting and claims its clients.
    ASSERT_TRUE(kestrane::testing::run_awaitable(io, navigate(server.url("/"))));
    auto ready = kestrane::testing::run_awaitable(
        io,
        evaluate("navigator.serviceWorker.register('/sw.js').then(() => navigator.serviceWorker.ready).then(() => 1)"));
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(kestrane::testing::run_awaitable(io, navigate(server.url("/"))));
    // The stylesheet's path contains "/sw/", so the controlling worker answers it. The promise
    // resolves "controlled" only if the page has a controller, and rejects if the sheet fails to
    // load.
    auto image = kestrane::testing::run_awaitable(io, evaluate(R"(new Promise((resolve, reject) => {
        const link = document.createElement('link'); link.rel = 'stylesheet';
        link.onload = () => resolve(navigator.serviceWorker.controller ? 'controlled' : 'plain');
        link.onerror = () => reject(new Error('stylesheet failed')); link.href = '/sw/style.css'; document.head.append(link); }))"));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image.value(), json::Value("controlled"));
    // The observer must hold the settled response before a test asks to reuse it; on timeout the
    // observed records are printed.
    ASSERT_TRUE(kestrane::testing::run_awaitable(io, settled(server.url("/sw/style.css")))) << observed_responses();
  }

  // The observed responses, one line each, for failure messages.
  std::string observed_responses() {
    // Runs the coroutine to completion on `io` and reads the records under the state lock, as
    // settled() does.
    return kestrane::testing::run_awaitable(io, [&]() -> awaitable<std::string> {
      std::string out;
      auto guard = co_await resources->state()->mutex.lock();
      for (const auto& [key, r] : resources->state()->state.records) {
        out += key.request_id + " " + r.url.href() + " finished=" + std::to_string(r.finished) +
               " failed=" + std::to_string(r.failed) + " streaming=" + std::to_string(r.stream_pending) +
               " body=" + debug_string(r.body) + "\n";
      }
      // Requests without a response yet hold a load of their URL pending too.
      for (const auto& [key, r] : resources->state()->state.requests)
        out += key.request_id + " request " + (r.urls.empty() ? std::string() : r.urls.back().href()) + "\n";
      co_return out;
    }());
  }

  // Uses the session and the frame of the last navigate() and a fresh cancellation token.
  model::Result<browser::LoadedResource> load(std::string url, std::uint64_t limit) {
    return kestrane::testing::run_awaitable(
        io, load_resource_in_session(*client, *resources, session, frame_id, *base::Url::parse(url), limit,
                                     async::CancellationToken()));
  }

  // Drains the body stream. An empty item ends it. An item holding an error stores that error in
  // `error` and stops reading. The bytes read before an error are still returned.
  std::string body(browser::LoadedResource& loaded, std::optional<model::KestraneError>& error) {
    return kestrane::testing::run_awaitable(io, [&]() -> awaitable<std::string> {
      std::string out;
      for (;;) {
        auto item = co_await loaded.body->next();
        if (!item) break;
        if (!*item) {
          error = std::move(*item).error();
          break;
        }
        out.append(item->value().begin(), item->value().end());
      }
      co_return out;
    }());
  }

  // run_awaitable drives every coroutine of the fixture on this one io_context.
  asio::io_context io;
  kestrane::testing::HttpServer server;
  // Optional members record which parts SetUp and open() have created, so TearDown closes only
  // those.
  std::optional<CdpClient> client;
  std::optional<proxy::ValidatingProxy> proxy;
  std::string session;
  std::string frame_id;
  // These are the session's event channels: the observer is started on them, and navigate()
  // subscribes to their navigation channel.
  PageEvents page;
  std::optional<ObservedResources> resources;
};

TEST_F(ResourcesBrowserTest, EveryRequestPassesTheProxyAndServiceWorkerBodiesAreReused) {
  // The first limit, 1 MiB, is the per-resource budget, far above any body served here.
  ASSERT_TRUE(kestrane::testing::run_awaitable(io, open({1 << 20, 8 << 20})));
  load_controlled_page();
  // These are the server's hits for the worker-answered stylesheet so far; the worker's own fetch
  // makes at least one.
  std::size_t image_hits = server.hits("/sw/style.css");
  EXPECT_GE(image_hits, 1u);

  auto reused = load(server.url("/sw/style.css"), 1 << 20);
  ASSERT_TRUE(reused) << reused.error() << "\n" << observed_responses();
  EXPECT_EQ(reused->source, model::ResourceRetrievalSource::ObservedResponse);
  EXPECT_EQ(reused->media_type, std::optional<std::string>("text/css"));
  std::optional<model::KestraneError> error;
  EXPECT_EQ(body(*reused, error), kSwStyle);
  // An unchanged count shows the body came from the observed record, not from a new fetch.
  EXPECT_EQ(server.hits("/sw/style.css"), image_hits);  // no second server hit

  // A resource the page never loaded is fetched in the page's context, through the proxy too.
  auto fetched = load(server.url("/big.bin"), 1 << 20);
  ASSERT_TRUE(fetched) << fetched.error();
  // /big.bin was never loaded by the page, so no observed response exists and the browser context
  // fetches it instead.
  EXPECT_EQ(fetched->source, model::ResourceRetrievalSource::BrowserContextFetch);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(body(*fetched, error).size(), 5000u);
  EXPECT_FALSE(error);

  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    // Only the proxy talks to the server: every request arrives with the proxy's connection header.
    EXPECT_EQ(request.header("Connection"), std::optional<std::string>("close")) << request.target;
    EXPECT_FALSE(request.header("Proxy-Connection")) << request.target;
  }
  EXPECT_GE(server.hits("/style.css"), 1u);
  EXPECT_GE(server.hits("/big.bin"), 1u);
}

// A worker body still arriving when its response is reported comes through the streamed data events.
TEST_F(ResourcesBrowserTest, SlowServiceWorkerBodyIsStreamed) {
  // The two chunks are sent 700 ms apart, so the response is reported while its body is still
  // arriving.
  kestrane::testing::HttpReply slow;
  slow.content_type = "text/css";
  slow.chunks = {"p { margin: 0 }", "\n/* slow */"};
  slow.chunk_delay = std::chrono::milliseconds(700);
  server.serve("/sw/slow.css", slow);
  ASSERT_TRUE(kestrane::testing::run_awaitable(io, open({1 << 20, 8 << 20})));
  load_controlled_page();
  auto loaded = kestrane::testing::run_awaitable(io, evaluate(R"(new Promise((resolve, reject) => {
      const link = document.createElement('link'); link.rel = 'stylesheet';
      link.onload = () => resolve(1); link.onerror = () => reject(new Error('stylesheet failed'));
      link.href = '/sw/slow.css'; document.head.append(link); }))"));
  ASSERT_TRUE(loaded) << loaded.error();
  // settled() also waits for the streamed body to finish, so reuse sees the whole body.
  EXPECT_TRUE(kestrane::testing::run_awaitable(io, settled(server.url("/sw/slow.css")))) << observed_responses();
  auto reused = load(server.url("/sw/slow.css"), 1 << 20);
  ASSERT_TRUE(reused) << reused.error();
  std::optional<model::KestraneError> error;
  EXPECT_EQ(body(*reused, error), "p { margin: 0 }\n/* slow */");
}

TEST_F(ResourcesBrowserTest, BodiesOverThePerResourceBudgetAreRefused) {
  // With a 500-byte budget, the 1020-byte kSwStyle is refused, and the error reports the limit of
  // 500.
  ASSERT_TRUE(kestrane::testing::run_awaitable(io, open({500, 8 << 20})));
  load_controlled_page();
  auto refused = load(server.url("/sw/style.css"), 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.resource.limit");
  EXPECT_EQ(*refused.error().detail("limit"), json::Value(500));
  EXPECT_TRUE(refused.error().detail("urlSha256"));

  // A browser fetch is held to the caller's limit, before or while its body is read.
  auto fetched = load(server.url("/big.bin"), 1000);
  std::optional<model::KestraneError> error;
  if (fetched)
    body(*fetched, error);
  else
    error = fetched.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "kestrane.resource.limit");
  EXPECT_EQ(*error->detail("limit"), json::Value(1000));
  EXPECT_TRUE(error->detail("url"));
}

TEST_F(ResourcesBrowserTest, DenyAllCutsThePageOff) {
  ASSERT_TRUE(kestrane::testing::run_awaitable(io, open({1 << 20, 8 << 20})));
  ASSERT_TRUE(kestrane::testing::run_awaitable(io, navigate(server.url("/"))));
  // Denial starts after the page has loaded, so only later requests are cut off.
  kestrane::testing::run_awaitable(io, proxy->deny_all());
  std::size_t before = server.requests().size();
  auto fetched =
      kestrane::testing::run_awaitable(io, evaluate("fetch('/style.css?again').then(r => r.status, () => 'failed')"));
  ASSERT_TRUE(fetched) << fetched.error();
  // The page sees a 403 from the proxy, not a network error, and the server's request count stays
  // the same.
  EXPECT_EQ(fetched.value(), json::Value(403));
  EXPECT_EQ(server.requests().size(), before);
  auto denied = proxy->take_denied_attempts();
  EXPECT_NE(std::find(denied.begin(), denied.end(), std::optional<std::string>(server.url("/style.css?again"))),
            denied.end());
}

}  // namespace
}  // namespace kestrane::chromium::resources
