/*
 * Runs run_pipeline end to end against a fake browser and checks the stage order, the emitted
 * events, the receipt and the encoded manifest. It also covers the second page used for offline
 * verification, failures before any browser work, closing the page on every path and cancellation
 * during navigation. The fixture scripts one top-frame observation, builds an engine over the
 * shared backend, and inspects the job's event journal and the backend's call log after each run.
 */
#include "core/pipeline/pipeline.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "core/pipeline/policy_digest.hpp"
#include "document/artifact/inspect.hpp"
#include "model/error/error.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::pipeline {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using model::CaptureStatus;

// A public address literal: the standard policy admits it without name resolution.
constexpr const char* kPageUrl = "http://93.184.216.34/page";

// This observation is the one the fake browser returns for the top frame; its two warnings, its
// 12.5 vertical scroll and its text are checked later in the receipt and manifest.
browser::ObservedFrame top_observation() {
  browser::ObservedFrame o;
  o.observation.doctype = "<!DOCTYPE html>";
  o.observation.html = "<html><head><title>t</title></head><body><p>captured text</p></body></html>";
  o.observation.base_url = kPageUrl;
  o.observation.viewport.scroll_x = "0";
  o.observation.viewport.scroll_y = "12.5";
  o.observation.frames = 1;
  o.observation.nodes = 7;
  o.observation.subtree_nodes = 7;
  o.observation.warnings = {{"kestrane.page.notice", "first"}, {"kestrane.page.notice", "second"}};
  o.payload_bytes = 64;
  return o;
}

// The runtime and backend are declared before the engine so they outlive it, and TearDown drops
// the engine first.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keyed by 1, which matches the frame id the receipt's warnings carry.
    backend->script().observations[1] = top_observation();
    auto engine = test::fake_engine_builder(backend).build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
    job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"),
                                     std::make_shared<JobControl>(async::CancellationToken()), nullptr);
    request = test::request_for(kPageUrl);
    // Static is the default here; tests that need the second page switch to offline themselves.
    request.verification = model::policy::VerificationMode::Static;
  }
  void TearDown() override { engine_.reset(); }

  model::Result<model::CaptureReceipt> run() {
    return run_awaitable(rt, run_pipeline(engine_->runtime(), job, request));
  }
  // Drains every event already in the job's journal through a fresh stream, so each call sees the
  // whole history from the start.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    CaptureEvents stream(job->journal());
    std::optional<CaptureEvent> e;
    while (stream.poll(e) == CaptureEvents::Poll::Ready) out.emplace_back(e->type());
    return out;
  }
  std::vector<std::string> events_json() {
    std::vector<std::string> out;
    CaptureEvents stream(job->journal());
    std::optional<CaptureEvent> e;
    while (stream.poll(e) == CaptureEvents::Poll::Ready) out.push_back(e->to_json());
    return out;
  }
  // Counts the backend calls that start with `prefix`, since calls carry arguments after the call
  // name.
  long count_calls(std::string_view prefix) {
    const auto calls = backend->calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }

  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
  std::optional<Kestrane> engine_;
  std::shared_ptr<JobState> job;
  model::request::CaptureRequest request;
};

// A successful run leaves the job in Committing, because the job task, not the pipeline, records
// success.
TEST_F(PipelineTest, StaticCaptureRunsEveryStageInOrder) {
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(job->status(), CaptureStatus::Committing);
  // Navigation, readiness and frame events come from frame capture; the two warning events match
  // the observation's two warnings.
  EXPECT_EQ(event_types(),
            (std::vector<std::string>{"capture.started", "browser.ready", "navigation.started", "readiness.changed",
                                      "frame.collected", "warning", "warning", "transform.started", "artifact.encoding",
                                      "verification.started"}));
  // One page only: static verification opens no second one.
  EXPECT_EQ(count_calls("create_context"), 1);
  EXPECT_EQ(count_calls("verify_offline_url"), 0);
  EXPECT_EQ(backend->open_pages(), 0);

  EXPECT_EQ(receipt->schema_version, 2u);
  EXPECT_EQ(receipt->capture_id, job->id());
  const auto& memory = std::get<model::ReceiptArtifact::InMemory>(receipt->artifact.value);
  // The in-memory artifact's digest must match a fresh SHA-256 of its content.
  EXPECT_EQ(memory.sha256, model::ContentDigest(base::sha256(memory.content)));
  EXPECT_EQ(receipt->verification.mode, model::policy::VerificationMode::Static);
  EXPECT_EQ(receipt->verification.bytes, memory.content.size());
  const auto events = events_json();
  // The artifact.encoding event carries the written byte count, which equals the artifact's size.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "{\"type\":\"artifact.encoding\",\"captureId\":\"" + job->id().str() +
                          "\",\"bytes\":" + std::to_string(memory.content.size()) + "}"),
            events.end());
  ASSERT_EQ(receipt->warnings.size(), 2u);
  ASSERT_TRUE(receipt->warnings[0].frame_id);
  EXPECT_EQ(receipt->warnings[0].frame_id->value, 1u);

  auto manifest = document::inspect_html(base::as_string_view(memory.content));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->generator.name, "Kestrane");
  EXPECT_EQ(manifest->generator.version, "0.0.6");
  EXPECT_EQ(manifest->capture_policy_sha256, *capture_policy_digest(request));
  EXPECT_EQ(manifest->warning_codes, (std::vector<std::string>{"kestrane.page.notice", "kestrane.page.notice"}));
  EXPECT_EQ(manifest->verification_mode, model::policy::VerificationMode::Static);
  EXPECT_EQ(manifest->view_state.scroll_y, "12.5");
  EXPECT_EQ(manifest->frames, 1u);
  EXPECT_EQ(manifest->source, receipt->source);
  EXPECT_EQ(manifest->source.requested_url.str(), kPageUrl);
  EXPECT_NE(base::as_string_view(memory.content).find("captured text"), std::string_view::npos);
}

