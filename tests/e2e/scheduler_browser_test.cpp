// Batches and crawls through the engine's default pipeline over Debian's Chromium, pages served from
// 127.0.0.1 by the test server.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "core/engine/kestrane.hpp"
#include "model/policy/profile.hpp"
#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/paths.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/engine_fixture.hpp"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using model::request::CaptureRequest;
using model::schedule::BatchJob;
using model::schedule::BatchRequest;
using model::schedule::ScheduledCaptureOutcome;

// Maps an outcome to one comparable string: "succeeded", "failed " plus the error code, or
// "resumed" for any other alternative, so a test can check a whole run's outcomes with one
// EXPECT_EQ.
std::string status_of(const ScheduledCaptureOutcome& o) {
  if (std::holds_alternative<model::schedule::SucceededCapture>(o.value)) return "succeeded";
  if (const auto* f = std::get_if<model::schedule::FailedCapture>(&o.value)) return "failed " + f->error.code.str();
  return "resumed";
}

std::string page(std::string_view body) {
  return "<!doctype html><html><head><title>t</title></head><body>" + std::string(body) + "</body></html>";
}

// Each test gets a freshly started engine, stopped again in TearDown, and its own temporary output
// directory in `out`.
class SchedulerE2eTest : public ::testing::Test, protected EngineFixture {
 protected:
  void SetUp() override { start_engine(); }
  void TearDown() override { stop_engine(); }
  // The named profile is applied first, so the loopback network policy, static verification and 60
  // s deadline set after it override whatever the profile chose.
  CaptureRequest request_for(const std::string& url, const std::string& profile = "default") {
    auto builder = CaptureRequest::builder(url);
    EXPECT_TRUE(builder);
    CaptureRequest request = std::move(builder->request());
    auto named = model::policy::CaptureProfile::named(profile);
    EXPECT_TRUE(named);
    named->apply_to(request);
    request.network = loopback_policy();
    request.verification = model::policy::VerificationMode::Static;
    request.limits.duration = 60000;
    return request;
  }
  // Points the request at `<id>.html` under `out`, replacing any file already there; a job built
  // without this helper keeps its artifact in memory, as the "two" job below does.
  BatchJob file_job(std::string id, CaptureRequest request) {
    request.output = model::request::FileOutput{model::PortablePath((out.path() / (id + ".html")).string()),
                                                model::policy::ConflictPolicy::Replace};
    return BatchJob{std::move(id), std::move(request)};
  }

  testing::TempDir out{"kestrane-e2e-scheduler-"};
};

// The jobs run two at a time, yet the outcomes must come back in the order the jobs were pushed,
// not the order they finish.
TEST_F(SchedulerE2eTest, ABatchReturnsMixedOutcomesInJobOrder) {
  server.serve("/one.html", page("<p>one</p>"));
  server.serve("/gone.png", testing::HttpReply::text("missing", "text/plain", 404));
  server.serve("/broken.html", page("<p>broken</p><img src=\"/gone.png\" alt=\"\">"));
  testing::HttpReply silent;
  silent.never_respond = true;
  server.serve("/silent.html", silent);
  server.serve("/two.html", page("<p>two</p>"));

  BatchRequest batch;
  batch.concurrency = 2;
  batch.jobs.push_back(file_job("one", request_for(server.url("/one.html"))));
  // The strict profile makes the 404 image fail the whole capture with kestrane.resource.status,
  // and no file is written for it.
  batch.jobs.push_back(file_job("broken", request_for(server.url("/broken.html"), "strict")));
  CaptureRequest silent_request = request_for(server.url("/silent.html"));
  // The server never answers this page, so only this 3 s deadline ends the job, giving
  // kestrane.runtime.timeout instead of a 60 s wait.
  silent_request.limits.duration = 3000;
  batch.jobs.push_back(file_job("silent", std::move(silent_request)));
  batch.jobs.push_back(BatchJob{"two", request_for(server.url("/two.html"))});  // into memory

  auto result = testing::run_awaitable(rt, engine_->capture_service().batch(std::move(batch)));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> statuses;
  for (const auto& o : result->outcomes) statuses.push_back(status_of(o));
  EXPECT_EQ(statuses, (std::vector<std::string>{"succeeded", "failed kestrane.resource.status",
                                                "failed kestrane.runtime.timeout", "succeeded"}));
  EXPECT_EQ(result->counts(), (model::schedule::OutcomeCounts{2, 2, 0}));
  EXPECT_TRUE(fs::exists(out.path() / "one.html"));
  EXPECT_FALSE(fs::exists(out.path() / "broken.html"));
}

