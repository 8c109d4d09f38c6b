/*
 * Runs jobs end to end on a three-worker runtime with a fake browser backend and a scripted
 * pipeline whose flags pick each path: success, failure, panic, parking on the token and claiming
 * the commit, optionally slowly. Tests check each outcome's single result, terminal event and
 * status, which of token, deadline and commit claim decides a race, refusals at start, the
 * diagnostics bundle on failure, and that the registry empties and counts the jobs served.
 */
#include "core/capture_service/job.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using model::CaptureStatus;

// A scripted pipeline: each job walks to `reach`, then waits for `release` (or its token), then
// claims the commit when asked and returns its script's result.
struct Script {
  bool wait_for_token = false;  // park until the job's token is cancelled
  // When false the pipeline never claims, so a cancelled token yields the pipeline's own error.
  bool claim_commit = true;
  std::chrono::milliseconds commit_time{0};  // time spent "committing" after the claim
  bool fail = false;
  // Thrown after Started is emitted, which the job reports as kestrane.internal.panic.
  bool panic = false;
  // Counts runs across every job of an engine, since all its jobs share this script.
  std::atomic<int> runs{0};
};

boost::asio::awaitable<CaptureResult> scripted(std::shared_ptr<Script> script, std::shared_ptr<JobState> job) {
  ++script->runs;
  EXPECT_TRUE(job->transition(CaptureStatus::Validating));
  job->emit(event::Started{});
  if (script->panic) throw std::logic_error("scripted panic");
  // Any exception from the wait is swallowed, so the script always reaches the checks below.
  if (script->wait_for_token) {
    try {
      co_await job->control()->token().cancelled();
    } catch (...) {
    }
  }
  // This error becomes the source of the stored cancellation error.
  if (job->control()->token().is_cancelled() && !script->claim_commit) {
    co_return base::err(test::pipeline_error("stopped at a cancellation point"));
  }
  if (script->fail) co_return base::err(test::pipeline_error());
  if (script->claim_commit) {
    // A refused claim is returned as the pipeline's error; under a Cancel decision it becomes the
    // source of "capture was cancelled".
    if (auto claimed = job->claim_commit(); !claimed) co_return base::err(std::move(claimed).error());
    // The sleep after a successful claim lets a cancel request or deadline arrive while the job is
    // committing.
    if (script->commit_time.count() > 0) co_await async::sleep_for(script->commit_time);
  }
  // The walk ends in Committing, from which record_outcome moves to Succeeded.
  for (auto s : {CaptureStatus::WaitingForBrowser, CaptureStatus::Navigating, CaptureStatus::WaitingForReadiness,
                 CaptureStatus::Collecting, CaptureStatus::ResolvingResources, CaptureStatus::Transforming,
                 CaptureStatus::Encoding, CaptureStatus::Verifying, CaptureStatus::Committing}) {
    EXPECT_TRUE(job->transition(s));
  }
  co_return test::receipt_for(job->id());
}

CapturePipeline pipeline_of(std::shared_ptr<Script> script) {
  // Every job of the engine runs the same script object; runtime and request are ignored.
  return [script](std::shared_ptr<RuntimeState>, std::shared_ptr<JobState> job, model::request::CaptureRequest) {
    return scripted(script, std::move(job));
  };
}

std::vector<std::string> drain_types(CaptureEvents events, async::Runtime& rt) {
  // The stream is a coroutine parameter so it lives in the frame; next() yields nothing after the
  // terminal event, which ends the loop.
  return run_awaitable(rt, [](CaptureEvents stream) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto e = co_await stream.next()) out.emplace_back(e->type());
    co_return out;
  }(std::move(events)));
}

