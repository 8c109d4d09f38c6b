/*
 * Tests the scripted fake browser backend through the same lease, context and page interfaces that
 * callers use, driving each coroutine to completion with run_awaitable. The tests check what the
 * fake records and counts: the call log, the open lease, context and page counters, and the
 * selection the running browser keeps. They also check scripted failures, which are used up one
 * per call, and the byte and frame limits the page operations enforce.
 */
#include "testing/fake_browser.hpp"

#include <gtest/gtest.h>

#include "testing/run_awaitable.hpp"

namespace kestrane::testing {
namespace {

// A minimal acquisition request; the fake compares headless and the browser choice against the
// running browser's selection.
browser::BrowserAcquireRequest acquire_request(bool headless = true) {
  browser::BrowserAcquireRequest r;
  r.capture_id = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  r.headless = headless;
  return r;
}

// The whole body and the number of chunks it came in.
boost::asio::awaitable<model::Result<std::pair<std::string, int>>> drain(browser::BodyStream& body) {
  std::pair<std::string, int> out;
  while (true) {
    auto item = co_await body.next();
    if (!item) break;
    if (!*item) co_return base::err(std::move(*item).error());
    out.first.append((*item)->begin(), (*item)->end());
    ++out.second;
  }
  co_return out;
}

class FakeBrowserTest : public ::testing::Test {
 protected:
  std::unique_ptr<browser::BrowserLease> lease() {
    auto l = run_awaitable(backend.acquire(acquire_request(), token));
    EXPECT_TRUE(l) << l.error();
    return std::move(*l);
  }
  // The fake context already holds its single page, so the open page count rises as soon as this
  // returns.
  std::unique_ptr<browser::BrowserContext> context(browser::BrowserLease& l) {
    browser::BrowserContextRequest request;
    auto c = run_awaitable(l.create_context(request, token));
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  FakeBrowserBackend backend;
  async::CancellationToken token;
};

TEST_F(FakeBrowserTest, CancelledAcquisitionLeavesTheBrowserAlone) {
  async::CancellationToken cancelled;
  cancelled.cancel();
  // The cancellation is checked after the call is logged but before the selection is stored, so
  // the browser stays not running.
  auto r = run_awaitable(backend.acquire(acquire_request(), cancelled));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.browser.acquisition_cancelled");
  EXPECT_EQ(r.error().message, "browser acquisition was cancelled");
  EXPECT_FALSE(backend.browser_running());
  EXPECT_FALSE(run_awaitable(backend.active_browser()));

  auto l = lease();
  EXPECT_TRUE(run_awaitable(backend.active_browser()));
  // The lease above started the browser headless; asking for a headed one now differs in headless
  // and conflicts.
  auto conflict = run_awaitable(backend.acquire(acquire_request(false), token));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "kestrane.browser.selection_conflict");
  auto refused = run_awaitable(l->create_context(browser::BrowserContextRequest{}, cancelled));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.browser.acquisition_cancelled");
}

TEST_F(FakeBrowserTest, ContextHandsOutItsPageOnce) {
  auto l = lease();
  auto c = context(*l);
  auto page = run_awaitable(c->open_page(token));
  ASSERT_TRUE(page);
  // The first open_page moved the page out of the context, so the second call finds none.
  auto again = run_awaitable(c->open_page(token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "kestrane.browser.context");
  EXPECT_EQ(again.error().message, "browser context already opened its page");
  // The page was handed out: closing the context leaves it alone.
  ASSERT_TRUE(run_awaitable(c->close()));
  EXPECT_EQ(backend.open_pages(), 1);
  ASSERT_TRUE(run_awaitable((*page)->close()));
  ASSERT_TRUE(run_awaitable(l->close()));
  EXPECT_EQ(backend.open_pages(), 0);
  EXPECT_EQ(backend.open_contexts(), 0);
  EXPECT_EQ(backend.open_leases(), 0);
}

TEST_F(FakeBrowserTest, ClosingAContextClosesAPageNeverOpened) {
  auto l = lease();
  auto c = context(*l);
  // A page counts as open before open_page is ever called, because the context builds it when the
  // context is created.
  EXPECT_EQ(backend.open_pages(), 1);
  ASSERT_TRUE(run_awaitable(c->close()));
  EXPECT_EQ(backend.open_pages(), 0);
  // Closing the context also closes the page it still holds, and the log shows that after the
  // context's own entry.
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"acquire", "create_context", "context.close", "page.close"}));

  ASSERT_TRUE(run_awaitable(backend.close()));
  EXPECT_FALSE(run_awaitable(backend.active_browser()));
  ASSERT_TRUE(run_awaitable(backend.close()));  // nothing running: still succeeds
}

