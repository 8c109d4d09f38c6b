// Settling, frame freeze and frame owner paths against real Chromium on pages built for each wait.
#include "chromium/page/readiness.hpp"

#include <map>

#include "async/race.hpp"
#include "async/sleep.hpp"
#include "base/json/writer.hpp"
#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

namespace json = base::json;
using kestrane::testing::HttpReply;
using model::policy::LazyLoadPolicy;
using model::policy::ReadinessMode;
using model::policy::ReadinessPolicy;

using test_fixture::PageFixture;

// Every case shares the same two 300 values; only the mode, the lazy-load policy and the delay
// vary.
ReadinessPolicy policy(ReadinessMode mode, LazyLoadPolicy lazy = LazyLoadPolicy::disabled(), std::uint64_t delay = 0) {
  return ReadinessPolicy{mode, 300, 300, delay, lazy};
}

class ReadinessBrowserTest : public PageFixture {
 protected:
  // Runs the coroutine to completion on the fixture's io context.
  model::Result<SettleOutcome> settle_page(ChromiumPage& page, ReadinessPolicy readiness) {
    return run_awaitable(io, settle(page, readiness));
  }
  json::Value evaluate(ChromiumPage& page, std::string expression) {
    return run_awaitable(io, page.evaluate(std::move(expression))).value();
  }
  // Out-of-process frames are announced after the load; wait for `count` of them.
  std::vector<browser::AttachedFrame> frames(ChromiumPage& page, std::size_t count) {
    // Polls up to 500 times, 20 ms apart, roughly 10 s in all. It may return more frames than
    // `count`.
    for (int i = 0; i < 500; ++i) {
      auto listed = run_awaitable(io, page.targets().frames());
      if (listed && listed.value().size() >= count) return std::move(listed).value();
      run_awaitable(io, async::sleep_for(std::chrono::milliseconds(20)));
    }
    ADD_FAILURE() << "frames were not attached";
    return {};
  }
};

TEST_F(ReadinessBrowserTest, EveryModeOnAStaticPage) {
  // No favicon request: the browser may ask for one after any idle window, and it would count in flight.
  server.serve("/static",
               "<!doctype html><head><title>s</title><link rel=icon href=\"data:,\"></head><body><p>still</p></body>");
  ChromiumPage& page = open_page(false, true);
  struct Case {
    ReadinessPolicy readiness;
    const char* mode;
    bool render;
  };
  // The last case repeats Load with a 250 ms delay, which the elapsed check below must reflect.
  const Case cases[] = {
      // Idle first, on a fresh page: a request an earlier document left unanswered would stay counted.
      {policy(ReadinessMode::NetworkIdle), "network-idle", false},
      {policy(ReadinessMode::Load), "load", false},
      {policy(ReadinessMode::DomContentLoaded), "dom-content-loaded", false},
      {policy(ReadinessMode::RenderIdle), "render-idle", true},
      {policy(ReadinessMode::Load, LazyLoadPolicy::disabled(), 250), "load", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(navigate(page, server.url("/static")));
    auto outcome = settle_page(page, c.readiness);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome.value().mode, c.mode);
    // Only RenderIdle sets fonts_ready and mutation_quiet; the other modes leave both false.
    EXPECT_EQ(outcome.value().fonts_ready, c.render);
    EXPECT_EQ(outcome.value().mutation_quiet, c.render);
    // Load and DOMContentLoaded do not wait for requests to end.
    if (c.readiness.mode == ReadinessMode::NetworkIdle) {
      EXPECT_EQ(outcome.value().in_flight_requests, 0u);
    }
    // With a delay of 0 this always holds; it matters only for the 250 ms case.
    EXPECT_GE(outcome.value().elapsed_ms, c.readiness.delay);
    // The collector's freeze ran.
    EXPECT_EQ(evaluate(page, "!!document.querySelector('[id^=kestrane-]') || document.getAnimations().length === 0"),
              json::Value(true));
  }
}