class JobTest : public ::testing::Test {
 protected:
  std::optional<Kestrane> make(std::shared_ptr<Script> script) {
    auto engine = test::fake_engine_builder(backend).pipeline(pipeline_of(std::move(script))).build();
    EXPECT_TRUE(engine) << engine.error();
    return std::move(*engine);
  }
  CaptureJob start(const Kestrane& engine, model::request::CaptureRequest request = test::request_for()) {
    auto job = run_awaitable(rt, engine.capture_service().start(std::move(request)));
    EXPECT_TRUE(job) << job.error();
    return std::move(*job);
  }
  CaptureResult result(const CaptureJob& job) { return run_awaitable(rt, job.result()); }

  async::Runtime rt{{.worker_threads = 3}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
};

// The result is out before the job's task unregisters the job.
boost::asio::awaitable<void> jobs_drained(const RuntimeState& runtime) {
  for (;;) {
    // The waiter is registered before the count is read, so a drain between the read and the wait
    // still wakes it; the loop re-checks after each wake.
    auto ticket = runtime.jobs_drained().register_waiter();
    if (runtime.job_count() == 0) co_return;
    co_await ticket.wait();
  }
}

TEST_F(JobTest, PipelineSuccessRecordsOneResultEventAndStatus) {
  auto script = std::make_shared<Script>();
  auto engine = make(script);
  CaptureJob job = start(*engine);
  auto out = result(job);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->capture_id, job.id());
  EXPECT_EQ(job.status(), CaptureStatus::Succeeded);
  // Drained after the result, and already ending in capture.succeeded because that event is
  // emitted before the result.
  EXPECT_EQ(drain_types(job.events(), rt), (std::vector<std::string>{"capture.started", "capture.succeeded"}));
  // Copies for every holder, before and after the end.
  CaptureJob again = job;
  auto copy = result(again);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *out);
  // Unregistering follows the result, so the count is awaited rather than read at once.
  run_awaitable(rt, jobs_drained(*engine->runtime()));
  EXPECT_EQ(engine->runtime()->job_count(), 0u);
  EXPECT_EQ(engine->runtime()->jobs_served(), 1u);
}

TEST_F(JobTest, RaceOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Script&, model::request::CaptureRequest&)> setup;
    bool cancel_after_start;
    CaptureStatus status;
    const char* code;
    const char* message;
  };
  // Traces: the token case returns its own error, kept as source; with duration 50 and no cancel
  // the deadline takes Cancel and cancels the token, giving a timeout; with a cancel request first
  // the deadline finds Cancel and it stays a cancellation; a plain failure is stored as is; a
  // claim after cancel is refused and that refusal becomes the source.
  const Case cases[] = {
      {"token wins: pipeline's error becomes the source",
       [](Script& s, auto&) { s.wait_for_token = true, s.claim_commit = false; }, true, CaptureStatus::Cancelled,
       "kestrane.runtime.cancelled", "capture was cancelled"},
      {"deadline wins",
       [](Script& s, auto& r) { s.wait_for_token = true, s.claim_commit = false, r.limits.duration = 50; }, false,
       CaptureStatus::Cancelled, "kestrane.runtime.timeout", "capture exceeded its total deadline"},
      {"deadline after a cancel request is a cancellation",
       [](Script& s, auto& r) { s.wait_for_token = true, s.claim_commit = false, r.limits.duration = 300; }, true,
       CaptureStatus::Cancelled, "kestrane.runtime.cancelled", "capture was cancelled"},
      {"pipeline fails", [](Script& s, auto&) { s.fail = true; }, false, CaptureStatus::Failed,
       "kestrane.navigation.failed", "the page went away"},
      {"claim after cancel fails the claim", [](Script& s, auto&) { s.wait_for_token = true; }, true,
       CaptureStatus::Cancelled, "kestrane.runtime.cancelled", "capture was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    auto request = test::request_for();
    c.setup(*script, request);
    auto engine = make(script);
    CaptureJob job = start(*engine, request);
    if (c.cancel_after_start) job.request_cancel();
    auto out = result(job);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(job.status(), c.status);
    if (c.status == CaptureStatus::Cancelled) {
      ASSERT_TRUE(out.error().source);
      // For the timeout this requires retryable; for other codes the expression reduces to the
      // flag itself, so any value passes.
      EXPECT_EQ(out.error().retryable, std::string(c.code) == "kestrane.runtime.timeout" || out.error().retryable);
      auto types = drain_types(job.events(), rt);
      EXPECT_EQ(types.back(), "capture.cancelled");
    }
  }
}