// Both batches share one resume file; the second run must leave a current artifact alone and
// capture again one whose file has changed since.
TEST_F(SchedulerE2eTest, AResumedBatchSkipsACurrentArtifactAndRecapturesAChangedOne) {
  server.serve("/a.html", page("<p>a</p>"));
  server.serve("/b.html", page("<p>b</p>"));
  auto make = [&] {
    BatchRequest batch;
    batch.jobs.push_back(file_job("a", request_for(server.url("/a.html"))));
    batch.jobs.push_back(file_job("b", request_for(server.url("/b.html"))));
    batch.resume = model::schedule::ResumeOptions{model::PortablePath((out.path() / "resume.json").string()), false};
    return batch;
  };
  auto first = testing::run_awaitable(rt, engine_->capture_service().batch(make()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->counts(), (model::schedule::OutcomeCounts{2, 0, 0}));
  // Appending to b.html makes it differ from what the first batch wrote, while a.html is left as
  // written.
  std::ofstream(out.path() / "b.html", std::ios::app) << "<!-- edited -->";
  // Hit counts are read after the first batch, so the checks below see only the second batch's
  // requests: none for a, at least one for b.
  const std::size_t a_hits = server.hits("/a.html");
  const std::size_t b_hits = server.hits("/b.html");

  auto second = testing::run_awaitable(rt, engine_->capture_service().batch(make()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(status_of(second->outcomes[0]), "resumed");
  EXPECT_EQ(status_of(second->outcomes[1]), "succeeded");
  EXPECT_EQ(server.hits("/a.html"), a_hits);
  EXPECT_GT(server.hits("/b.html"), b_hits);
  // In this run one job resumed and one succeeded, and the first count is still 2, so resumed jobs
  // are counted there as well as in the third field.
  EXPECT_EQ(second->counts(), (model::schedule::OutcomeCounts{2, 0, 1}));
}

// The seed links to a, to b with a fragment, to a mailto address, to a nofollow page and to its
// own fragment; a and b link back to each other and to the seed. Only three pages may be captured,
// each once.
TEST_F(SchedulerE2eTest, ACrawlFollowsALinkLoopOncePerPage) {
  server.serve("/", page(R"(<a href="/a.html">a</a><a href="/b.html#part">b</a><a href="mailto:x@y.test">m</a>)"
                         R"(<a rel="nofollow" href="/hidden.html">h</a><a href="#top">top</a>)"));
  server.serve("/a.html", page(R"(<a href="/">home</a><a href="b.html">b</a>)"));
  server.serve("/b.html", page(R"(<a href="/a.html">a</a><a href="/">home</a>)"));
  server.serve("/hidden.html", page("<p>never</p>"));

  model::schedule::CrawlRequest crawl;
  crawl.seed = request_for(server.url("/"));
  crawl.output_directory = model::PortablePath((out.path() / "site").string());
  crawl.maximum_depth = 5;
  crawl.concurrency = 2;
  auto result = testing::run_awaitable(rt, engine_->capture_service().crawl(std::move(crawl)));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> urls;
  for (const auto& o : result->outcomes) {
    urls.push_back(std::to_string(o.ordinal) + " " + std::to_string(o.depth) + " " + o.url.href() + " " +
                   status_of(o.capture));
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"0 0 " + server.url("/") + " succeeded",
                                            "1 1 " + server.url("/a.html") + " succeeded",
                                            "2 1 " + server.url("/b.html") + " succeeded"}));
  // The nofollow link is never fetched, and a.html is fetched once although three pages link to
  // it.
  EXPECT_EQ(server.hits("/hidden.html"), 0u);
  EXPECT_EQ(server.hits("/a.html"), 1u);
  // Crawl files are named by ordinal padded to five digits, a slug of the path and the first 12
  // hex digits of the URL's SHA-256, e.g. ordinal 1 gives "00001-a-html-…".
  const std::string name = "00001-a-html-" + base::sha256_hex(server.url("/a.html")).substr(0, 12) + ".html";
  EXPECT_TRUE(fs::exists(out.path() / "site" / name)) << name;
}

// One browser context for the whole engine, held by a capture of a page the server sends over kHold,
// longer than the timed jobs' whole deadline. The timed jobs, started once the holder's page was
// asked for, wait behind it for longer than their deadline and must still succeed; their own pages answer
// at once, so each capture has its whole deadline of margin, on a busy machine as on an idle one.
class OneContextSchedulerE2eTest : public SchedulerE2eTest {
 protected:
  static constexpr auto kHold = std::chrono::seconds(80);
  static constexpr auto kPiece = std::chrono::seconds(2);
  // At 60 s this is less than the 80 s the timed jobs spend waiting behind the holder, so they can
  // pass only if that wait is not charged against their deadline.
  static constexpr std::uint64_t kDeadline = 60000;  // below the wait behind the holder

  void SetUp() override { start_engine(1); }
  // Waits for the holder's capture to end, and checks that it succeeded, before the engine is
  // stopped.
  void TearDown() override {
    if (holder_) {
      auto held = testing::run_awaitable(rt, holder_->result());
      EXPECT_TRUE(held) << held.error();
    }
    SchedulerE2eTest::TearDown();
  }
  // Returns once the holder's capture owns the engine's one context: its page has been asked for.
  void hold_the_context() {
    // The head comes at once and the body a piece every kPiece: the browser's fixed 30 s wait for a
    // response and its stall rule never end the holder's load early.
    testing::HttpReply reply;
    reply.chunks.push_back("<!doctype html><html><head><title>held</title></head><body><p>held");
    // The loop runs for sent = 2, 4, …, 78, adding 39 pieces; with the head and the tail that
    // makes 41 chunks 2 s apart, about 80 s in all.
    for (auto sent = kPiece; sent < kHold; sent += kPiece) reply.chunks.push_back(" .");
    reply.chunks.push_back("</p></body></html>");
    reply.chunk_delay = kPiece;
    server.serve("/hold.html", reply);
    CaptureRequest request = request_for(server.url("/hold.html"));
    // Ten minutes, so the holder's own deadline never cuts its 80 s load short.
    request.limits.duration = 600000;
    auto job = testing::run_awaitable(rt, engine_->capture_service().start(std::move(request)));
    ASSERT_TRUE(job) << job.error();
    holder_.emplace(std::move(*job));
    // Blocks until the server has seen the request, so the holder owns the context before the
    // caller starts any timed job.
    ASSERT_TRUE(server.wait_for_hits("/hold.html", 1, std::chrono::minutes(5)));
  }
  // Timed jobs have lazy loading turned off and use offline verification, with kDeadline as their
  // whole limit.
  CaptureRequest timed_request(const std::string& url) {
    CaptureRequest request = request_for(url);
    request.readiness.lazy_load = model::policy::LazyLoadPolicy::disabled();
    request.verification = model::policy::VerificationMode::Offline;
    request.limits.duration = kDeadline;
    return request;
  }

  std::optional<core::CaptureJob> holder_;
};

// All three jobs are built before the context is held, then run together behind the holder; every
// one must come back as succeeded.
TEST_F(OneContextSchedulerE2eTest, BatchJobsWaitingForTheContextKeepTheirWholeDeadline) {
  BatchRequest batch;
  batch.concurrency = 3;
  for (std::string id : {"a", "b", "c"}) {
    server.serve("/" + id + ".html", page("<p>" + id + "</p>"));
    batch.jobs.push_back(file_job(id, timed_request(server.url("/" + id + ".html"))));
  }
  hold_the_context();
  auto result = testing::run_awaitable(rt, engine_->capture_service().batch(std::move(batch)));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> statuses;
  for (const auto& o : result->outcomes) statuses.push_back(status_of(o));
  EXPECT_EQ(statuses, (std::vector<std::string>(3, "succeeded")));
}

// With depth 1 the crawl captures the seed and its three links; the outcomes must list the seed
// first, then the pages in link order.
TEST_F(OneContextSchedulerE2eTest, CrawlPagesWaitingForTheContextKeepTheirWholeDeadline) {
  server.serve("/", page(R"(<a href="/a.html">a</a><a href="/b.html">b</a><a href="/c.html">c</a>)"));
  for (std::string name : {"a", "b", "c"}) server.serve("/" + name + ".html", page("<p>" + name + "</p>"));
  model::schedule::CrawlRequest crawl;
  crawl.seed = timed_request(server.url("/"));
  crawl.output_directory = model::PortablePath((out.path() / "site").string());
  crawl.maximum_depth = 1;
  crawl.concurrency = 3;
  hold_the_context();
  auto result = testing::run_awaitable(rt, engine_->capture_service().crawl(std::move(crawl)));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> statuses;
  for (const auto& o : result->outcomes) statuses.push_back(o.url.pathname() + " " + status_of(o.capture));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"/ succeeded", "/a.html succeeded", "/b.html succeeded", "/c.html succeeded"}));
}

}  // namespace
}  // namespace kestrane::e2e