TEST_F(FakeBrowserTest, DoctorAnswersItsScriptedReportOrFails) {
  backend.script().doctor_report.ready = true;
  auto report = run_awaitable(backend.doctor(model::request::BrowserSpec::automatic()));
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->ready);

  // A queued failure is used by the next call to that operation only; both the succeeding and the
  // failing call appear in the log.
  backend.fail_next("backend.doctor", model::KestraneError("kestrane.browser.unavailable", "x"));
  auto failed = run_awaitable(backend.doctor(model::request::BrowserSpec::automatic()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.browser.unavailable");
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"backend.doctor", "backend.doctor"}));
}

TEST_F(FakeBrowserTest, AttachedFrameBound) {
  // The frames are scripted out of order and the fake returns them sorted, so t1, scripted second,
  // comes first.
  backend.script().attached_frames = {{"s2", "t2", "s0", "https://b.test/"}, {"s1", "t1", "s0", "https://a.test/"}};
  auto l = lease();
  auto c = context(*l);
  auto page = std::move(*run_awaitable(c->open_page(token)));
  auto frames = run_awaitable(page->attached_frames_bounded(2));
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].target_id, "t1");

  backend.script().attached_frames.resize(1);
  // With one frame and a bound of zero, 1 > 0 trips the limit, and the error carries the bound as
  // its limit detail.
  auto over = run_awaitable(page->attached_frames_bounded(browser::attached_frame_bound(0)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "kestrane.frame.limit");
  EXPECT_EQ(over.error().message, "frame count exceeds the configured limit");
  EXPECT_EQ(over.error().detail("limit")->as_u64(), 0u);
  EXPECT_EQ(browser::attached_frame_bound(0), 0u);
  EXPECT_EQ(browser::attached_frame_bound(256), 255u);

  // A scripted frame manager error takes precedence over the frame list and is returned unchanged.
  backend.script().frame_manager_error = model::KestraneError("kestrane.frame.detached", "gone");
  EXPECT_EQ(run_awaitable(page->attached_frames_bounded(10)).error().message, "gone");
}

TEST_F(FakeBrowserTest, ScriptedPageOperations) {
  FakeResource css;
  css.body = "p { color: red }";
  // "p { color: red }" is 16 bytes, so 4-byte chunks give the 4 chunks checked below.
  css.chunk_bytes = 4;
  css.media_type = "text/css";
  backend.script().resources["https://a.test/s.css"] = css;
  backend.fail_next("settle", model::KestraneError("kestrane.readiness.timeout", "slow"));
  auto l = lease();
  auto c = context(*l);
  auto page = std::move(*run_awaitable(c->open_page(token)));

  auto url = *base::Url::parse("https://a.test/s.css");
  auto loaded = run_awaitable(page->load_resource_in_session("s", "f", url, 1000));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->media_type, "text/css");
  auto body = run_awaitable(drain(*loaded->body));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->first, css.body);
  EXPECT_EQ(body->second, 4);
  // A 3-byte limit is below the 16-byte body, so the load fails before any body stream is made.
  EXPECT_EQ(run_awaitable(page->load_resource_in_session("s", "f", url, 3)).error().code, "kestrane.resource.limit");

  auto request = model::request::CaptureRequest::builder("https://a.test/");
  ASSERT_TRUE(request);
  auto built = std::move(*request).build();
  ASSERT_TRUE(built);
  // The failure scripted for settle is used by the first call, so the second succeeds.
  EXPECT_EQ(run_awaitable(page->settle(*built)).error().message, "slow");
  EXPECT_TRUE(run_awaitable(page->settle(*built)));

  auto guard = browser::NetworkGuard::create(model::policy::NetworkPolicy::server(), url);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(run_awaitable(page->enable_network_guard(*guard, {}, url)));
  // Once enabled, the fake checks each navigation URL against the stored guard; the test expects
  // the server policy to refuse the loopback address.
  auto blocked = run_awaitable(page->navigate_page(*base::Url::parse("http://127.0.0.1/"),
                                                   model::policy::ReadinessMode::Load, 20, std::chrono::seconds(1)));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "kestrane.navigation.address_blocked");
  auto nav = run_awaitable(page->navigate_page(url, model::policy::ReadinessMode::Load, 20, std::chrono::seconds(1)));
  ASSERT_TRUE(nav);
  // With no final URL scripted, the fake reports the URL that was requested.
  EXPECT_EQ(nav->final_url, "https://a.test/s.css");
}

}  // namespace
}  // namespace kestrane::testing