TEST_F(JobTest, CommitClaimedBeforeCancelOrDeadlineRunsToItsEnd) {
  auto script = std::make_shared<Script>();
  // Timeline: the pipeline claims Commit at once, then sleeps 200 ms; the cancel request at about
  // 20 ms and the deadline both find Commit and change nothing.
  script->commit_time = 200ms;
  auto request = test::request_for();
  request.limits.duration = 50;  // passes while the job is committing
  auto engine = make(script);
  CaptureJob job = start(*engine, request);
  run_awaitable(rt, []() -> boost::asio::awaitable<void> { co_await async::sleep_for(20ms); }());
  job.request_cancel();
  auto out = result(job);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(job.status(), CaptureStatus::Succeeded);
  // A cancel request against a Commit decision leaves the token uncancelled.
  EXPECT_FALSE(job.state()->control()->token().is_cancelled());
  auto again = job.state()->claim_commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "capture commit decision was already claimed");
}

TEST_F(JobTest, PanicBecomesAFailedJob) {
  auto script = std::make_shared<Script>();
  script->panic = true;
  auto engine = make(script);
  CaptureJob job = start(*engine);
  // run_pipeline_into publishes an empty outcome, run_job throws on it and job_task records the
  // panic.
  auto out = result(job);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "kestrane.internal.panic");
  EXPECT_EQ(out.error().message, "the capture task stopped after an unexpected internal failure");
  EXPECT_EQ(job.status(), CaptureStatus::Failed);
  EXPECT_EQ(drain_types(job.events(), rt).back(), "capture.failed");
  run_awaitable(rt, jobs_drained(*engine->runtime()));
  EXPECT_EQ(engine->runtime()->jobs_served(), 1u);
}

