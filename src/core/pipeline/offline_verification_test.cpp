#include "core/pipeline/offline_verification.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "core/offline/proven_artifact.hpp"
#include "testing/core/test_support.hpp"
#include "model/error/error.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::pipeline {

using kestrane::testing::run_awaitable;

namespace {

using namespace std::chrono_literals;
using browser::OfflineBrowserObservation;

std::vector<std::string> strings_of(const base::json::Value* value) {
  std::vector<std::string> out;
  if (!value) return out;
  for (const auto& item : *value->as_array()) out.push_back(*item.as_string());
  return out;
}

TEST(OfflineJudgement, NetworkThenPageErrorThenStability) {
  struct Case {
    const char* name;
    OfflineBrowserObservation observation;
    const char* code;  // nullptr: passes
  };
  const Case cases[] = {
      {"silent and stable", {{}, {}, true}, nullptr},
      {"unparsable attempt is not counted", {{"not a url"}, {}, true}, nullptr},
      {"attempt wins over a page error", {{"https://a.example/x"}, {"boom"}, false}, "kestrane.verification.network"},
      {"page error wins over instability", {{"::"}, {"TypeError: x"}, false}, "kestrane.verification.page_error"},
      {"unstable", {{}, {}, false}, "kestrane.verification.unstable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto judged = judge_offline_observation(c.observation);
    if (!c.code) {
      EXPECT_TRUE(judged);
      continue;
    }
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, c.code);
  }

  auto two = judge_offline_observation({{"https://a.example/?token=secret", "%%", "http://b.example/p"}, {}, true});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "artifact attempted a network request during offline verification");
  EXPECT_EQ(two.error().detail("attemptedRequests")->as_u64(), 2u);
  const auto urls = strings_of(two.error().detail("attemptedUrls"));
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].find("secret"), std::string::npos);
  EXPECT_NE(urls[0].find("https://a.example/?token="), std::string::npos);
  EXPECT_EQ(urls[1], "http://b.example/p");

  auto errors = judge_offline_observation({{}, {"first", "second"}, true});
  ASSERT_FALSE(errors);
  EXPECT_EQ(strings_of(errors.error().detail("errors")), (std::vector<std::string>{"first", "second"}));
}

