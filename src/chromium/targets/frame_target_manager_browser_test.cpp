// The frame-target manager against real headless Chromium: out-of-process frames, workers, popups.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chromium/collector/collector_script.hpp"
#include "chromium/targets/frame_target_manager.hpp"
#include "chromium/targets/session_parameters.hpp"
#include "chromium/transport/test_support.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using boost::asio::awaitable;

// The timer runs on the current coroutine's executor, so polling loops give way to the manager's
// task on the same io_context.
awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Creates a blank page and attaches with flatten, so the page session shares the one connection;
// returns the new session id.
awaitable<model::Result<std::string>> open_page(const CdpClient& client) {
  CreateTargetCommand create;
  create.url = "about:blank";
  KESTRANE_CO_TRY_ASSIGN(CreateTargetResult target, co_await client.execute(create, std::nullopt));
  json::Value attach = json::Object{{"targetId", target.target_id}, {"flatten", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value attached, co_await client.command("Target.attachToTarget", attach, std::nullopt));
  co_return *attached["sessionId"].as_string();
}

// Enables the test's own top-level page session; its auto-attach is what makes Chromium announce
// the child frame to the manager.
awaitable<model::Result<void>> configure_page(const CdpClient& client, const std::string& session) {
  for (const char* method : {"Page.enable", "Runtime.enable", "Network.enable"}) {
    json::Value empty = json::Object{};
    KESTRANE_CO_TRY(co_await client.command(method, empty, session));
  }
  KESTRANE_CO_TRY(co_await client.command("Target.setAutoAttach", auto_attach_parameters(), session));
  co_return model::Result<void>();
}

// Subscribes before navigating, so the load event cannot arrive before the receiver exists; the
// first Page.loadEventFired on the page's navigation channel ends the wait.
awaitable<model::Result<void>> navigate(const CdpClient& client, const PageEvents& page, const std::string& session,
                                        std::string url) {
  CdpEventReceiver navigation = page.channels().navigation.subscribe();
  json::Value params = json::Object{{"url", url}};
  KESTRANE_CO_TRY(co_await client.command("Page.navigate", params, session));
  while (true) {
    auto event = co_await navigation.recv();
    if (!event) co_return base::err(KestraneError("kestrane.browser.cdp_event_lag", event.error().text()));
    if (event.value().method_name() == "Page.loadEventFired") co_return model::Result<void>();
  }
}

// Returns result.value from the reply; with await_promise false the reply does not wait for a
// returned promise, so a fetch started here is left running.
awaitable<model::Result<json::Value>> evaluate(const CdpClient& client, const std::string& session,
                                               std::string expression, bool await_promise = true) {
  json::Value params = json::Object{
      {"expression", expression}, {"awaitPromise", await_promise}, {"returnByValue", true}, {"userGesture", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value result, co_await client.command("Runtime.evaluate", params, session));
  co_return result["result"]["value"];
}

// Waits (generously) until the manager lists `count` frames or records an error.
awaitable<model::Result<std::vector<browser::AttachedFrame>>> frames_when(const FrameTargetManager& manager,
                                                                          std::size_t count) {
  // 500 polls of 20 ms allow about ten seconds; an error from frames ends the wait early.
  for (int i = 0; i < 500; ++i) {
    auto frames = co_await manager.frames();
    if (!frames || frames.value().size() >= count) co_return frames;
    co_await sleep_ms(20);
  }
  co_return co_await manager.frames();
}

class TargetManagerBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  // The root page embeds /child under the localhost host name, a different site from the page's
  // own URL, so Chromium announces it as a separate target.
  void SetUp() override {
    kestrane::testing::ChromiumTest::SetUp();
    ASSERT_TRUE(server.start());
    server.serve("/", "<!doctype html><iframe src=\"" + server.url("/child", "localhost") + "\"></iframe>");
    server.serve("/child", "<!doctype html><p>child</p>");
    server.serve("/worker", "<!doctype html><p>worker page</p>");
    server.serve("/data", "{}", "application/json");
    client.emplace(run_awaitable(io, CdpClient::connect(browser().websocket_url())).value());
    session = run_awaitable(io, open_page(*client)).value();
    page = client->page_events(session);
  }
  void TearDown() override {
    if (manager) run_awaitable(io, manager->close());
    kestrane::testing::ChromiumTest::TearDown();
  }
  // The manager starts before configure_page turns on auto-attach, so its subscription exists when
  // the first announcement arrives.
  void start(std::uint64_t maximum_frames) {
    FrameTargetOptions options;
    options.maximum_frames = maximum_frames;
    options.maximum_targets = 16;
    options.install_collector = true;
    options.collector_script = std::string(collector_script());
    manager.emplace(FrameTargetManager::start_with_limits(io.get_executor(), *client, page, options));
    ASSERT_TRUE(run_awaitable(io, configure_page(*client, session)));
  }

  boost::asio::io_context io;
  kestrane::testing::HttpServer server;
  std::optional<CdpClient> client;
  std::string session;
  PageEvents page;
  std::optional<FrameTargetManager> manager;
};

TEST_F(TargetManagerBrowserTest, CrossSiteFrameIsListedAndFollowsThePolicy) {
  start(4);
  ASSERT_TRUE(run_awaitable(io, navigate(*client, page, session, server.url("/"))));
  // One frame is expected: the cross-site child of the root page.
  auto frames = run_awaitable(io, frames_when(*manager, 1));
  ASSERT_TRUE(frames) << frames.error().to_string();
  ASSERT_EQ(frames.value().size(), 1u);
  const browser::AttachedFrame& frame = frames.value()[0];
  EXPECT_EQ(frame.parent_session_id, session);
  // Chromium announces an out-of-process frame before its URL is known.
  // Configured and resumed: the frame installed the collector and its document loaded.
  auto marker = run_awaitable(io, evaluate(*client, frame.session_id,
                                           "__kestraneCollector.call('handshake', ['c', 'h', [], 1]).protocol.minor"));
  ASSERT_TRUE(marker) << marker.error().to_string();
  EXPECT_EQ(marker.value(), json::Value(5));

  // Interception pauses the frame's requests, delivered on the page's channel with the child session.
  CdpEventReceiver interception = page.channels().interception.subscribe();
  // With subresource interception on, the frame's fetch of /data pauses and its event arrives on
  // the page's interception channel.
  ASSERT_TRUE(run_awaitable(io, manager->apply_policy(PolicyChange::enable_fetch(true))));
  ASSERT_TRUE(run_awaitable(io, evaluate(*client, frame.session_id, "fetch('/data'); 1", false)));
  auto paused = run_awaitable(io, interception.recv());
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused.value().method_name(), "Fetch.requestPaused");
  ASSERT_TRUE(paused.value().session_id);
  EXPECT_EQ(*paused.value().session_id, frame.session_id);
  json::Value go = json::Object{{"requestId", *paused.value().params_value()["requestId"].as_string()}};
  // The paused request is continued so it does not stay pending into the next step.
  ASSERT_TRUE(run_awaitable(io, client->command("Fetch.continueRequest", go, frame.session_id)));

  // The block reaches the same child session, so the fetch rejects and the expression yields
  // "blocked".
  ASSERT_TRUE(run_awaitable(io, manager->apply_policy(PolicyChange::block_network())));
  auto fetched =
      run_awaitable(io, evaluate(*client, frame.session_id, "fetch('/data?2').then(() => 'loaded', () => 'blocked')"));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched.value(), json::Value("blocked"));
  // Neither policy change nor the frame's setup recorded an error.
  EXPECT_FALSE(run_awaitable(io, manager->error()));
}