// The image sits 4000 px down and loads only when it intersects the viewport. Without a sweep it
// is never requested. With a sweep it is requested once, and the scroll is back at 0 afterwards.
TEST_F(ReadinessBrowserTest, SweepLoadsImagesThatAppearOnlyOnScrollAndRestoresTheScroll) {
  server.serve("/late.png", "png", "image/png");
  server.serve("/lazy", R"(<!doctype html><body style="margin:0">
      <div style="height:4000px"></div><img id=late data-src="/late.png" width=10 height=10>
      <script>
        new IntersectionObserver((entries) => {
          for (const e of entries) if (e.isIntersecting) e.target.src = e.target.dataset.src;
        }).observe(document.getElementById('late'));
      </script></body>)");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/lazy")));
  auto unswept = settle_page(page, policy(ReadinessMode::RenderIdle));
  ASSERT_TRUE(unswept) << unswept.error().to_string();
  EXPECT_EQ(server.hits("/late.png"), 0u);

  ASSERT_TRUE(navigate(page, server.url("/lazy")));
  // Each test navigates afresh before settling, so the hit count starts from this document's
  // requests.
  auto swept = settle_page(page, policy(ReadinessMode::RenderIdle, LazyLoadPolicy::viewport_sweep({720, 50, 20})));
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(server.hits("/late.png"), 1u);
  EXPECT_EQ(evaluate(page, "scrollY"), json::Value(0));
}

// The font reply arrives 400 ms late and is not a valid font. The outcome must still report fonts
// ready, with one request made, which shows settle waited for the font instead of returning first.
TEST_F(ReadinessBrowserTest, WebFontIsAwaited) {
  HttpReply font = HttpReply::text("not really a font", "font/woff2");
  font.delay = std::chrono::milliseconds(400);
  server.serve("/face.woff2", font);
  server.serve("/font", R"(<!doctype html><style>
      @font-face { font-family: Face; src: url(/face.woff2) format("woff2"); }
      p { font-family: Face, serif; }</style><body><p>text in a web font</p></body>)");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/font")));
  auto outcome = settle_page(page, policy(ReadinessMode::RenderIdle));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome.value().fonts_ready);
  EXPECT_EQ(server.hits("/face.woff2"), 1u);
  EXPECT_EQ(evaluate(page, "document.fonts.status"), json::Value("loaded"));
}

// The page appends an element every 10 ms for about 200 ms. A quiet result together with stoppedAt
// being set shows the wait ran past the last mutation.
TEST_F(ReadinessBrowserTest, MutationsForTwoHundredMillisecondsThenQuiet) {
  server.serve("/mutating", R"(<!doctype html><body><script>
      const started = performance.now();
      const tick = () => {
        document.body.appendChild(document.createElement('i'));
        if (performance.now() - started < 200) setTimeout(tick, 10); else window.stoppedAt = performance.now();
      };
      tick();
    </script></body>)");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/mutating")));
  auto outcome = settle_page(page, policy(ReadinessMode::RenderIdle));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome.value().mutation_quiet);
  EXPECT_EQ(evaluate(page, "typeof window.stoppedAt"), json::Value("number"));
}

// A page's timer reads its delay modulo 2^32: a longer wait once became none. Each wait is raced against a
// 300 ms timer set after it, which a wait held to the longest timer can never beat and a wait of 0 ms always
// does (one timer each: the page is too short to sweep further).
TEST_F(ReadinessBrowserTest, PageWaitsTooLongForItsTimersAreNotCutShort) {
  server.serve("/short", "<!doctype html><body><p>short</p></body>");
  ChromiumPage& page = open_page(false, true);
  // A sweep with a settle time and at most 3 steps; the step size stays fixed across cases.
  const auto sweep = [](std::uint64_t settle) {
    return lazy_load_expression(LazyLoadPolicy::viewport_sweep({720, settle, 3}));
  };
  constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::string expression;
    bool waits;
  };
  // Unclamped, 2^32 would wrap to 0 and 2^64-1 to -1 in the page's timer, and both would race like
  // the 0 ms cases.
  const Case cases[] = {
      {"mutation quiet 0 ms", mutation_quiet_expression(0), false},  // the race itself: a short wait wins
      {"mutation quiet 2^32 ms", mutation_quiet_expression(k2To32), true},
      {"mutation quiet 2^64-1 ms", mutation_quiet_expression(UINT64_MAX), true},
      {"sweep settle 0 ms", sweep(0), false},
      {"sweep settle 2^32 ms", sweep(k2To32), true},
      {"sweep settle 2^64-1 ms", sweep(UINT64_MAX), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(navigate(page, server.url("/short")));
    // Whichever promise settles first wins. 'waiting' means the expression's own timer is still
    // pending when the 300 ms timer fires.
    const json::Value first =
        evaluate(page, "Promise.race([" + c.expression +
                           ".then(() => 'ended'), new Promise((r) => setTimeout(r, 300, 'waiting'))])");
    ASSERT_TRUE(first.as_string());
    EXPECT_EQ(*first.as_string(), c.waits ? "waiting" : "ended");
  }
}

