/*
 * Runs capture_frames end to end against a scripted fake browser on a two-thread runtime. Each
 * test edits the script or the request, calls capture, and checks three things: the result, the
 * job's events rendered as JSON strings, and the backend's recorded calls. The fixture first
 * advances the job to WaitingForBrowser, because capture_frames begins with the move to
 * Navigating.
 */
#include "core/pipeline/frame_capture.hpp"

#include <gtest/gtest.h>

#include "model/error/error.hpp"
#include "testing/core/pipeline_test_support.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core::pipeline {

using kestrane::testing::run_awaitable;

namespace {

constexpr const char* kPageUrl = "http://93.184.216.34/page";

// Builds an observation of the fixed page URL with scroll position 3,4, one frame and five nodes;
// tests supply the warnings and frame owners.
browser::ObservedFrame observed(std::string html, std::vector<collector_protocol::ObservationWarning> warnings = {},
                                std::vector<collector_protocol::FrameOwnerObservation> owners = {}) {
  browser::ObservedFrame o;
  o.observation.html = std::move(html);
  o.observation.base_url = kPageUrl;
  o.observation.viewport.scroll_x = "3";
  o.observation.viewport.scroll_y = "4";
  o.observation.frames = 1;
  o.observation.nodes = 5;
  o.observation.subtree_nodes = 5;
  o.observation.warnings = std::move(warnings);
  o.observation.frame_owners = std::move(owners);
  return o;
}

struct Outcome {
  model::Result<CapturedPage> page;
  std::vector<std::string> events;  // "type" or "type:detail"
  std::vector<std::string> calls;
};

class FrameCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Observation 1 is the top frame's; the default request targets the same page.
    script.observations[1] = observed("<html><head></head><body><p>top</p></body></html>");
    request = test::request_for(kPageUrl);
  }

  // Events are read only after the run has finished, by polling the journal until it stops
  // reporting Ready.
  Outcome capture() {
    auto job = testing_support::new_job();
    // Frame capture starts where the driver leaves the job: waiting for the browser.
    EXPECT_TRUE(job->transition(model::CaptureStatus::Validating));
    EXPECT_TRUE(job->transition(model::CaptureStatus::WaitingForBrowser));
    auto page = run_awaitable(rt, run(job));
    Outcome out{std::move(page), {}, calls_};
    CaptureEvents stream(job->journal());
    std::optional<CaptureEvent> e;
    while (stream.poll(e) == CaptureEvents::Poll::Ready) out.events.push_back(e->to_json());
    return out;
  }

  // A guard that cannot be built ends the run with its error. Calls are copied before the page is
  // closed, so the close never shows up in what tests inspect.
  boost::asio::awaitable<model::Result<CapturedPage>> run(std::shared_ptr<JobState> job) {
    auto fake = co_await testing_support::open_fake_page(script);
    auto guard = browser::NetworkGuard::create(request.network, request.url);
    if (!guard) co_return base::err(guard.error());
    auto captured = co_await capture_frames(*fake.page, job, request, *guard);
    calls_ = fake.backend->calls();
    (void)co_await fake.page->close();
    co_return captured;
  }

  // Returns events.size() when nothing matches; tests compare against that to assert presence or
  // order.
  static std::size_t index_of(const std::vector<std::string>& events, std::string_view needle) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].find(needle) != std::string::npos) return i;
    return events.size();
  }

  async::Runtime rt{{.worker_threads = 2}};
  testing::FakeBrowserScript script;
  model::request::CaptureRequest request;
  std::vector<std::string> calls_;
};

TEST_F(FrameCaptureTest, RedirectsAreReportedRedactedBeforeReadiness) {
  // The first redirect carries a query parameter that must not appear in its event.
  script.navigation.redirects = {{std::string(kPageUrl) + "?token=secret", "http://93.184.216.34/b", 301},
                                 {"http://93.184.216.34/b", "http://93.184.216.34/c", 302}};
  script.navigation.final_url = "http://93.184.216.34/c";
  auto out = capture();
  ASSERT_TRUE(out.page) << out.page.error().to_string();
  const auto first = index_of(out.events, "navigation.redirected");
  ASSERT_LT(first, out.events.size());
  EXPECT_NE(out.events[first].find("\"status\":301"), std::string::npos);
  EXPECT_EQ(out.events[first].find("secret"), std::string::npos);
  EXPECT_NE(out.events[first + 1].find("\"status\":302"), std::string::npos);
  // Both redirect events come before readiness.changed, so they are emitted during navigation.
  EXPECT_LT(first + 1, index_of(out.events, "readiness.changed"));
  EXPECT_EQ(out.page->source.final_url.str(), "http://93.184.216.34/c");
  EXPECT_EQ(out.page->view_state.scroll_x, "3");
  EXPECT_EQ(out.page->frames, 1u);
  const auto& t = out.page->timings;
  // Frame capture sets only navigation, readiness, collection and resources; every other timing
  // must still be zero, checked through their sum.
  EXPECT_EQ(t.total + t.validation + t.browser + t.transform + t.encoding + t.verification + t.commit, 0u);
}

