// Batches over scripted pipelines: ordering, concurrency, resuming, cancellation, interruption and
// the refusal of hand-edited manifests.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/scheduler/job/digest.hpp"
#include "core/scheduler/job/job.hpp"
#include "core/scheduler/resume/manifest.hpp"
#include "core/scheduler/scheduler.hpp"
#include "model/record_json.hpp"
#include "testing/core/scheduler_test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrane::testing::run_awaitable;
using model::schedule::BatchJob;
using model::schedule::BatchRequest;
using model::schedule::BatchResult;
using model::schedule::FailedCapture;
using model::schedule::ResumedCapture;
using model::schedule::ResumeManifest;
using model::schedule::SucceededCapture;
using test::eventually;

// Reads the whole file as raw bytes. A file that cannot be opened inserts nothing into the string
// stream, so the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and writes the text byte for byte. The temporary stream is flushed and closed at the
// end of this full expression, so the next read sees the new content.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Labels one outcome for comparison in the tests. Fresh captures are labelled by their variant
// alone. A reused outcome is split by the status recorded for it, so a failure carried over from
// an earlier run reads "resumed failed".
std::string status_of(const model::schedule::ScheduledCaptureOutcome& o) {
  if (std::holds_alternative<SucceededCapture>(o.value)) return "succeeded";
  if (std::holds_alternative<FailedCapture>(o.value)) return "failed";
  return std::get<ResumedCapture>(o.value).record.status == model::schedule::ResumeJobStatus::Succeeded
             ? "resumed succeeded"
             : "resumed failed";
}

// Labels come out in the order of result.outcomes, which the tests expect to follow the job order
// of the request.
std::vector<std::string> statuses(const BatchResult& r) {
  std::vector<std::string> out;
  for (const auto& o : r.outcomes) out.push_back(status_of(o));
  return out;
}

// Only valid on a failed outcome. std::get throws bad_variant_access on any other alternative,
// which gtest reports as a failure.
const model::KestraneError& error_of(const model::schedule::ScheduledCaptureOutcome& o) {
  return std::get<FailedCapture>(o.value).error;
}

// The result of a batch started with rt.spawn; a task that ended without one fails the test.
model::Result<BatchResult> joined(async::Runtime& rt, async::JoinHandle<model::Result<BatchResult>>& task) {
  // Two layers come back: what join reports for the task, and the batch's own result inside it.
  auto outer = rt.block_on(task.join());
  // If either layer is missing, the test records a failure and gets an error back. A caller's
  // ASSERT_TRUE on the result then stops the test instead of dereferencing nothing.
  if (!outer || !*outer) {
    ADD_FAILURE() << "the batch task ended without a result";
    return base::err(model::KestraneError("kestrane.internal.panic", "no result"));
  }
  return std::move(**outer);
}

// Each test gets a fresh engine over a fake browser backend and a scripted site, a three-worker
// runtime and its own temporary directory for artifacts and the manifest. Members are destroyed in
// reverse order, so engine_ goes before the directory, the site and the runtime it was closed on.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.emplace(make_engine()); }
  void TearDown() override {
    // The close result is discarded because a test may have closed the engine already. One test
    // closes it and then puts a new engine in its place, which is the one closed here.
    if (engine_) (void)run_awaitable(rt, engine_->close());
  }
  Kestrane make_engine() {
    // The pipeline is driven by the shared site object. Its counters and hooks (peak, starts,
    // hold, on_finish) therefore observe and steer every capture this engine makes.
    auto engine = core::test::fake_engine_builder(backend).pipeline(test::pipeline_of(site)).build();
    EXPECT_TRUE(engine) << engine.error();
    return std::move(*engine);
  }
  // A job per (id, path) writing <dir>/<id>.html; resumable with the manifest when asked.
  BatchRequest batch(const std::vector<std::pair<std::string, std::string>>& jobs, bool resume = false,
                     bool retry_failed = false, std::uint16_t concurrency = 4) {
    BatchRequest request;
    request.concurrency = concurrency;
    for (const auto& [id, path] : jobs) {
      // The path picks the scripted behaviour of the site that the tests rely on, such as /slow,
      // /fail, /hang or /commit.
      auto r = core::test::request_for("https://site.test" + path);
      // Each job writes <dir>/<id>.html with the Replace policy. Resumable batches accept only
      // file targets with that policy, so the same helper serves resumable and plain runs.
      r.output = model::request::FileOutput{model::PortablePath((dir.path() / (id + ".html")).string()),
                                            model::policy::ConflictPolicy::Replace};
      request.jobs.push_back(BatchJob{id, std::move(r)});
    }
    if (resume)
      request.resume = model::schedule::ResumeOptions{model::PortablePath(manifest_path().string()), retry_failed};
    return request;
  }
  model::Result<BatchResult> run(BatchRequest request) {
    // Blocks until the whole batch ends, so every outcome and any manifest write are finished when
    // this returns.
    return run_awaitable(rt, engine_->capture_service().batch(std::move(request)));
  }
  fs::path manifest_path() const { return dir.path() / "resume.json"; }
  ResumeManifest manifest_on_disk() const {
    // Parses the manifest as the run left it on disk. If the parse fails, a failure is recorded
    // and an empty manifest is returned so later expectations still run.
    auto m = model::schedule::resume_manifest_from_json(read_file(manifest_path()));
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : ResumeManifest{};
  }

  // Three worker threads let captures overlap, which the concurrency and cancellation tests depend
  // on.
  async::Runtime rt{{.worker_threads = 3}};
  std::shared_ptr<kestrane::testing::FakeBrowserBackend> backend =
      std::make_shared<kestrane::testing::FakeBrowserBackend>();
  std::shared_ptr<test::Site> site = std::make_shared<test::Site>();
  kestrane::testing::TempDir dir;
  std::optional<Kestrane> engine_;
};