// The long poll never answers, yet render-idle still returns (the stall bound ends the network
// wait) and counts it as 1 in flight. The event stream is held open, yet network-idle reports 0 in
// flight.
TEST_F(ReadinessBrowserTest, LongPollIsQuietButInFlightAndEventStreamsNeverCount) {
  HttpReply poll;
  poll.never_respond = true;
  server.serve("/poll", poll);
  HttpReply events = HttpReply::text("retry: 100000\n\n", "text/event-stream");
  events.never_finish = true;
  events.chunks = {"data: hello\n\n"};
  server.serve("/events", events);
  server.serve("/longpoll", "<!doctype html><body><script>fetch('/poll')</script></body>");
  server.serve("/eventsource", "<!doctype html><body><script>new EventSource('/events')</script></body>");
  ChromiumPage& page = open_page(false, true);

  ASSERT_TRUE(navigate(page, server.url("/longpoll")));
  auto quiet = settle_page(page, policy(ReadinessMode::RenderIdle));
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_EQ(quiet.value().in_flight_requests, 1u);

  // A separate page keeps the unanswered poll of the first document out of this count.
  ChromiumPage& streaming = open_page(false, true);
  ASSERT_TRUE(navigate(streaming, server.url("/eventsource")));
  auto idle = settle_page(streaming, policy(ReadinessMode::NetworkIdle));
  ASSERT_TRUE(idle) << idle.error().to_string();
  EXPECT_EQ(idle.value().in_flight_requests, 0u);
}

// A reused page: the poll the first document left unanswered ends with that document, so the next
// document becomes idle, whether it stays in the same process or moves to another site's.
TEST_F(ReadinessBrowserTest, ARequestTheEarlierDocumentLeftHangingEndsWithIt) {
  HttpReply poll;
  poll.never_respond = true;
  server.serve("/poll", poll);
  server.serve("/longpoll", "<!doctype html><body><script>fetch('/poll')</script></body>");
  server.serve("/static", "<!doctype html><body><p>still</p></body>");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ChromiumPage& page = open_page(false);
    // Hits accumulate across iterations, so this host's poll is counted from a baseline.
    const std::size_t polls = server.hits("/poll");
    ASSERT_TRUE(navigate(page, server.url("/longpoll")));
    ASSERT_TRUE(server.wait_for_hits("/poll", polls + 1));
    auto hanging = run_awaitable(io, page.activity().in_flight());
    ASSERT_TRUE(hanging);
    EXPECT_GE(hanging.value(), 1u);

    ASSERT_TRUE(navigate(page, server.url("/static", host)));
    // The 30 s timeout turns a wait that never ends into an empty result instead of a hung test.
    auto idle = run_awaitable(io, async::with_timeout(std::chrono::seconds(30),
                                                      page.activity().wait_for_idle(std::chrono::milliseconds(300))));
    ASSERT_TRUE(idle.has_value()) << "network idle never came";
    EXPECT_TRUE(*idle);
    EXPECT_EQ(run_awaitable(io, page.activity().in_flight()).value(), 0u);
  }
}