TEST_F(TargetManagerBrowserTest, FrameLimitClosesTheFrame) {
  // With maximum_frames 0 the first child document is refused at the limit, closed, and recorded,
  // and the frame table stays empty.
  start(0);
  // The load may never complete once its frame is refused, so the test does not wait for it.
  json::Value params = json::Object{{"url", server.url("/")}};
  ASSERT_TRUE(run_awaitable(io, client->command("Page.navigate", params, session)));
  std::optional<KestraneError> error;
  // Polls for about ten seconds, sleeping only while no error is recorded.
  for (int i = 0; i < 500 && !error; ++i) {
    error = run_awaitable(io, manager->error());
    if (!error) run_awaitable(io, sleep_ms(20));
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "kestrane.frame.limit");
  // The limit detail carries the configured 0.
  EXPECT_EQ(*error->detail("limit"), json::Value(0));
  EXPECT_TRUE(manager->state_snapshot().frames.empty());
}

// Chromium announces no popup on a page session (only at browser level), so popup rejection is
// covered against the scripted peer.
TEST_F(TargetManagerBrowserTest, WorkerIsConfiguredAndResumed) {
  start(4);
  ASSERT_TRUE(run_awaitable(io, navigate(*client, page, session, server.url("/worker"))));
  auto worker =
      run_awaitable(io, evaluate(*client, session,
                                 "new Promise(resolve => {"
                                 "  const w = new Worker(URL.createObjectURL(new Blob(['postMessage(\"up\")'])));"
                                 "  w.onmessage = e => resolve(e.data);"
                                 "})"));
  ASSERT_TRUE(worker) << worker.error().to_string();
  EXPECT_EQ(worker.value(), json::Value("up"));
  // The worker answered, so it was resumed; the scan checks that it was also recorded as a Worker
  // target.
  bool worker_managed = false;
  for (const auto& [sid, target] : manager->state_snapshot().managed)
    worker_managed |= target.kind == TargetKind::Worker;
  EXPECT_TRUE(worker_managed);

  EXPECT_FALSE(run_awaitable(io, manager->error()));
}

}  // namespace
}  // namespace kestrane::chromium