TEST_F(BatchTest, OutcomesComeBackInJobOrderWithCountsAndNoManifestWithoutResume) {
  // The slow job is listed first. Its outcome still comes back first even though the other jobs
  // can finish before it.
  auto result = run(batch({{"slow", "/slow"}, {"bad", "/fail"}, {"ok", "/ok"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(statuses(*result), (std::vector<std::string>{"succeeded", "failed", "succeeded"}));
  EXPECT_EQ(result->outcomes[0].id(), "slow");
  EXPECT_EQ(error_of(result->outcomes[1]).code, "kestrane.navigation.failed");
  // Counts read as {succeeded, failed, resumed}. Here slow and ok succeeded, bad failed, and
  // nothing was reused: {2, 1, 0}.
  EXPECT_EQ(result->counts(), (model::schedule::OutcomeCounts{2, 1, 0}));
  // The digest is recomputed from a separately built but identical job list. It therefore depends
  // on the jobs' content, not on the request object passed to the run.
  EXPECT_EQ(result->plan_sha256, *batch_plan_digest(batch({{"slow", "/slow"}, {"bad", "/fail"}, {"ok", "/ok"}}).jobs));
  // A batch without resume options never creates the manifest file.
  EXPECT_FALSE(fs::exists(manifest_path()));
}

TEST_F(BatchTest, ConcurrencyBoundsCapturesAndOneRunsThemInJobOrder) {
  std::vector<std::pair<std::string, std::string>> jobs;
  for (int i = 0; i < 6; ++i) jobs.emplace_back("j" + std::to_string(i), "/slow" + std::to_string(i));
  auto one = run(batch(jobs, false, false, 1));
  ASSERT_TRUE(one) << one.error();
  // With concurrency 1 no two captures ever overlap, and the site sees the starts in exactly job
  // order.
  EXPECT_EQ(site->peak.load(), 1);
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back("https://site.test/slow" + std::to_string(i));
  EXPECT_EQ(site->starts(), expected);
  // Only the peak is reset. The second run checks nothing but overlap, so the old start list does
  // not matter.
  site->peak = 0;
  auto two = run(batch(jobs, false, false, 2));
  ASSERT_TRUE(two) << two.error();
  // With six slow jobs and concurrency 2, exactly two captures are in flight at the peak.
  EXPECT_EQ(site->peak.load(), 2);
}

TEST_F(BatchTest, ResumeReusesCurrentArtifactsRecapturesChangedOnesAndRetriesFailuresOnRequest) {
  const std::vector<std::pair<std::string, std::string>> jobs = {{"a", "/a"}, {"b", "/b"}, {"c", "/fail"}};
  // The first resumable run captures all three jobs and leaves a complete manifest.
  auto first = run(batch(jobs, true));
  ASSERT_TRUE(first) << first.error();
  const std::string text = read_file(manifest_path());
  ASSERT_FALSE(text.empty());
  // The file ends in exactly one newline: the last character is a newline and the one before it is
  // not.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  ResumeManifest m = manifest_on_disk();
  EXPECT_EQ(m.plan_sha256, first->plan_sha256);
  EXPECT_EQ(m.jobs.size(), 3u);
  // Every job reached a terminal record, so nothing is left pending.
  EXPECT_TRUE(m.pending.empty());
  EXPECT_EQ(model::schedule::write_resume_manifest(m), text);  // byte-exact round trip

  // Overwriting b's artifact makes it differ from what the manifest recorded for b. Only b is
  // captured again, while a's success and c's failure are reused.
  write_file(dir.path() / "b.html", "changed");
  site->started.clear();
  auto second = run(batch(jobs, true));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(statuses(*second), (std::vector<std::string>{"resumed succeeded", "succeeded", "resumed failed"}));
  // Counts for the second run: a (reused) and b (new) succeeded, c (reused) failed, and two
  // outcomes were reused: {2, 1, 2}.
  EXPECT_EQ(second->counts(), (model::schedule::OutcomeCounts{2, 1, 2}));
  EXPECT_EQ(site->starts(), (std::vector<std::string>{"https://site.test/b"}));
  // The recapture restored b's file to the page body, replacing the edited text.
  EXPECT_EQ(read_file(dir.path() / "b.html"), site->body("https://site.test/b"));

  site->started.clear();
  // With retry_failed, the recorded failure of c is run again. c fails again because /fail always
  // fails, so it shows as a fresh "failed" rather than a reused outcome.
  auto third = run(batch(jobs, true, /*retry_failed=*/true, /*concurrency=*/1));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->plan_sha256, first->plan_sha256);  // concurrency and resume options are not the plan
  EXPECT_EQ(statuses(*third), (std::vector<std::string>{"resumed succeeded", "resumed succeeded", "failed"}));
  // a and b are reused, so the only capture started is c's.
  EXPECT_EQ(site->starts(), (std::vector<std::string>{"https://site.test/fail"}));

  // Another order of the jobs is another plan: the file is refused and left as it was.
  const std::string before = read_file(manifest_path());
  auto reordered = run(batch({{"b", "/b"}, {"a", "/a"}, {"c", "/fail"}}, true));
  // The plan digest covers job order. Swapping a and b therefore no longer matches the manifest on
  // disk.
  ASSERT_FALSE(reordered);
  EXPECT_EQ(reordered.error().code, "kestrane.scheduler.manifest_mismatch");
  EXPECT_EQ(read_file(manifest_path()), before);
}

TEST_F(BatchTest, ADroppedRunKeepsWhatItPersistedAndTheNextRunCapturesTheRestIntoTheSameFiles) {
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"a", "/a"}, {"b", "/commit"}, {"c", "/hang"}, {"d", "/d"}};
  // Runs the batch on its own task so it can be dropped mid-run. Concurrency 2 keeps a third
  // capture from starting until one of the first two ends.
  auto task = rt.spawn(engine_->capture_service().batch(batch(jobs, true, false, 2)));
  // c starts only after a's outcome has been written.
  ASSERT_TRUE(eventually([&] { return site->start_count() == 3; }));
  // Aborting drops the batch task. The join result is discarded because an aborted task carries no
  // batch result.
  task.abort();
  (void)rt.block_on(task.join());
  // The dropped run asked its captures to cancel: c ends; b had claimed its commit and finishes.
  ASSERT_TRUE(eventually([&] { return engine_->runtime()->job_count() == 1; }));
  // Releasing the held commit lets b's capture finish writing its file, even though no run is left
  // to record it.
  site->hold_commit = false;
  ASSERT_TRUE(eventually([&] { return engine_->runtime()->job_count() == 0; }));
  // b's artifact is complete on disk, yet the manifest written below still lists b as pending.
  EXPECT_EQ(read_file(dir.path() / "b.html"), site->body("https://site.test/commit"));
  ResumeManifest m = manifest_on_disk();
  // Only a's outcome was persisted before the run was dropped.
  EXPECT_EQ(m.jobs.size(), 1u);
  EXPECT_TRUE(m.jobs.contains("a"));
  // Pending jobs are listed in job order: b, whose commit landed unrecorded, c, which was
  // cancelled, and d, which never started.
  EXPECT_EQ(m.pending, (std::vector<std::string>{"b", "c", "d"}));

  // Lets /hang complete so the next run can finish c.
  site->hold = false;
  site->started.clear();
  // Replaces b's file with partial content. The next run must capture b into the same file,
  // because b was never recorded.
  write_file(dir.path() / "b.html", "half");
  auto again = run(batch(jobs, true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(statuses(*again), (std::vector<std::string>{"resumed succeeded", "succeeded", "succeeded", "succeeded"}));
  auto starts = site->starts();
  // The second run uses concurrency 4, so start order is not fixed. The starts are sorted before
  // comparing.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts,
            (std::vector<std::string>{"https://site.test/commit", "https://site.test/d", "https://site.test/hang"}));
  // b's file holds the full body again, replacing the partial text.
  EXPECT_EQ(read_file(dir.path() / "b.html"), site->body("https://site.test/commit"));
  EXPECT_TRUE(manifest_on_disk().pending.empty());
}

TEST_F(BatchTest, ClosingTheEngineCancelsTheRunAndRetryFailedCompletesIt) {
  const std::vector<std::pair<std::string, std::string>> jobs = {{"a", "/a"}, {"b", "/hang"}, {"c", "/c"}};
  // Concurrency 1 with b hanging means c waits behind b and cannot start before the engine closes.
  auto task = rt.spawn(engine_->capture_service().batch(batch(jobs, true, false, 1)));
  // Two starts mean a has finished and b is hanging.
  ASSERT_TRUE(eventually([&] { return site->start_count() == 2; }));
  ASSERT_TRUE(run_awaitable(rt, engine_->close()));
  // Closing the engine does not abort the batch task: the run still returns a result, with
  // cancelled outcomes for what it did not finish.
  auto result = joined(rt, task);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(statuses(*result), (std::vector<std::string>{"succeeded", "failed", "failed"}));
  EXPECT_EQ(error_of(result->outcomes[1]).code, "kestrane.runtime.cancelled");
  EXPECT_EQ(error_of(result->outcomes[2]).code, "kestrane.runtime.cancelled");
  EXPECT_EQ(error_of(result->outcomes[2]).message, "scheduled capture was cancelled");
  // c was cancelled while still queued, so it never reached the site.
  EXPECT_EQ(site->start_count(), 2u);  // c never started a capture
  // The cancelled b and c are recorded as terminal failures, so all three jobs have records.
  EXPECT_EQ(manifest_on_disk().jobs.size(), 3u);

  // A closed engine refuses before looking at the request.
  auto refused = run(BatchRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.runtime.closed");
  EXPECT_EQ(refused.error().message, "Kestrane has been closed");

  // A closed engine cannot run again, so the resumable run continues on a fresh engine over the
  // same site and directory.
  engine_.emplace(make_engine());
  site->hold = false;
  site->started.clear();
  auto again = run(batch(jobs, true, /*retry_failed=*/true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(statuses(*again), (std::vector<std::string>{"resumed succeeded", "succeeded", "succeeded"}));
  // a is reused from the manifest. b and c are retried because retry_failed covers their recorded
  // cancellations, giving two starts.
  EXPECT_EQ(site->start_count(), 2u);
}

TEST_F(BatchTest, AFailedManifestWriteCancelsTheRemainingJobsAndFailsTheBatch) {
  // Once a's capture finishes, the manifest file is swapped for a directory of the same name.
  // Writing a's outcome to the manifest then fails.
  site->on_finish = [this](const std::string& url) {
    if (url != "https://site.test/a") return;
    fs::remove(manifest_path());
    fs::create_directory(manifest_path());
  };
  // Concurrency 2 puts b's hanging capture in flight when a finishes, so the failed write must
  // cancel a running capture.
  auto result = run(batch({{"a", "/a"}, {"b", "/hang"}, {"c", "/c"}}, true, false, 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "kestrane.scheduler.manifest_write");
  EXPECT_EQ(result.error().message, "resume manifest staging failed");
  EXPECT_EQ(engine_->runtime()->job_count(), 0u);  // every started capture had ended
  // Only a and b started. c was never launched after the write failed.
  EXPECT_EQ(site->start_count(), 2u);
}

TEST_F(BatchTest, TwoResumableBatchesNamingOneManifestRunOneAfterTheOther) {
  const std::vector<std::pair<std::string, std::string>> jobs = {{"x", "/slow"}};
  // Both batches are spawned before either is joined, so they contend for the same manifest.
  auto one = rt.spawn(engine_->capture_service().batch(batch(jobs, true)));
  auto two = rt.spawn(engine_->capture_service().batch(batch(jobs, true)));
  auto first = joined(rt, one);
  auto second = joined(rt, two);
  ASSERT_TRUE(first && second);
  // Whichever ran second found the other's record: one capture in all.
  EXPECT_EQ(site->start_count(), 1u);
  std::vector<std::string> both = {status_of(first->outcomes[0]), status_of(second->outcomes[0])};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"resumed succeeded", "succeeded"}));
}

// Validates requests with the same checks the run uses. Case order shows which check wins when a
// request breaks several.
TEST_F(BatchTest, RequestChecksInOrder) {
  // Starts from a valid two-job request and applies one change. Passing resume also attaches the
  // manifest options.
  auto with = [&](std::function<void(BatchRequest&)> change, bool resume = false) {
    BatchRequest r = batch({{"a", "/a"}, {"b", "/b"}}, resume);
    change(r);
    return r;
  };
  std::string multibyte;
  // 256 two-byte UTF-8 sequences make 512 bytes but 256 characters. The identifier limit is
  // counted in characters, so this string is accepted and one more character is not.
  for (int i = 0; i < 256; ++i) multibyte += "\xc3\xa9";
  struct Case {
    const char* name;
    BatchRequest request;
    const char* code;  // nullptr: accepted
    std::string message;
  };
  const Case cases[] = {
      {"concurrency 0 before a bad job", with([](auto& r) { r.concurrency = 0, r.jobs[0].id = " "; }),
       "kestrane.scheduler.concurrency", "scheduler concurrency must be between 1 and 256"},
      {"concurrency 257", with([](auto& r) { r.concurrency = 257; }), "kestrane.scheduler.concurrency",
       "scheduler concurrency must be between 1 and 256"},
      {"concurrency 256", with([](auto& r) { r.concurrency = 256; }), nullptr, ""},
      {"schema before job count", with([](auto& r) { r.schema_version = 1, r.jobs.clear(); }),
       "kestrane.input.schema_version", "batch request schema version is incompatible"},
      {"no jobs", with([](auto& r) { r.jobs.clear(); }), "kestrane.scheduler.job_count",
       "batch job count must be between 1 and 100000"},
      {"blank id", with([](auto& r) { r.jobs[1].id = " \u3000"; }), "kestrane.scheduler.job_id",
       "batch job identifiers must contain between 1 and 256 characters"},
      {"256 characters", with([&](auto& r) { r.jobs[1].id = multibyte; }), nullptr, ""},
      {"257 characters", with([&](auto& r) { r.jobs[1].id = multibyte + "x"; }), "kestrane.scheduler.job_id",
       "batch job identifiers must contain between 1 and 256 characters"},
      {"a and blank-a", with([](auto& r) { r.jobs[1].id = " a"; }), nullptr, ""},
      {"duplicate", with([](auto& r) { r.jobs[1].id = "a"; }), "kestrane.scheduler.job_id",
       "batch job identifier `a` is duplicated"},
      {"invalid request", with([](auto& r) { r.jobs[1].request.limits.duration = 0; }), "kestrane.input.limit",
       "batch job `b`: capture limits must be greater than zero"},
      {"blocked scheme", with([](auto& r) { r.jobs[1].request.url = *base::Url::parse("ftp://127.0.0.1/"); }),
       "kestrane.input.url_scheme", ""},
      {"resumable with a header",
       with(
           [](auto& r) {
             // Only resumable batches refuse credentials. The next case adds the same header
             // without resume and is accepted.
             r.jobs[1].request.credentials.headers.push_back({"X-Token", model::credentials::SecretString("s")});
           },
           true),
       "kestrane.scheduler.resume_credentials", "resumable batch jobs require empty capture credentials"},
      {"header without resume", with([](auto& r) {
         r.jobs[1].request.credentials.headers.push_back({"X-Token", model::credentials::SecretString("s")});
       }),
       nullptr, ""},
      {"resumable into memory",
       with([](auto& r) { r.jobs[1].request.output = model::request::MemoryOutput{1000}; }, true),
       "kestrane.scheduler.resume_target", "resumable batch jobs require file artifact targets"},
      {"resumable uniquify",
       with(
           [](auto& r) {
             std::get<model::request::FileOutput>(r.jobs[1].request.output).conflict =
                 model::policy::ConflictPolicy::Uniquify;
           },
           true),
       "kestrane.scheduler.resume_target", "resumable batch jobs require the replace conflict policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Concurrency is checked first. The jobs are checked only if it passed, which mirrors the
    // order the run applies.
    auto checked = validate_concurrency(c.request.concurrency);
    if (checked) checked = validate_batch_jobs(c.request);
    if (c.code == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, c.code);
    // The url_scheme case leaves the message empty, so only its code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(checked.error().message, c.message);
    }
    // A refusal of one job's request names the job.
    if (c.code == std::string_view("kestrane.input.limit") || c.code == std::string_view("kestrane.input.url_scheme")) {
      EXPECT_TRUE(checked.error().message.starts_with("batch job `b`: ")) << checked.error().message;
      ASSERT_NE(checked.error().detail("jobId"), nullptr);
      EXPECT_EQ(checked.error().detail("jobId")->as_string()->str(), "b");
    }
    // The run refuses the same way, before any capture and without a manifest.
    auto refused = run(c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
  }
  // Accepted cases skip the run through continue. The refused ones never started a capture or
  // created a manifest, so zero starts and no file are expected.
  EXPECT_EQ(site->start_count(), 0u);
  EXPECT_FALSE(fs::exists(manifest_path()));
}

// A job replacing a file another job writes would make one artifact vanish while both report
// success: such a batch is refused before any capture, naming both jobs.
TEST_F(BatchTest, JobsThatWouldWriteOneFileAreRefusedBeforeAnyCapture) {
  // The link names the same directory as sub, so paths through it must be resolved to be seen as
  // the same file.
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  const fs::path cwd = fs::current_path();
  using model::policy::ConflictPolicy;
  struct Case {
    const char* name;
    std::string second_path;  // the first job writes <dir>/sub/a.html
    ConflictPolicy first, second;
    bool refused;
  };
  const std::string same = (dir.path() / "sub/a.html").string();
  // A pair is refused when it resolves to one file and either job uses Replace. Two Uniquify or
  // two Fail jobs may share a target, and so may an unresolvable path whose text differs.
  const Case cases[] = {
      {"same text", same, ConflictPolicy::Replace, ConflictPolicy::Replace, true},
      {"another spelling", dir.path().string() + "//sub/./a.html", ConflictPolicy::Replace, ConflictPolicy::Replace,
       true},
      {"relative", fs::relative(dir.path() / "sub/a.html", cwd).string(), ConflictPolicy::Replace,
       ConflictPolicy::Replace, true},
      {"through a linked directory", (dir.path() / "link/a.html").string(), ConflictPolicy::Replace,
       ConflictPolicy::Replace, true},
      {"through a parent step", (dir.path() / "link/../sub/a.html").string(), ConflictPolicy::Replace,
       ConflictPolicy::Replace, true},
      {"replace after uniquify", same, ConflictPolicy::Uniquify, ConflictPolicy::Replace, true},
      {"fail after replace", same, ConflictPolicy::Replace, ConflictPolicy::Fail, true},
      {"missing directory", (dir.path() / "gone/./a.html").string(), ConflictPolicy::Replace, ConflictPolicy::Replace,
       false},
      {"two uniquify", same, ConflictPolicy::Uniquify, ConflictPolicy::Uniquify, false},
      {"two fail", same, ConflictPolicy::Fail, ConflictPolicy::Fail, false},
      {"another name", (dir.path() / "sub/b.html").string(), ConflictPolicy::Replace, ConflictPolicy::Replace, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A middle job sits between the colliding pair, so the message must name the two jobs that
    // collide, not neighbouring ones.
    BatchRequest request = batch({{"first", "/a"}, {"middle", "/b"}, {"second", "/c"}});
    request.jobs[0].request.output = model::request::FileOutput{model::PortablePath(same), c.first};
    request.jobs[2].request.output = model::request::FileOutput{model::PortablePath(c.second_path), c.second};
    auto checked = validate_batch_outputs_blocking(request);
    if (!c.refused) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    // The run refuses with the same error before starting anything.
    auto refused = run(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "kestrane.scheduler.output");
    EXPECT_EQ(refused.error().message, "batch jobs `first` and `second` write the same output file");
    ASSERT_NE(refused.error().detail("jobId"), nullptr);
    // jobId names the later of the two jobs, and otherJobId the earlier one it collides with.
    EXPECT_EQ(refused.error().detail("jobId")->as_string()->view(), "second");
    EXPECT_EQ(refused.error().detail("otherJobId")->as_string()->view(), "first");
  }
  // The same paths in a missing directory still collide by their text.
  BatchRequest missing = batch({{"x", "/a"}, {"y", "/b"}});
  for (auto& job : missing.jobs) {
    job.request.output =
        model::request::FileOutput{model::PortablePath((dir.path() / "gone/a.html").string()), ConflictPolicy::Replace};
  }
  EXPECT_FALSE(validate_batch_outputs_blocking(missing));
  EXPECT_EQ(site->start_count(), 0u);
}

TEST_F(BatchTest, AResumableBatchWhoseManifestCouldOutgrowItsLimitIsRefusedUpFront) {
  std::vector<std::pair<std::string, std::string>> jobs;
  for (int i = 0; i < 20000; ++i) jobs.emplace_back("job-" + std::to_string(i), "/p" + std::to_string(i));
  // 20000 jobs could outgrow the manifest byte limit of 16777216 bytes (16 MiB), so the run
  // refuses before capturing or writing anything.
  auto refused = run(batch(jobs, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.scheduler.job_count");
  EXPECT_EQ(refused.error().message, "resumable batch manifest could exceed the supported byte limit");
  EXPECT_EQ(refused.error().detail("limit")->as_u64(), std::optional<std::uint64_t>(16777216u));
  EXPECT_FALSE(fs::exists(manifest_path()));
  // The first 5000 of the same jobs stay within the limit.
  jobs.resize(5000);
  EXPECT_TRUE(validate_batch_manifest_size(batch(jobs, true)));
}

// Each hand-edited manifest of the right plan is refused with its code and message before any
// capture, and the file is left as it was.
TEST_F(BatchTest, HandEditedManifestsAreRefusedBeforeAnyCapture) {
  const std::vector<std::pair<std::string, std::string>> jobs = {{"a", "/a"}, {"b", "/b"}, {"c", "/fail"}};
  // Replaces the site's finish hook with one that does nothing.
  site->on_finish = [](const std::string&) {};
  // A manifest as the run leaves it after a and c, with b still pending.
  ASSERT_TRUE(run(batch({{"a", "/a"}, {"b", "/b"}, {"c", "/fail"}}, true)));
  const ResumeManifest good = manifest_on_disk();
  // A consistent partial state: b's record is removed and b is listed as pending, as if the run
  // had stopped after a and c.
  ResumeManifest base = good;
  base.jobs.erase("b");
  base.pending = {"b"};
  const std::string text = model::schedule::write_resume_manifest(base);
  // A well-formed digest string of 64 hex characters, used to replace real digests.
  const std::string kDigest(64, 'e');

  // Builds each file with the manifest writer, so it is well formed and differs from the base in
  // one field only.
  auto edited = [&](std::function<void(ResumeManifest&)> change) {
    ResumeManifest m = base;
    change(m);
    return model::schedule::write_resume_manifest(m);
  };
  // Edits the written text directly, for files the writer cannot produce, such as a duplicate key
  // or an unlisted key. The expectation flags a snippet that is absent from the text.
  auto replaced = [&](std::string from, std::string to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string file;
    const char* code;
    std::string message;
    std::string job_id;  // the jobId detail, when there is one
  };
  const Case cases[] = {
      {"another plan", edited([&](auto& m) { m.plan_sha256 = *model::ContentDigest::from_str(kDigest); }),
       "kestrane.scheduler.manifest_mismatch", "resume manifest does not describe this scheduler plan", ""},
      {"crawl kind", edited([](auto& m) { m.kind = model::schedule::ScheduleKind::Crawl; }),
       "kestrane.scheduler.manifest_mismatch", "resume manifest does not describe this scheduler plan", ""},
      {"schema 1", edited([](auto& m) { m.schema_version = 1; }), "kestrane.scheduler.manifest_mismatch",
       "resume manifest does not describe this scheduler plan", ""},
      {"unknown job", edited([](auto& m) { m.jobs.emplace("zz", m.jobs.at("a")); }),
       "kestrane.scheduler.manifest_shape", "batch resume manifest contains an unknown job", "zz"},
      {"wrong request digest",
       edited([&](auto& m) { m.jobs.at("a").request_sha256 = *model::ContentDigest::from_str(kDigest); }),
       "kestrane.scheduler.manifest_shape", "batch resume job digest does not match its request", "a"},
      {"crawl coordinates", edited([](auto& m) { m.jobs.at("c").depth = 1; }), "kestrane.scheduler.manifest_shape",
       "batch resume job contains crawl coordinates", "c"},
      {"failed with a path", edited([](auto& m) { m.jobs.at("c").artifact_path = model::PortablePath("c.html"); }),
       "kestrane.scheduler.manifest_shape", "resume job terminal fields do not match its status", "c"},
      {"succeeded without capture id", edited([](auto& m) { m.jobs.at("a").capture_id.reset(); }),
       "kestrane.scheduler.manifest_shape", "resume job terminal fields do not match its status", "a"},
      {"smallest key reported first", edited([](auto& m) {
         // Both a and c break the same rule. The error names a, the smaller key.
         m.jobs.at("c").artifact_path = model::PortablePath("c.html");
         m.jobs.at("a").capture_id.reset();
       }),
       "kestrane.scheduler.manifest_shape", "resume job terminal fields do not match its status", "a"},
      {"other artifact path",
       edited([&](auto& m) { m.jobs.at("a").artifact_path = model::PortablePath("/elsewhere/a.html"); }),
       "kestrane.scheduler.manifest_shape", "batch resume artifact path does not match its request", "a"},
      {"pending out of step", edited([](auto& m) {
         // A pending list that repeats b does not match the one job lacking a terminal record.
         m.pending = {"b", "b"};
       }),
       "kestrane.scheduler.manifest_shape", "batch resume pending jobs do not match terminal records", ""},
      {"pending missing", edited([](auto& m) { m.pending.clear(); }), "kestrane.scheduler.manifest_shape",
       "batch resume pending jobs do not match terminal records", ""},
      {"a frontier", edited([](auto& m) {
         m.frontier.push_back({*base::Url::parse("https://site.test/"), 0, 0});
       }),
       "kestrane.scheduler.manifest_shape", "batch resume manifests cannot contain a crawl frontier", ""},
      {"duplicate job key", replaced("\"jobs\": {", "\"jobs\": {\n    \"c\": {},"), "kestrane.scheduler.manifest_read",
       "", ""},
      {"unlisted key", replaced("\"status\": \"failed\"", "\"status\": \"failed\", \"note\": 1"),
       "kestrane.scheduler.manifest_read", "", ""},
      {"empty", "", "kestrane.scheduler.manifest_read", "", ""},
      {"only whitespace", " \n\t", "kestrane.scheduler.manifest_read", "", ""},
      {"trailing text", text + "x", "kestrane.scheduler.manifest_read", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(manifest_path(), c.file);
    auto refused = run(batch(jobs, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
    } else {
      // Parse failures share this prefix, followed by the parser's own description.
      EXPECT_TRUE(refused.error().message.starts_with("resume manifest is invalid: ")) << refused.error().message;
    }
    const auto* job_id = refused.error().detail("jobId");
    if (c.job_id.empty()) {
      EXPECT_EQ(job_id, nullptr);
    } else {
      ASSERT_NE(job_id, nullptr);
      ASSERT_NE(job_id->as_string(), nullptr);
      EXPECT_EQ(job_id->as_string()->view(), c.job_id);
    }
    // A refused manifest is never rewritten, not even partly.
    EXPECT_EQ(read_file(manifest_path()), c.file);
  }

  // What is not a directly addressed regular file, and what is too large.
  struct PathCase {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const PathCase paths[] = {
      {"symbolic link to a valid manifest",
       [&] {
         write_file(dir.path() / "real.json", text);
         // The link points at a valid manifest, yet it is refused because the path itself is not a
         // regular file.
         fs::create_symlink(dir.path() / "real.json", manifest_path());
       },
       "resume manifest must be a directly addressed regular file"},
      {"directory", [&] { fs::create_directory(manifest_path()); },
       "resume manifest must be a directly addressed regular file"},
      {"16 MiB + 1", [&] { write_file(manifest_path(), text + std::string(16777216 + 1 - text.size(), ' ')); },
       "resume manifest exceeds the supported byte limit"},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left at the path: a file, a link or a directory.
    fs::remove_all(manifest_path());
    c.make();
    auto refused = run(batch(jobs, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "kestrane.scheduler.manifest_read");
    EXPECT_EQ(refused.error().message, c.message);
  }
  // The oversized file from the last case is still on disk, untouched.
  EXPECT_EQ(fs::file_size(manifest_path()), 16777217u);
  // The three starts are a, b and c from the first run. No refused run captured anything.
  EXPECT_EQ(site->start_count(), 3u);  // only the first run captured

  // Exactly 16 MiB, spaces after the document included, is read.
  fs::remove_all(manifest_path());
  // Padded to exactly 16777216 bytes, the file is accepted. Trailing whitespace after the document
  // is allowed.
  write_file(manifest_path(), text + std::string(16777216 - text.size(), ' '));
  auto resumed = run(batch(jobs, true));
  ASSERT_TRUE(resumed) << resumed.error();
  // a and c are reused, and b is captured because the manifest lists it as pending.
  EXPECT_EQ(statuses(*resumed), (std::vector<std::string>{"resumed succeeded", "succeeded", "resumed failed"}));
}

}  // namespace
}  // namespace kestrane::core::scheduler