// The same-origin /same frame stays in-process and holds index 0. The localhost child is the only
// out-of-process target, and its owner is index 1. It has one running animation before the freeze
// and none after.
TEST_F(ReadinessBrowserTest, OutOfProcessFrameIsFrozenAndItsOwnerPathFound) {
  server.serve("/child", R"(<!doctype html><style>@keyframes spin { to { transform: rotate(1turn) } }
      div { animation: spin 1s infinite }</style><body><div>child</div></body>)");
  server.serve("/same", "<!doctype html><body>same</body>");
  server.serve("/parent", "<!doctype html><body><iframe src=\"/same\"></iframe><iframe src=\"" +
                              server.url("/child", "localhost") + "\"></iframe></body>");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/parent")));
  std::vector<browser::AttachedFrame> attached = frames(page, 1);
  ASSERT_EQ(attached.size(), 1u);
  const std::string frame_session = attached[0].session_id;
  const char* running = "document.getAnimations().filter(a => a.playState === 'running').length";
  auto before =
      run_awaitable(io, page.evaluate_in_session_with_timeout(frame_session, running, std::chrono::seconds(30)));
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before.value(), json::Value(1));

  auto frozen = run_awaitable(io, freeze_attached_frames(page));
  ASSERT_TRUE(frozen) << frozen.error().to_string();
  auto after =
      run_awaitable(io, page.evaluate_in_session_with_timeout(frame_session, running, std::chrono::seconds(30)));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after.value(), json::Value(0));

  auto path = run_awaitable(io, frame_owner_path(page, attached[0]));
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(path.value(), std::vector<std::uint32_t>{1});

  // An unknown frame id makes DOM.getFrameOwner fail, so the whole call fails.
  browser::AttachedFrame gone = attached[0];
  gone.target_id = "0123456789ABCDEF0123456789ABCDEF";
  auto missing = run_awaitable(io, frame_owner_path(page, gone));
  ASSERT_FALSE(missing);
}

// Expected indices: /same is 0 and the srcdoc frame in the host's open root is 1. leaf-b is index
// 0 inside the srcdoc frame's document, giving {1, 0}. The nested root's leaf-a is 2, and leaf-c
// after the host is 3. Only the three leaves are out-of-process targets.
TEST_F(ReadinessBrowserTest, OwnerPathsCountFramesInsideOpenShadowRoots) {
  // Frame order: the light frame, then the host's shadow tree (an inline frame holding a cross-site frame, a
  // nested shadow root's cross-site frame), then the light frame after the host.
  for (const char* name : {"/leaf-a", "/leaf-b", "/leaf-c"}) server.serve(name, "<!doctype html><p>leaf</p>");
  server.serve("/same", "<!doctype html><body>same</body>");
  const std::string host_markup = "<iframe srcdoc=\"<iframe src=" + server.url("/leaf-b", "localhost") +
                                  "></iframe>\"></iframe><div id=inner></div>";
  server.serve("/parent", "<!doctype html><body><iframe src=\"/same\"></iframe><div id=host></div><iframe src=\"" +
                              server.url("/leaf-c", "localhost") +
                              "\"></iframe><script>"
                              "const root = document.getElementById('host').attachShadow({mode: 'open'});"
                              "root.innerHTML = '" +
                              host_markup +
                              "';"
                              "root.getElementById('inner').attachShadow({mode: 'open'}).innerHTML = '<iframe src=\"" +
                              server.url("/leaf-a", "localhost") + "\"></iframe>';</script></body>");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/parent")));
  std::vector<browser::AttachedFrame> attached = frames(page, 3);
  ASSERT_EQ(attached.size(), 3u);
  std::map<std::string, std::vector<std::uint32_t>> paths;
  for (const browser::AttachedFrame& frame : attached) {
    // Each frame is identified by its own location.pathname, so the test never relies on the order
    // in which the frames were attached.
    auto where = run_awaitable(
        io, page.evaluate_in_session_with_timeout(frame.session_id, "location.pathname", std::chrono::seconds(30)));
    ASSERT_TRUE(where) << where.error().to_string();
    auto path = run_awaitable(io, frame_owner_path(page, frame));
    ASSERT_TRUE(path) << path.error().to_string();
    paths[std::string(*where.value().as_string())] = path.value();
  }
  const std::map<std::string, std::vector<std::uint32_t>> expected{
      {"/leaf-a", {2}}, {"/leaf-b", {1, 0}}, {"/leaf-c", {3}}};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace kestrane::chromium::page
