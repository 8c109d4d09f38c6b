/*
 * Tests collect_frame_observations and materialize_visual_fallbacks end to end on a fake browser
 * engine. The fixture opens a page, collects the given targets, and closes the page. The fake
 * backend returns scripted observations keyed by frame id and bitmaps keyed by fallback id. Tests
 * then look at the budget, the stored observations, the job's journal events, and the log of
 * observe and bitmap calls.
 */
#include "core/pipeline/observation.hpp"

#include <gtest/gtest.h>

#include "core/runtime/pages.hpp"
#include "model/error/error.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core::pipeline {

using kestrane::testing::run_awaitable;

namespace {

using model::policy::MissingResourcePolicy;

// Each scripted frame costs a fixed 100 payload bytes, which makes the payload totals easy to
// trace: three frames charge 300.
browser::ObservedFrame observed(std::string html, std::uint32_t frames, std::uint64_t nodes, std::uint64_t subtree,
                                std::vector<collector_protocol::VisualFallback> fallbacks = {}) {
  browser::ObservedFrame o;
  o.observation.html = std::move(html);
  o.observation.frames = frames;
  o.observation.nodes = nodes;
  o.observation.subtree_nodes = subtree;
  o.observation.visual_fallbacks = std::move(fallbacks);
  o.payload_bytes = 100;
  return o;
}

collector_protocol::VisualFallback fallback(std::string id, collector_protocol::VisualFallbackKind kind) {
  collector_protocol::VisualFallback f;
  f.id = std::move(id);
  f.kind = kind;
  return f;
}

class ObservationTest : public ::testing::Test {
 protected:
  // The engine is built around the shared fake backend, so scripts set in a test are seen by the
  // page that collect opens. The job's cancellation token is never triggered here.
  void SetUp() override {
    auto engine = test::fake_engine_builder(backend).build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
    job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"),
                                     std::make_shared<JobControl>(async::CancellationToken()), nullptr);
    request = test::request_for();
  }
  void TearDown() override { engine_.reset(); }

  // Opens a page on the fake browser, collects `targets` and closes the page.
  model::Result<void> collect(std::vector<ObservationTarget> targets) {
    return run_awaitable(rt, run_collect(std::move(targets)));
  }
  // The page is closed whether or not collection succeeded, and its close result is discarded. The
  // collection result is returned as is.
  boost::asio::awaitable<model::Result<void>> run_collect(std::vector<ObservationTarget> targets) {
    RuntimePageRequest page_request;
    page_request.capture_id = job->id().str();
    page_request.target_limit = 16;
    auto page = co_await open_page(engine_->runtime(), std::move(page_request));
    if (!page) co_return base::err(page.error());
    auto session = page->page();
    auto out = co_await collect_frame_observations(**session, *job, request, std::move(targets), budget, observations);
    (void)co_await std::move(*page).close();
    co_return out;
  }
  // Drains the job's journal as it stands, so events from earlier collect calls in the same test
  // are included.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    CaptureEvents stream(job->journal());
    std::optional<CaptureEvent> e;
    while (stream.poll(e) == CaptureEvents::Poll::Ready) out.push_back(e->to_json());
    return out;
  }
  // Keeps only the calls whose names start with observe_frame or capture_visual_fallback. The
  // backend's log is not cleared between runs.
  std::vector<std::string> page_calls() {
    std::vector<std::string> out;
    for (const auto& c : backend->calls())
      if (c.rfind("observe_frame", 0) == 0 || c.rfind("capture_visual_fallback", 0) == 0) out.push_back(c);
    return out;
  }

  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
  std::optional<Kestrane> engine_;
  std::shared_ptr<JobState> job;
  model::request::CaptureRequest request;
  // Default limits. The frames-limit test shows the default frames limit is 256.
  capture::CaptureBudget budget{model::policy::CaptureLimits{}};
  FrameObservations observations;
};

// Targets are passed top first, yet observation goes 3, 2, 1 by depth. Frames total 1+1+2=4, nodes
// total the subtrees 9+2+4=15, and payload is 3×100=300.
TEST_F(ObservationTest, DeepestFramesFirstEachChargedAndReported) {
  backend->script().observations[1] = observed("<p>top", 1, 5, 9);
  backend->script().observations[2] = observed("<p>a", 1, 2, 2);
  backend->script().observations[3] = observed("<p>b", 2, 3, 4);
  ASSERT_TRUE(collect({{"top", 1, 0}, {"a", 2, 1}, {"b", 3, 2}}));
  EXPECT_EQ(page_calls(), (std::vector<std::string>{"observe_frame 3", "observe_frame 2", "observe_frame 1"}));
  EXPECT_EQ(budget.frames_used(), 4u);
  EXPECT_EQ(budget.nodes_used(), 15u);
  EXPECT_EQ(budget.payload_bytes_used(), 300u);
  const auto evs = events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_NE(evs[0].find("\"frameId\":3"), std::string::npos);
  EXPECT_NE(evs[0].find("\"nodes\":3"), std::string::npos);  // its own nodes, not the subtree's
  EXPECT_NE(evs[2].find("\"frameId\":1"), std::string::npos);
  ASSERT_EQ(observations.size(), 3u);
  EXPECT_EQ(observations.at("top").html, "<p>top");  // no fallback: left untouched
}

