// The page session against real headless Chromium: creation, closing and the drop path.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <csignal>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "async/current.hpp"
#include "async/sleep.hpp"
#include "base/json/writer.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using boost::asio::awaitable;

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port) {
  // The socket is close-on-exec, so no process started later inherits it. The blocking connect
  // means a listener has accepted or refused by the time it returns.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success of the connect alone is the answer: nothing is sent, and the descriptor is closed
  // either way.
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The status line a proxy on 127.0.0.1:port answers to an absolute-form GET of `url` (empty when it
// closes without one); nullopt when nothing accepts on the port.
std::optional<std::string> proxy_status_line(std::uint16_t port, const std::string& url) {
  // This is the same loopback connect as in port_accepts. A refused connect returns nullopt, which
  // the abandoned-page test reads as the port having been released.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // With a ten-second receive timeout, a proxy that accepts but never answers ends the read loop
  // through a failing recv instead of blocking the asking thread.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Putting the full URL after GET (absolute form) is how a client addresses a forward proxy. The
  // Host header is the one HTTP/1.1 requires.
  std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[512];
  ssize_t n = 0;
  // Reads until a CRLF arrives or recv ends (peer closed, timeout or error). For "HTTP/1.1 403
  // Forbidden\r\n…" the result is "HTTP/1.1 403 Forbidden". Without any CRLF, find gives npos and
  // substr keeps the whole partial reply, which is empty when nothing came.
  while (reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    reply.append(buffer, n);
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Asks the browser itself (no session) for all of its browser contexts, so it sees contexts no
// page session is attached to. Non-string entries are skipped.
awaitable<model::Result<bool>> context_exists(const CdpClient& client, std::string id) {
  KESTRANE_CO_TRY_ASSIGN(json::Value contexts,
                         co_await client.command("Target.getBrowserContexts", json::Object{}, std::nullopt));
  for (const json::Value& each : *contexts["browserContextIds"].as_array())
    if (each.as_string() && *each.as_string() == id) co_return true;
  co_return false;
}

// Counts only targets of type "page" whose browserContextId equals `id`. Workers and other target
// types in the context are not counted.
awaitable<model::Result<std::size_t>> targets_in_context(const CdpClient& client, std::string id) {
  KESTRANE_CO_TRY_ASSIGN(json::Value targets,
                         co_await client.command("Target.getTargets", json::Object{}, std::nullopt));
  std::size_t count = 0;
  for (const json::Value& info : *targets["targetInfos"].as_array())
    if (info["type"].as_string() && *info["type"].as_string() == "page" && info["browserContextId"].as_string() &&
        *info["browserContextId"].as_string() == id)
      ++count;
  co_return count;
}

// Asks again after every answer until the context is gone (generous bound for a loaded machine).
awaitable<model::Result<bool>> context_gone_eventually(const CdpClient& client, std::string id) {
  // 1500 tries with a 20 ms sleep after each answer give at least 30 seconds before false. An
  // error means a getBrowserContexts command failed, not that the context lives.
  for (int i = 0; i < 1500; ++i) {
    KESTRANE_CO_TRY_ASSIGN(bool exists, co_await context_exists(client, id));
    if (!exists) co_return true;
    co_await async::sleep_for(std::chrono::milliseconds(20));
  }
  co_return false;
}

// Runs the expression straight over CDP in `session`, without going through ChromiumPage, so the
// test sees what the browser sees. With returnByValue, arrays and objects come back as JSON
// values.
awaitable<model::Result<json::Value>> evaluate(const CdpClient& client, const std::string& session,
                                               std::string expression) {
  json::Value params = json::Object{{"expression", expression}, {"returnByValue", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value result, co_await client.command("Runtime.evaluate", params, session));
  co_return result["result"]["value"];
}

// Each test gets its own io_context and a fresh CDP connection to the fixture's browser. Every
// asynchronous call is driven to completion on the test thread with run_awaitable on that context.
class PageBrowserTest : public kestrane::testing::ChromiumTest {
 protected:
  void SetUp() override {
    kestrane::testing::ChromiumTest::SetUp();
    client.emplace(run_awaitable(io, CdpClient::connect(browser().websocket_url())).value());
  }
  // set_owned_browser selects the owned path (a guard proxy is set up) or the remote path (none),
  // as the first two tests check. The limits are 8 frames and 16 targets, and resources of 1 << 20
  // = 1 MiB and 8 << 20 = 8 MiB.
  model::Result<std::unique_ptr<ChromiumPage>> create(bool owned, bool collector = true) {
    client->set_owned_browser(owned);
    PageOptions options;
    options.target_limits = {8, 16};
    options.resource_limits = {1 << 20, 8 << 20};
    options.install_collector = collector;
    return run_awaitable(
        io, ChromiumPage::create_with_target_limits(*client, model::policy::BrowserEnvironment{}, options));
  }

  boost::asio::io_context io;
  std::optional<CdpClient> client;
};

TEST_F(PageBrowserTest, OwnedPageRunsBehindItsProxyAndCloseLeavesNothing) {
  auto created = create(true);
  ASSERT_TRUE(created) << created.error().to_string();
  std::unique_ptr<ChromiumPage> page = std::move(created).value();
  ASSERT_TRUE(page->validating_proxy().has_value());
  const std::uint16_t port = page->validating_proxy()->port();
  const std::string context = page->browser_context_id();
  EXPECT_TRUE(port_accepts(port));
  // A newly created page is exactly one page target in its own context.
  EXPECT_EQ(run_awaitable(io, targets_in_context(*client, context)).value(), 1u);
  // Emulation and document-start scripts are in place.
  auto width =
      run_awaitable(io, evaluate(*client, page->session_id(), "[innerWidth, innerHeight, navigator.language]"));
  ASSERT_TRUE(width) << width.error().to_string();
  // The default BrowserEnvironment the fixture passes yields a 1440×900 viewport and en-US, as
  // pinned here.
  EXPECT_EQ(json::to_compact_string(width.value()), R"([1440,900,"en-US"])");
  EXPECT_EQ(
      run_awaitable(io, evaluate(*client, page->session_id(), "typeof globalThis.__kestraneCollector.call")).value(),
      json::Value("function"));
  // The base blocker leaves WebSocket alone in an owned browser (the proxy guards it).
  EXPECT_EQ(run_awaitable(io, evaluate(*client, page->session_id(), "typeof WebSocket.prototype.send")).value(),
            json::Value("function"));

  // close runs to completion before returning, so the context, its targets and the proxy's
  // listener are checked once, without polling.
  auto closed = run_awaitable(io, ChromiumPage::close(std::move(page)));
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_FALSE(run_awaitable(io, context_exists(*client, context)).value());
  EXPECT_EQ(run_awaitable(io, targets_in_context(*client, context)).value(), 0u);
  EXPECT_FALSE(port_accepts(port));
}

// With a remote browser there is no proxy, so the page's document-start blocker has to stop direct
// transports itself. The probe also checks that the blockers cannot be removed or overwritten.
TEST_F(PageBrowserTest, RemoteBrowserPageBlocksDirectTransports) {
  auto created = create(false, false);
  ASSERT_TRUE(created) << created.error().to_string();
  std::unique_ptr<ChromiumPage> page = std::move(created).value();
  EXPECT_FALSE(page->validating_proxy().has_value());
  const std::string& session = page->session_id();
  const char* probe =
      "(() => { const out = [];"
      " for (const make of [() => new WebSocket('ws://127.0.0.1:9/'), () => new EventSource('/x'),"
      "                     () => new RTCPeerConnection()]) {"
      "   try { make(); out.push('constructed'); } catch (e) { out.push(e.name + ': ' + e.message); } }"
      " out.push(RTCPeerConnection.name);"
      " out.push(String(delete globalThis.WebSocket));"
      " try { 'use strict'; (function () { 'use strict'; globalThis.WebSocket = 1; })(); out.push('assigned'); }"
      " catch (e) { out.push(e.name); }"
      " out.push(typeof globalThis.__kestraneCollector);"
      " return out; })()";
  auto result = run_awaitable(io, evaluate(*client, session, probe));
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string blocked = "SecurityError: Kestrane blocked a direct network transport.";
  // The three constructors throw the blocker's SecurityError, and RTCPeerConnection keeps its
  // name. Delete returns false (the property is non-configurable), and the strict-mode assignment
  // throws TypeError (non-writable). The collector is absent because it was created with
  // collector=false.
  json::Value expected = json::Array{blocked, blocked, blocked, "RTCPeerConnection", "false", "TypeError", "undefined"};
  EXPECT_EQ(json::to_compact_string(result.value()), json::to_compact_string(expected));
  ASSERT_TRUE(run_awaitable(io, ChromiumPage::close(std::move(page))));
}

TEST_F(PageBrowserTest, DroppedPageDisposesItsContextInTheBackground) {
  auto created = create(true);
  ASSERT_TRUE(created) << created.error().to_string();
  std::unique_ptr<ChromiumPage> page = std::move(created).value();
  const std::string context = page->browser_context_id();
  const std::uint16_t port = page->validating_proxy()->port();
  {
    // The scope makes io's executor the runtime current at the drop, which gives the destructor a
    // place to start its background disposal. The last-but-one test shows that nothing is sent
    // without one.
    async::CurrentExecutorScope scope(io.get_executor());
    page.reset();
  }
  // The background disposal only advances while io runs, which run_awaitable does during this
  // polling.
  auto gone = run_awaitable(io, context_gone_eventually(*client, context));
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_TRUE(gone.value());
  // The accept loop ends once the runtime has run its abort.
  EXPECT_FALSE(port_accepts(port));
}

// A page abandoned while a service worker of its context keeps fetching: until the context is disposed
// its proxy keeps the port (so no later listener there, such as the next page's proxy under another
// policy, can receive the worker's traffic) and refuses everything; the port is released afterwards.
TEST_F(PageBrowserTest, AnAbandonedPagesProxyHoldsItsPortAndRefusesUntilTheContextIsGone) {
  // The service worker fetches /beacon every 5 ms for as long as its context lives. It is the
  // traffic an abandoned proxy must keep receiving and refusing.
  kestrane::testing::HttpServer server;
  ASSERT_TRUE(server.start());
  server.serve("/sw.js", R"JS(
      self.addEventListener("install", () => self.skipWaiting());
      let n = 0;
      (async () => {
        for (;;) {
          try { await fetch("/beacon?" + n++, { cache: "no-store" }); } catch (e) {}
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
      })();)JS",
               "text/javascript");
  server.serve("/beacon", "ok", "text/plain");
  server.serve("/worker", "<!doctype html><script>navigator.serviceWorker.register('/sw.js')</script>");
  auto created = create(true, false);
  ASSERT_TRUE(created) << created.error().to_string();
  std::unique_ptr<ChromiumPage> page = std::move(created).value();
  base::Url url = base::Url::parse(server.url("/worker")).value();
  // Zero redirects are allowed; Load readiness waits for the load event of /worker.
  ASSERT_TRUE(run_awaitable(io, page->navigate(url, std::chrono::seconds(60), 0, model::policy::ReadinessMode::Load)));
  // The client runs on this thread: keep it running while waiting (its target manager resumes the worker).
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // io is run in 10 ms slices until three beacons have arrived, so the worker is known to be
  // fetching before the browser is stopped.
  while (server.hits("/beacon") < 3 && std::chrono::steady_clock::now() < started_by) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(server.hits("/beacon"), 3u) << "the service worker never fetched";
  const std::uint16_t port = page->validating_proxy()->port();
  const std::string context = page->browser_context_id();

  // With the browser process stopped the context cannot be disposed, while its worker (in the renderer,
  // fetching through the network service) goes on.
  struct Stopped {
    pid_t pid;
    ~Stopped() { ::kill(pid, SIGCONT); }
  };
  // Held in an optional so that resetting it resumes the browser. Its destructor also sends
  // SIGCONT when an ASSERT returns early, so the browser is never left stopped.
  std::optional<Stopped> stopped{Stopped{browser().pid()}};
  ASSERT_EQ(::kill(stopped->pid, SIGSTOP), 0);
  {
    async::CurrentExecutorScope scope(io.get_executor());
    page.reset();
  }
  // The clean-up is under way (its disposal cannot be answered): the port is still the proxy's, denying.
  std::optional<std::string> reply;
  const auto deny_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round runs io for 20 ms, then probes. The loop stops on a released port (nullopt) or a
  // 403. Otherwise, after 30 seconds, the last reply is what the assertions check.
  while (std::chrono::steady_clock::now() < deny_by) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    // The proxy answers on this thread's runtime: ask from another thread while it runs.
    auto asking = std::async(std::launch::async, proxy_status_line, port, server.url("/probe"));
    // io keeps running in 5 ms slices until the probe thread has its reply.
    while (asking.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    reply = asking.get();
    if (!reply || reply->find(" 403 ") != std::string::npos) break;
  }
  ASSERT_TRUE(reply) << "the proxy's port was released while its context still lived";
  EXPECT_NE(reply->find(" 403 "), std::string::npos) << *reply;
  // Snapshot of beacon hits. After 500 more ms of running io, an unchanged count shows the proxy
  // also refuses the worker's fetches, and zero /probe hits shows the probe itself never reached
  // the server.
  const std::size_t beacons = server.hits("/beacon");
  const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < quiet_until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.hits("/beacon"), beacons);
  EXPECT_EQ(server.hits("/probe"), 0u);

  // Once the browser runs again the context goes, and then the port.
  stopped.reset();
  auto gone = run_awaitable(io, context_gone_eventually(*client, context));
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_TRUE(gone.value());
  bool released = false;
  // Polls the port for up to about 30 seconds (1500 × 20 ms). The port is only released after the
  // context is gone.
  for (int i = 0; i < 1500 && !released; ++i) {
    released = !port_accepts(port);
    if (!released) run_awaitable(io, async::sleep_for(std::chrono::milliseconds(20)));
  }
  EXPECT_TRUE(released);
}

// No CurrentExecutorScope here: the drop has no runtime current, so the context must still exist
// afterwards.
TEST_F(PageBrowserTest, PageDroppedOutsideARuntimeSendsNothing) {
  auto created = create(true);
  ASSERT_TRUE(created) << created.error().to_string();
  std::unique_ptr<ChromiumPage> page = std::move(created).value();
  const std::string context = page->browser_context_id();
  page.reset();
  // A later command on the same connection is answered after anything sent before it.
  EXPECT_TRUE(run_awaitable(io, context_exists(*client, context)).value());
}

// Creation fails in configure, after the context was created. Identical context lists before and
// after show that discard_after_failure disposed it.
TEST_F(PageBrowserTest, FailedTargetCreationLeavesNoContext) {
  auto before = run_awaitable(io, client->command("Target.getBrowserContexts", json::Object{}, std::nullopt)).value();
  client->set_owned_browser(true);
  PageOptions options;
  options.target_limits = {8, 16};
  options.resource_limits = {1 << 20, 8 << 20};
  model::policy::BrowserEnvironment environment;
  environment.timezone = "Not/AZone";  // Emulation.setTimezoneOverride refuses it: configure fails
  auto created = run_awaitable(io, ChromiumPage::create_with_target_limits(*client, environment, options));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code.str(), "kestrane.browser.cdp_command");
  auto after = run_awaitable(io, client->command("Target.getBrowserContexts", json::Object{}, std::nullopt)).value();
  EXPECT_EQ(json::to_compact_string(before), json::to_compact_string(after));
}

// /r1 redirects through /r2 and /r3 to /final with 301, 302 and 307. /stuck embeds an image whose
// body never ends, so its load event never fires, though DOMContentLoaded does.
class NavigationBrowserTest : public PageBrowserTest {
 protected:
  void SetUp() override {
    PageBrowserTest::SetUp();
    ASSERT_TRUE(server.start());
    server.serve("/r1", kestrane::testing::HttpReply::redirect("/r2", 301));
    server.serve("/r2", kestrane::testing::HttpReply::redirect("/r3", 302));
    server.serve("/r3", kestrane::testing::HttpReply::redirect("/final", 307));
    server.serve("/final", "<!doctype html><p>final</p>");
    kestrane::testing::HttpReply hanging;
    hanging.content_type = "image/png";
    hanging.never_finish = true;
    hanging.chunks = {"x"};
    server.serve("/hang.png", hanging);
    server.serve("/stuck", "<!doctype html><p>stuck</p><img src=\"/hang.png\">");
    auto created = create(true);
    ASSERT_TRUE(created) << created.error().to_string();
    page = std::move(created).value();
  }
  // Closes the page when SetUp created one, and a failed close fails the test. The server is
  // stopped before the base TearDown.
  void TearDown() override {
    if (page) {
      EXPECT_TRUE(run_awaitable(io, ChromiumPage::close(std::move(page))));
    }
    server.stop();
    PageBrowserTest::TearDown();
  }
  model::Result<browser::NavigationOutcome> navigate(
      std::string path, std::uint32_t redirects, model::policy::ReadinessMode mode = model::policy::ReadinessMode::Load,
      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    base::Url url = base::Url::parse(server.url(path)).value();
    return run_awaitable(io, page->navigate(url, timeout, redirects, mode));
  }

  kestrane::testing::HttpServer server;
  std::unique_ptr<ChromiumPage> page;
};

TEST_F(NavigationBrowserTest, FollowsRedirectsUpToTheLimit) {
  // A limit of 3 exactly fits the three hops. The loop below shows that 0 and 2 both fall short.
  auto followed = navigate("/r1", 3);
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed.value().final_url, server.url("/final"));
  ASSERT_EQ(followed.value().redirects.size(), 3u);
  const browser::NavigationRedirect expected[] = {{server.url("/r1"), server.url("/r2"), 301},
                                                  {server.url("/r2"), server.url("/r3"), 302},
                                                  {server.url("/r3"), server.url("/final"), 307}};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(followed.value().redirects[i], expected[i]) << i;
  EXPECT_FALSE(followed.value().frame_id.empty());

  for (std::uint32_t limit : {0u, 2u}) {
    auto refused = navigate("/r1", limit);
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().code.str(), "kestrane.navigation.redirect_limit");
    EXPECT_EQ(refused.error().message, "navigation exceeded the configured redirect limit");
  }
}

TEST_F(NavigationBrowserTest, ReadinessEndsByItsDeadlineWhenTheLoadEventNeverComes) {
  // With a 3-second timeout, Load readiness must give up because /hang.png keeps the load event
  // from firing.
  auto timed_out = navigate("/stuck", 0, model::policy::ReadinessMode::Load, std::chrono::seconds(3));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code.str(), "kestrane.readiness.timeout");
  EXPECT_EQ(timed_out.error().message, "timed out waiting for `Page.loadEventFired`");
  // The same page is ready as soon as its DOM content is.
  auto ready = navigate("/stuck", 0, model::policy::ReadinessMode::DomContentLoaded);
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_EQ(ready.value().final_url, server.url("/stuck"));
}