TEST_F(PipelineTest, OfflineModeVerifiesOnASecondPage) {
  request.verification = model::policy::VerificationMode::Offline;
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(receipt->verification.mode, model::policy::VerificationMode::Offline);
  EXPECT_EQ(count_calls("create_context"), 2);
  EXPECT_EQ(count_calls("verify_offline_url file://"), 1);

  // The second run scripts a page error and writes to a file output, so the refused check must
  // leave the output directory empty.
  backend->script().offline = {{}, {"ReferenceError: x"}, true};
  // A new job is needed because the first run already claimed its commit.
  job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAW"),
                                   std::make_shared<JobControl>(async::CancellationToken()), nullptr);
  testing::TempDir dir;
  request.output = model::request::FileOutput{model::PortablePath((dir / "a.html").string())};
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.verification.page_error");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "staged file discarded";
}

TEST_F(PipelineTest, EarlyFailuresLeaveNoBrowserWork) {
  // Cancelled before the run: fails at the first move, without an event, a writer or a page.
  job->control()->request_cancel();
  auto cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "kestrane.runtime.cancelled");
  EXPECT_EQ(job->status(), CaptureStatus::Created);
  EXPECT_TRUE(event_types().empty());
  EXPECT_TRUE(backend->calls().empty());

  // A destination the conflict policy refuses fails at the writer, after "capture.started".
  testing::TempDir dir;
  // The destination already exists, so the writer refuses it at step 4 and its old contents are
  // untouched.
  testing::write_file(dir / "taken.html", "old");
  job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAW"),
                                   std::make_shared<JobControl>(async::CancellationToken()), nullptr);
  request.output = model::request::FileOutput{model::PortablePath((dir / "taken.html").string())};
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"capture.started"}));
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_EQ(testing::read_file(dir / "taken.html"), "old");
}

TEST_F(PipelineTest, PageIsClosedWhateverFrameCaptureReturns) {
  const model::KestraneError navigation_error("kestrane.navigation.failed", "nav");
  const model::KestraneError close_error = model::KestraneError::from_parts(
      model::ErrorCode::from_static("kestrane.browser.close"), "close", model::ErrorStage::Browser, false);
  // Frame capture and close both fail: frame capture's error.
  backend->fail_next("navigate_page", navigation_error);
  backend->fail_next("page.close", close_error);
  auto both = run();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "nav");
  EXPECT_EQ(count_calls("page.close"), 1);

  // Frame capture succeeds and the close fails: the close error, and nothing is encoded.
  job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAW"),
                                   std::make_shared<JobControl>(async::CancellationToken()), nullptr);
  // Here only the close fails; its error ends the run before the transform.
  backend->fail_next("page.close", close_error);
  auto closed = run();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "close");
  const auto types = event_types();
  EXPECT_EQ(std::find(types.begin(), types.end(), "transform.started"), types.end());
}

TEST_F(PipelineTest, CancellationDuringFrameCaptureClosesThePage) {
  // Stalls navigation so the cancel arrives while the capture page is open.
  backend->stall_next("navigate_page");
  auto handle = rt.spawn(run_pipeline(engine_->runtime(), job, request));
  // Polls for up to 2000 × 5 ms = 10 s until navigation has started.
  for (int i = 0; i < 2000 && count_calls("navigate_page") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count_calls("navigate_page"), 1);
  job->control()->request_cancel();
  handle.wait_blocking();
  auto result = handle.try_join();
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((*result)->error().code, "kestrane.runtime.cancelled");
  // The cancelled run still closes its page exactly once.
  EXPECT_EQ(count_calls("page.close"), 1);
  EXPECT_EQ(backend->open_pages(), 0);
}

TEST_F(PipelineTest, ACommitAlreadyClaimedIsRefusedAndNothingIsInstalled) {
  testing::TempDir dir;
  request.output = model::request::FileOutput{model::PortablePath((dir / "a.html").string())};
  // Claiming the decision in advance makes the pipeline's own claim fail just before commit, so no
  // file is installed.
  ASSERT_TRUE(job->claim_commit());
  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "kestrane.runtime.job");
  EXPECT_EQ(second.error().message, "capture commit decision was already claimed");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

}  // namespace
}  // namespace kestrane::core::pipeline