// 300 frames is over the default 256. The bitmap for c1 was still requested, but no event was
// emitted and nothing was stored.
TEST_F(ObservationTest, FramesBudgetFailsAfterTheBitmapsAndBeforeTheReport) {
  backend->script().observations[1] = observed("<canvas data-kestrane-visual-fallback=\"c1\"></canvas>", 300, 1, 1,
                                               {fallback("c1", collector_protocol::VisualFallbackKind::Canvas)});
  auto out = collect({{"top", 1, 0}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "kestrane.resource.limit");
  EXPECT_EQ(out.error().message, "Frames budget exceeded");
  EXPECT_EQ(out.error().detail("attempted")->as_u64(), 300u);
  EXPECT_EQ(out.error().detail("limit")->as_u64(), 256u);
  EXPECT_EQ(page_calls(), (std::vector<std::string>{"observe_frame 1", "capture_visual_fallback c1"}));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(observations.empty());
}

// Collection order observes the child (depth 1) first. It charges 100 bytes, and top then tries
// 200 against 150. In the nodes run the child's subtree of 11 is the first charge over 10, and the
// budget's own message is returned.
TEST_F(ObservationTest, PayloadAndNodeLimits) {
  request.limits.artifact_bytes = 150;
  budget = capture::CaptureBudget(request.limits);
  backend->script().observations[1] = observed("<p>1", 1, 1, 1);
  backend->script().observations[2] = observed("<p>2", 1, 1, 1);
  auto payload = collect({{"top", 1, 0}, {"child", 2, 1}});
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().code, "kestrane.collector.payload_limit");
  EXPECT_EQ(payload.error().detail("attempted")->as_u64(), 200u);

  request.limits = {};
  request.limits.nodes = 10;
  budget = capture::CaptureBudget(request.limits);
  observations.clear();
  backend->script().observations[2] = observed("<p>2", 1, 1, 11);
  auto nodes = collect({{"top", 1, 0}, {"child", 2, 1}});
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message, "Nodes budget exceeded");
  EXPECT_EQ(nodes.error().detail("attempted")->as_u64(), 11u);
}

// c1's bytes {1,2,3} encode to "AQID". fail_next makes only the first bitmap call fail, and that
// call is for c1.
TEST_F(ObservationTest, FallbacksBecomePicturesOrPlaceholdersByPolicy) {
  const std::string html =
      "<canvas data-kestrane-visual-fallback=\"c1\"></canvas><img data-kestrane-visual-fallback=\"v1\">";
  backend->script().observations[1] = observed(html, 1, 2, 2,
                                               {fallback("c1", collector_protocol::VisualFallbackKind::Canvas),
                                                fallback("v1", collector_protocol::VisualFallbackKind::Video)});
  backend->script().fallback_images["c1"] = {1, 2, 3};
  backend->fail_next("capture_visual_fallback",
                     model::KestraneError::from_parts(model::ErrorCode::from_static("kestrane.browser.screenshot"),
                                                      "first", model::ErrorStage::Collection, false));
  // The first bitmap (c1) fails under "fail": that error, and the second is never asked for.
  request.content.missing_resources = MissingResourcePolicy::Fail;
  auto failed = collect({{"top", 1, 0}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.browser.screenshot");
  EXPECT_EQ(page_calls(), (std::vector<std::string>{"observe_frame 1", "capture_visual_fallback c1"}));

  // Under "warn" the video bitmap fails: placeholder plus warning; the canvas gets its picture.
  request.content.missing_resources = MissingResourcePolicy::Warn;
  budget = capture::CaptureBudget(request.limits);
  // A 2000-byte bitmap against a 1000-byte resource limit makes v1 fail. The budget is rebuilt
  // before this because the earlier run had already charged it.
  backend->script().fallback_images["v1"] = std::vector<std::uint8_t>(2000, 0);
  request.limits.resource_bytes = 1000;
  ASSERT_TRUE(collect({{"top", 1, 0}}));
  const auto& o = observations.at("top");
  EXPECT_TRUE(o.visual_fallbacks.empty());
  EXPECT_NE(o.html.find("src=\"data:image/png;base64,AQID\""), std::string::npos) << o.html;
  EXPECT_NE(o.html.find("src=\"data:image/svg+xml;base64,"), std::string::npos) << o.html;
  EXPECT_EQ(o.html.find("data-kestrane-visual-fallback"), std::string::npos);
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0].code, "kestrane.video.capture_failed");
  EXPECT_EQ(o.warnings[0].message.rfind("video bitmap capture failed: ", 0), 0u);
}

}  // namespace
}  // namespace kestrane::core::pipeline