TEST_F(NavigationBrowserTest, RendererCrashEndsTheNavigation) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The subscription is made before navigate starts, so the domContentEventFired event of this
  // navigation cannot be missed.
  CdpEventReceiver watch = page->events().channels().navigation.subscribe();
  const std::string session = page->session_id();
  // Crash the renderer once the stuck page's document is parsed (its load event never comes).
  auto crash = [&]() -> awaitable<void> {
    for (;;) {
      // An empty receive means the channel closed, so the crash is never sent.
      auto event = co_await watch.recv();
      if (!event) co_return;
      if (event.value().method_name() == "Page.domContentEventFired") break;
    }
    (void)co_await client->command_no_wait("Page.crash", json::Object{}, session);
  };
  base::Url url = base::Url::parse(server.url("/stuck")).value();
  // The && operator runs both coroutines concurrently and waits for both. Because crash yields
  // nothing, the combined result is navigate's.
  auto navigate_while_crashing = [&]() -> awaitable<model::Result<browser::NavigationOutcome>> {
    co_return co_await (page->navigate(url, std::chrono::seconds(60), 0, model::policy::ReadinessMode::Load) &&
                        crash());
  };
  auto both = run_awaitable(io, navigate_while_crashing());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code.str(), "kestrane.browser.target_crashed");
  EXPECT_EQ(both.error().message, "Chromium renderer crashed during navigation");
}

}  // namespace
}  // namespace kestrane::chromium::page