TEST(OfflineStaging, PrivateSynchronisedFileRemovedWithItsOwner) {
  std::string path;
  {
    auto staged = stage_verification_html("<!doctype html><p>x");
    ASSERT_TRUE(staged) << staged.error().to_string();
    path = staged->path();
    const auto name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(name.rfind("kestrane-verify-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("kestrane-verify-XXXXXX.html").size());
    EXPECT_TRUE(name.ends_with(".html"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_file(path), "<!doctype html><p>x");
    auto url = file_url_for_path(path);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "file://" + path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  auto spaced = file_url_for_path("/tmp/a b%/c#d.html");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->href(), "file:///tmp/a%20b%25/c%23d.html");
  auto relative = file_url_for_path("tmp/x.html");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, "kestrane.verification.path");
}

TEST(OfflineHtmlArtifactTest, AcceptsOnlyASuccessfulOfflineReportOfTheSameBytes) {
  const std::string html = "<!doctype html>";
  document::VerifiedHtmlProof proof;
  proof.html = html;
  proof.sha256 = model::ContentDigest(base::sha256(html));
  model::VerificationReport good;
  good.mode = model::policy::VerificationMode::Offline;
  good.artifact_sha256 = proof.sha256;
  good.bytes = html.size();

  EXPECT_TRUE(offline::OfflineHtmlArtifact::from_static_proof(proof, good));
  std::vector<std::pair<const char*, std::function<void(model::VerificationReport&)>>> refusals = {
      {"static mode", [](auto& r) { r.mode = model::policy::VerificationMode::Static; }},
      {"digest differs in one byte",
       [](auto& r) {
         auto bytes = r.artifact_sha256.bytes();
         bytes[31] ^= 1;
         r.artifact_sha256 = model::ContentDigest(bytes);
       }},
      {"one network request", [](auto& r) { r.network_requests = 1; }},
      {"other schema", [](auto& r) { r.schema_version = 1; }},
      {"other length", [](auto& r) { r.bytes += 1; }},
  };
  for (auto& [name, change] : refusals) {
    model::VerificationReport report = good;
    change(report);
    auto made = offline::OfflineHtmlArtifact::from_static_proof(proof, report);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().code, "kestrane.verification.record");
    EXPECT_EQ(made.error().message, "representation source requires successful offline HTML verification");
  }
}

class OfflineVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = test::fake_engine_builder(backend).build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
    runtime = engine_->runtime();
    job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"),
                                     std::make_shared<JobControl>(async::CancellationToken()), nullptr);
    request = test::request_for();
    request.verification = model::policy::VerificationMode::Offline;
  }
  void TearDown() override { engine_.reset(); }

  boost::asio::awaitable<model::Result<model::VerificationReport>> verify() {
    model::VerificationReport report;
    report.bytes = 7;
    co_return co_await verify_offline(runtime, job, request, "<p>ok</p>", report);
  }
  // The staging file named in the browser's call.
  std::string staged_path() const {
    for (const auto& call : backend->calls())
      if (call.rfind("verify_offline_url file://", 0) == 0) return call.substr(std::string("verify_offline_url file://").size());
    return {};
  }

  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<testing::FakeBrowserBackend> backend = std::make_shared<testing::FakeBrowserBackend>();
  std::optional<Kestrane> engine_;
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<JobState> job;
  model::request::CaptureRequest request;
};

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
  backend->script().offline = {{"https://a.example/"}, {"boom"}, true};
  auto judged = run_awaitable(rt, verify());
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().code, "kestrane.verification.network");
  EXPECT_FALSE(std::filesystem::exists(staged_path()));
  EXPECT_EQ(backend->open_pages(), 0);

  backend->script().offline = {{}, {}, true};
  backend->fail_next("open_page", model::KestraneError("kestrane.browser.launch", "no"));
  auto open_failed = run_awaitable(rt, verify());
  ASSERT_FALSE(open_failed);
  EXPECT_EQ(*open_failed.error().detail("capturePhase")->as_string(), "offline-verification");
}

// The file is staged while the page opens: a staging failure still decides, and the page opened beside
// it is closed.
TEST_F(OfflineVerifyTest, StagingFailureWinsAndClosesThePageOpenedBesideIt) {
  testing::TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  for (const bool open_fails : {false, true}) {
    if (open_fails) backend->fail_next("open_page", model::KestraneError("kestrane.browser.launch", "no"));
    auto verified = run_awaitable(rt, verify());
    ASSERT_FALSE(verified) << open_fails;
    EXPECT_EQ(verified.error().code, "kestrane.output.staging") << open_fails;
    EXPECT_EQ(backend->open_pages(), 0) << open_fails;
    EXPECT_TRUE(staged_path().empty()) << "the browser never loads an unstaged file";
    const auto calls = backend->calls();
    if (!open_fails) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "page.close"), calls.end());
    }
  }
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(OfflineVerifyTest, CancellationWhileTheBrowserObservesClosesThePage) {
  backend->stall_next("verify_offline_url");
  auto handle = rt.spawn(verify());
  for (int i = 0; i < 1000 && staged_path().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(staged_path().empty());
  EXPECT_TRUE(std::filesystem::exists(staged_path()));
  job->control()->request_cancel();
  handle.wait_blocking();
  auto result = handle.try_join();
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((*result)->error().code, "kestrane.runtime.cancelled");
  EXPECT_FALSE(std::filesystem::exists(staged_path()));
  const auto calls = backend->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "page.close"), calls.end());
  EXPECT_EQ(backend->open_pages(), 0);
}

}  // namespace
}  // namespace kestrane::core::pipeline