TEST_F(FrameCaptureTest, FileFramesThroughARemoteBrowserAreRefusedBeforeFreezing) {
  // Only the second URL starts with the lowercase file: prefix the check looks for, and it fails
  // the capture as a remote file.
  script.attached_frames = {{"s-upper", "t1", script.page_session_id, "FILE:///etc/passwd"},
                            {"s-file", "t2", script.page_session_id, "file:///etc/passwd"}};
  request.browser = model::request::BrowserSpec::remote(*base::Url::parse("http://127.0.0.1:9222/"));
  auto out = capture();
  ASSERT_FALSE(out.page);
  EXPECT_EQ(out.page.error().code, "kestrane.input.remote_file");
  // No freeze call in the log shows the refusal came before frames were frozen.
  EXPECT_EQ(std::find(out.calls.begin(), out.calls.end(), "freeze_attached_frames"), out.calls.end());
}

TEST_F(FrameCaptureTest, EmptySelectionFailsAfterObservationAndBeforeRendering) {
  request.content.scope = model::policy::CaptureScope::Selection;
  auto out = capture();
  ASSERT_FALSE(out.page);
  EXPECT_EQ(out.page.error().code, "kestrane.selection.empty");
  // A frame.collected event shows observation ran before the selection check failed.
  EXPECT_LT(index_of(out.events, "frame.collected"), out.events.size());

  // With one selected range, the same capture succeeds.
  script.observations[1].observation.selection.ranges = 1;
  EXPECT_TRUE(capture().page);
}

TEST_F(FrameCaptureTest, InvalidBaseUrlFailsBeforeTheFrameIsRendered) {
  script.observations[1].observation.base_url = "not a url";
  auto out = capture();
  ASSERT_FALSE(out.page);
  EXPECT_EQ(out.page.error().code, "kestrane.collector.base_url");
}

TEST_F(FrameCaptureTest, RetainedChildrenAreEmbeddedAndAccountForCrossOriginWarnings) {
  const std::string top = script.page_session_id;
  script.attached_frames = {{"child-a", "ta", top, "http://93.184.216.34/a"},
                            {"child-b", "tb", top, "http://93.184.216.34/b"}};
  script.owner_paths = {{"ta", {0}}, {"tb", {1}}};
  const collector_protocol::ObservationWarning cross{"kestrane.frame.cross_origin",
                                                     "frame read through its own session"};
  // The top frame raises three cross-origin warnings and names two owners; child a raises one
  // warning and child b none.
  script.observations[1] = observed("<html><head></head><body><iframe></iframe><iframe></iframe></body></html>",
                                    {cross, cross, cross}, {{{0}, {0}}, {{1}, {1}}});
  script.observations[2] = observed("<html><head></head><body><p>child a</p></body></html>", {cross});
  script.observations[3] = observed("<html><head></head><body><p>child b</p></body></html>");
  auto out = capture();
  ASSERT_TRUE(out.page) << out.page.error().to_string();
  // The top frame keeps one of its three (two retained children account for two); child a keeps its own.
  ASSERT_EQ(out.page->warnings.size(), 2u);
  // Warnings follow rendering order: child a (frame 2) is rendered before the top frame (frame 1).
  EXPECT_EQ(out.page->warnings[0].frame_id->value, 2u);
  EXPECT_EQ(out.page->warnings[1].frame_id->value, 1u);
  // Three observed frames and no template or empty frames give 3.
  EXPECT_EQ(out.page->frames, 3u);
  EXPECT_NE(out.page->html.find("child a"), std::string::npos);
  EXPECT_NE(out.page->html.find("child b"), std::string::npos);
  EXPECT_NE(out.page->html.find("data-kestrane-frame-id=\"2\""), std::string::npos);
  // Deepest first: both children are observed before the top frame.
  std::vector<std::string> observed_order;
  for (const auto& c : out.calls)
    if (c.rfind("observe_frame", 0) == 0) observed_order.push_back(c);
  EXPECT_EQ(observed_order, (std::vector<std::string>{"observe_frame 2", "observe_frame 3", "observe_frame 1"}));
}

}  // namespace
}  // namespace kestrane::core::pipeline