TEST_F(JobTest, RepeatedIdentifierAndClosedEngineAreRefused) {
  // Returns the same id for every start, so the second start collides with the still-registered
  // first job.
  struct Fixed : CaptureIdGenerator {
    model::CaptureId id = model::CaptureId::generate(std::chrono::system_clock::now());
    model::CaptureId next_capture_id() override { return id; }
    std::string debug_description() const override { return "Fixed"; }
  };
  auto script = std::make_shared<Script>();
  script->wait_for_token = true;
  script->claim_commit = false;
  auto engine =
      test::fake_engine_builder(backend).pipeline(pipeline_of(script)).capture_ids(std::make_shared<Fixed>()).build();
  ASSERT_TRUE(engine);
  CaptureJob first = start(*engine);
  auto second = run_awaitable(rt, engine->capture_service().start(test::request_for()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "kestrane.runtime.job");
  EXPECT_EQ(second.error().message, "capture ID generator returned an active capture ID");
  EXPECT_EQ(engine->runtime()->job_count(), 1u);

  // Closing cancels the parked job through the root token; a start after close is refused before
  // any id is drawn.
  ASSERT_TRUE(run_awaitable(rt, engine->close()));
  EXPECT_EQ(first.status(), CaptureStatus::Cancelled);
  auto late = run_awaitable(rt, engine->capture_service().start(test::request_for()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "kestrane.runtime.closed");
}

TEST_F(JobTest, InvalidRequestIsRefusedUnchangedAndAutoTakesTheEngineBrowser) {
  auto script = std::make_shared<Script>();
  auto engine = test::fake_engine_builder(backend)
                    .pipeline([](std::shared_ptr<RuntimeState>, std::shared_ptr<JobState> job,
                                 model::request::CaptureRequest request) -> boost::asio::awaitable<CaptureResult> {
                      // start_job replaced the Auto browser with the engine's default, built from
                      // browser_path, before the pipeline sees the request.
                      EXPECT_EQ(request.browser.kind(), model::request::BrowserSpec::Kind::Executable);
                      (void)job->claim_commit();
                      co_return test::receipt_for(job->id());
                    })
                    .browser_path("/usr/bin/chromium")
                    .build();
  ASSERT_TRUE(engine);
  auto bad = test::request_for();
  // A zero duration fails validation; start returns exactly validate's error without registering a
  // job.
  bad.limits.duration = 0;
  auto refused = run_awaitable(rt, engine->capture_service().start(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), bad.validate().error());
  CaptureJob job = start(*engine);
  (void)result(job);
}

TEST_F(JobTest, FailedJobWritesADiagnosticsBundle) {
  testing::TempDir dir;
  auto script = std::make_shared<Script>();
  script->fail = true;
  auto engine = make(script);
  // The URL's password and token value must not reach the bundle, which stores the sanitised
  // request.
  auto request = test::request_for("https://user:pw@example.com/?access_token=abc");
  // A nested directory not yet present; the checks below expect it created with mode 0700.
  request.diagnostics.directory = model::PortablePath(dir.path().string() + "/diag/nested");
  CaptureJob job = start(*engine, request);
  auto out = result(job);
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().diagnostics_path);
  EXPECT_EQ(out.error().diagnostics_path->str(),
            dir.path().string() + "/diag/nested/" + job.id().str() + ".diagnostics.json");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path().string() + "/diag/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(out.error().diagnostics_path->str());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The bundle records the final status and the events recorded before it, including
  // capture.started.
  EXPECT_NE(text.find("\"state\": \"failed\""), std::string::npos);
  EXPECT_NE(text.find("\"type\": \"capture.started\""), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("abc"), std::string::npos);

  // A job that succeeds writes none; one without a directory has neither path nor detail.
  auto ok_script = std::make_shared<Script>();
  auto ok_engine = make(ok_script);
  // Same diagnostics directory, but a succeeding job writes no bundle: only failed, cancelled and
  // panic paths attach diagnostics.
  CaptureJob ok = start(*ok_engine, request);
  ASSERT_TRUE(result(ok));
  std::ifstream none(dir.path().string() + "/diag/nested/" + ok.id().str() + ".diagnostics.json");
  EXPECT_FALSE(none.good());
  // The default request has no diagnostics directory, so the failure carries neither a path nor a
  // diagnosticsError detail.
  CaptureJob plain = start(*engine);
  auto plain_out = result(plain);
  ASSERT_FALSE(plain_out);
  EXPECT_FALSE(plain_out.error().diagnostics_path);
  EXPECT_FALSE(plain_out.error().detail("diagnosticsError"));
}

TEST_F(JobTest, ManyConcurrentJobsEachEndOnceAndAreCounted) {
  auto script = std::make_shared<Script>();
  script->wait_for_token = true;
  script->claim_commit = false;
  auto engine = make(script);
  std::vector<CaptureJob> jobs;
  for (int i = 0; i < 32; ++i) jobs.push_back(start(*engine));
  // Every second job is cancelled by request and close cancels the rest through the root token, so
  // all 32 end as "capture was cancelled".
  for (int i = 0; i < 32; i += 2) jobs[i].request_cancel();
  ASSERT_TRUE(run_awaitable(rt, engine->close()));
  std::set<std::string> ids;
  for (auto& job : jobs) {
    auto out = result(job);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "capture was cancelled");
    ids.insert(job.id().str());
  }
  // Distinct ids, 32 jobs served and 32 pipeline runs show each job ran once and was counted once.
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(engine->runtime()->jobs_served(), 32u);
  EXPECT_EQ(script->runs.load(), 32);
}

}  // namespace
}  // namespace kestrane::core
