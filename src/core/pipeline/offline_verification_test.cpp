#include "core/pipeline/offline_verification.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "model/error/error.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::pipeline {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using browser::OfflineBrowserObservation;

// Fixture fields are declared in the order they must be built: the runtime and backend come before
// the engine that uses them, and TearDown drops the engine first.
class OfflineVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is built over the shared fake backend, so its page opens and closes show up in
    // backend->calls().
    auto engine = test::fake_engine_builder(backend).build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
    runtime = engine_->runtime();
    // Each job has its own token, so a cancel in one test cannot reach another.
    job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"),
                                     std::make_shared<JobControl>(async::CancellationToken()), nullptr);
    request = test::request_for();
    request.verification = model::policy::VerificationMode::Offline;
  }
  void TearDown() override { engine_.reset(); }

  // Uses a seven-byte report so the tests can see that verify_offline passes the given report
  // through and only sets its mode.
  boost::asio::awaitable<model::Result<model::VerificationReport>> verify() {
    model::VerificationReport report;
    report.bytes = 7;
    co_return co_await verify_offline(runtime, job, request, "<p>ok</p>", report);
  }
  // The staging file named in the browser's call.
  std::string staged_path() const {
    // Returns the path from the first matching call in the whole log, and an empty string when the
    // browser was never asked to load a staged file.
    for (const auto& call : backend->calls())
      if (call.rfind("verify_offline_url file://", 0) == 0)
        return call.substr(std::string("verify_offline_url file://").size());
    return {};
  }

  // Two workers let the cancellation test block its own thread while the job's task runs on the
  // runtime.
  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
  std::optional<Kestrane> engine_;
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<JobState> job;
  model::request::CaptureRequest request;
};

// A pass keeps the caller's byte count, removes the staging file and ends with the page's lease
// closed, leaving no page open.
TEST_F(OfflineVerifyTest, PassingCheckSetsOfflineModeAndLeavesNothingBehind) {
  auto report = run_awaitable(rt, verify());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->mode, model::policy::VerificationMode::Offline);
  EXPECT_EQ(report->bytes, 7u);
  const auto calls = backend->calls();
  ASSERT_FALSE(staged_path().empty());
  EXPECT_FALSE(std::filesystem::exists(staged_path()));
  EXPECT_EQ(calls.back(), "lease.close");
  EXPECT_EQ(backend->open_pages(), 0);
}

TEST_F(OfflineVerifyTest, FailuresCloseThePageAndRemoveTheStagingFile) {
  // The script reports one network request and one page error; the expected code shows that the
  // network finding is the one reported.
  backend->script().offline = {{"https://a.example/"}, {"boom"}, true};
  auto judged = run_awaitable(rt, verify());
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().code, "kestrane.verification.network");
  EXPECT_FALSE(std::filesystem::exists(staged_path()));
  EXPECT_EQ(backend->open_pages(), 0);

  // The script is reset to a clean observation, so the only failure left is the page open.
  backend->script().offline = {{}, {}, true};
  backend->fail_next("open_page", model::KestraneError("kestrane.browser.launch", "no"));
  auto open_failed = run_awaitable(rt, verify());
  ASSERT_FALSE(open_failed);
  // The open failure gets the offline-verification phase as a detail, which tells it apart from a
  // failure of the capture page.
  EXPECT_EQ(*open_failed.error().detail("capturePhase")->as_string(), "offline-verification");
}

// The file is staged while the page opens: a staging failure still decides, and the page opened beside
// it is closed.
TEST_F(OfflineVerifyTest, StagingFailureWinsAndClosesThePageOpenedBesideIt) {
  // Pointing TMPDIR at a directory that does not exist makes staging fail, and the previous value
  // is kept so it can be restored afterwards.
  testing::TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  // Runs once with a page that opens and once with a page whose open fails; in both cases the
  // staging error is the one returned.
  for (const bool open_fails : {false, true}) {
    if (open_fails) backend->fail_next("open_page", model::KestraneError("kestrane.browser.launch", "no"));
    auto verified = run_awaitable(rt, verify());
    ASSERT_FALSE(verified) << open_fails;
    EXPECT_EQ(verified.error().code, "kestrane.output.staging") << open_fails;
    EXPECT_EQ(backend->open_pages(), 0) << open_fails;
    EXPECT_TRUE(staged_path().empty()) << "the browser never loads an unstaged file";
    const auto calls = backend->calls();
    // Only when the page really opened does a page.close call have to appear.
    if (!open_fails) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "page.close"), calls.end());
    }
  }
  // Restores TMPDIR exactly, including removing it when it was unset before.
  if (saved)
    ::setenv("TMPDIR", previous.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(OfflineVerifyTest, CancellationWhileTheBrowserObservesClosesThePage) {
  // Stalling the load holds verification in the browser-observation phase until the cancel
  // arrives.
  backend->stall_next("verify_offline_url");
  auto handle = rt.spawn(verify());
  // Polls for up to 1000 × 5 ms = 5 s until the browser has been given the staged URL.
  for (int i = 0; i < 1000 && staged_path().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(staged_path().empty());
  // The file still exists while the browser observes, so its removal after the cancel is the
  // pipeline's own cleanup.
  EXPECT_TRUE(std::filesystem::exists(staged_path()));
  job->control()->request_cancel();
  handle.wait_blocking();
  auto result = handle.try_join();
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  // The cancellation code is returned, the staging file is removed and the page is closed.
  EXPECT_EQ((*result)->error().code, "kestrane.runtime.cancelled");
  EXPECT_FALSE(std::filesystem::exists(staged_path()));
  const auto calls = backend->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "page.close"), calls.end());
  EXPECT_EQ(backend->open_pages(), 0);
}

}  // namespace
}  // namespace kestrane::core::pipeline
