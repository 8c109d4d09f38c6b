/*
 * Tests the offline load from its judgement to its callers. The judgement tests pin the order
 * network, page error, stability and how attempts are counted and redacted. The staging tests
 * point TMPDIR at a directory of the fixture and check the copies' names, mode, contents, file
 * URLs, removal with their owner, failure wording and the sweep of abandoned copies.
 * OfflineHtmlArtifact is checked against reports that differ from a good one in one field.
 * OfflineCallersTest runs the capture's verification, the artifact service's proof and PDF
 * rendering over a fake browser scripted with the same observation, and compares their verdicts.
 */
#include "core/offline/offline_load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "base/posix/owner_mark.hpp"
#include "base/posix/unique_fd.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "core/offline/proven_artifact.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "model/error/error.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::offline {
namespace {

namespace fs = std::filesystem;
using browser::OfflineBrowserObservation;
using kestrane::testing::run_awaitable;

using core::test::files_with_prefix;
using core::test::strings_of;

// The system's temporary directory is one of the test's own.
class OfflineStagingTest : public ::testing::Test {
 protected:
  // The previous TMPDIR is kept so TearDown can restore it; pointing TMPDIR at the fixture's
  // directory makes staging create and sweep copies only there, so the tests can count files by
  // prefix without seeing other processes' copies.
  void SetUp() override {
    if (const char* previous = ::getenv("TMPDIR")) previous_tmp_ = previous;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    // Restoring, or unsetting when there was none, keeps later tests in the same process on the
    // original temporary directory.
    if (previous_tmp_)
      ::setenv("TMPDIR", previous_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  async::Runtime rt{{.worker_threads = 2}};
  kestrane::testing::TempDir tmp{"kestrane-offline-tmp-"};
  // Empty when TMPDIR was unset at SetUp, which TearDown turns into unsetenv.
  std::optional<std::string> previous_tmp_;
};

TEST(OfflineJudgement, NetworkThenPageErrorThenStability) {
  struct Case {
    const char* name;
    OfflineBrowserObservation observation;
    const char* code;  // nullptr: passes
  };
  // Each observation is {attempts, page errors, stable}. An attempt that parses as a URL wins even
  // over a page error and instability, while "::" is not counted, so the page error decides that
  // case.
  const Case cases[] = {
      {"silent and stable", {{}, {}, true}, nullptr},
      {"unparsable attempt is not counted", {{"not a url"}, {}, true}, nullptr},
      {"attempt wins over a page error", {{"https://a.example/x"}, {"boom"}, false}, "kestrane.verification.network"},
      {"page error wins over instability", {{"::"}, {"TypeError: x"}, false}, "kestrane.verification.page_error"},
      {"unstable", {{}, {}, false}, "kestrane.verification.unstable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto judged = judge(c.observation, Caller::Capture);
    if (!c.code) {
      EXPECT_TRUE(judged);
      continue;
    }
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, c.code);
  }

  // Three attempts, of which "%%" is no URL, so two are counted; the first keeps its URL up to the
  // query key but loses the secret value, and the second is listed unchanged.
  auto two = judge({{"https://a.example/?token=secret", "%%", "http://b.example/p"}, {}, true}, Caller::Capture);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "artifact attempted a network request during offline verification");
  EXPECT_EQ(two.error().detail("attemptedRequests")->as_u64(), 2u);
  const auto urls = strings_of(two.error().detail("attemptedUrls"));
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].find("secret"), std::string::npos);
  EXPECT_NE(urls[0].find("https://a.example/?token="), std::string::npos);
  EXPECT_EQ(urls[1], "http://b.example/p");

  // Page errors are reported whole and in the order the page raised them.
  auto errors = judge({{}, {"first", "second"}, true}, Caller::Capture);
  ASSERT_FALSE(errors);
  EXPECT_EQ(strings_of(errors.error().detail("errors")), (std::vector<std::string>{"first", "second"}));
}

TEST_F(OfflineStagingTest, PrivateSynchronisedFileRemovedWithItsOwner) {
  std::string path;
  {
    // The copy is checked inside this block; leaving it destroys the TemporaryArtifact, whose
    // destructor unlinks the file.
    auto staged = run_awaitable(rt, start_staging(Caller::Capture, "<!doctype html><p>x"));
    ASSERT_TRUE(staged) << staged.error().to_string();
    path = staged->file.path();
    const auto name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(name.rfind("kestrane-verify-", 0), 0u);
    // Prefix, six random characters and ".html": for "kestrane-verify-" that is 16 + 6 + 5 = 27
    // characters.
    EXPECT_EQ(name.size(), std::string("kestrane-verify-XXXXXX.html").size());
    EXPECT_TRUE(name.ends_with(".html"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kestrane::testing::read_file(path), "<!doctype html><p>x");
    auto url = copy_url(Caller::Capture, path);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "file://" + path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // Space becomes %20, '%' becomes %25 and '#' becomes %23, while '/' stays, so the path cannot be
  // read as a query or fragment.
  auto spaced = copy_url(Caller::Capture, "/tmp/a b%/c#d.html");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->href(), "file:///tmp/a%20b%25/c%23d.html");
  // A relative path gives no URL, reported as "kestrane.verification.path" for the capture.
  auto relative = copy_url(Caller::Capture, "tmp/x.html");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, "kestrane.verification.path");
}

TEST_F(OfflineStagingTest, StagedCopiesArePrivateAndGoWithTheirOwner) {
  std::string path;
  {
    auto staged = run_awaitable(rt, start_staging(Caller::Proof, "<p>x"));
    ASSERT_TRUE(staged) << staged.error();
    path = staged->file.path();
    const std::string name = fs::path(path).filename().string();
    // The copy lands in TMPDIR, here the fixture's directory.
    EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
    EXPECT_TRUE(name.starts_with("kestrane-verify-"));
    EXPECT_TRUE(name.ends_with(".html"));
    EXPECT_EQ(name.size(), std::string("kestrane-verify-XXXXXX.html").size());
    EXPECT_EQ(kestrane::testing::read_file(path), "<p>x");
    struct stat st {};
    // lstat checks the entry itself, so a link at that name would not pass for a private file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(path));

  ::setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
  // Print words its failures with the canonical codes and the "PDF source HTML" label; a failed
  // create stays retryable.
  auto failed = run_awaitable(rt, start_staging(Caller::Print, "x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.output.staging");
  EXPECT_TRUE(failed.error().message.starts_with("failed to create the PDF source HTML staging artifact: "));
  EXPECT_EQ(*failed.error().detail("ioKind")->as_string(), "NotFound");
  EXPECT_EQ(*failed.error().detail("operation")->as_string(), "create");
  EXPECT_TRUE(failed.error().retryable);

  struct Case {
    StagingOperation operation;
    const char* code;
    const char* word;
  };
  // Write and Sync map to the flush and sync codes, both in the encoding stage.
  for (const Case c : {Case{StagingOperation::Write, "kestrane.output.flush", "write"},
                       Case{StagingOperation::Sync, "kestrane.output.sync", "sync"}}) {
    auto e = canonical_staging_error(c.operation, "PDF source HTML",
                                     storage::fs::IoError::custom(storage::fs::IoKind::WriteZero, "zero bytes"));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, std::string("failed to ") + c.word + " the PDF source HTML staging artifact: zero bytes");
    EXPECT_EQ(*e.detail("ioKind")->as_string(), "WriteZero");
    EXPECT_EQ(*e.detail("operation")->as_string(), c.word);
    EXPECT_EQ(e.stage, model::ErrorStage::Encoding);
  }
}

// Copies left by a process killed mid-load (its lock gone with it, its mark kept) are removed by the
// next staging; a live owner's copy, an unmarked file and names this system does not give are kept.
TEST_F(OfflineStagingTest, StagingSweepsTheCopiesOfGoneOwnersOnly) {
  // Writes a file, opens it read-only and, when asked, puts this process's owner mark on it; the
  // fd is returned so the caller decides whether a holder stays alive, and a discarded fd closes
  // at once.
  auto plant = [&](const std::string& name, bool marked) {
    kestrane::testing::write_file(tmp.path() / name, "left");
    base::posix::UniqueFd fd(::open((tmp.path() / name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    if (marked) {
      EXPECT_TRUE(base::posix::mark_owned(fd.get()));
    }
    return fd;
  };
  // A real process that staged a copy and exited without removing it: its cleanup watcher removes it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto staged = stage_temporary_file("kestrane-pdf-", ".html", "orphan");
    ::_exit(staged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (files_with_prefix(tmp.path(), "kestrane-pdf-") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-pdf-"), 0);
  // Copies whose watcher was killed too: marked, their maker gone, nobody holding them.
  (void)plant("kestrane-verify-Ab12Cd.html", true);
  (void)plant("kestrane-pdf-Ef34Gh.html", true);
  (void)plant("kestrane-verify-Ij56Kl.html", false);
  (void)plant("kestrane-verify-Ij56Kl.htm", true);
  (void)plant("other-Mn78Op.html", true);
  // Held open until the test ends, so this copy has a live owner and must survive the sweep.
  base::posix::UniqueFd live = plant("kestrane-verify-Qr90St.html", true);

  // Staging sweeps the directory before it creates its own copy.
  auto staged = stage_temporary_file("kestrane-verify-", ".html", "x");
  ASSERT_TRUE(staged);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    if (entry.path() != staged->path()) left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Kept: the unmarked file, the ".htm" name, the foreign prefix and the live owner's copy; the
  // two abandoned marked copies are gone.
  EXPECT_EQ(left, (std::vector<std::string>{"kestrane-verify-Ij56Kl.htm", "kestrane-verify-Ij56Kl.html",
                                            "kestrane-verify-Qr90St.html", "other-Mn78Op.html"}));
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

  // The baseline report matches the proof in every checked field and is accepted.
  EXPECT_TRUE(OfflineHtmlArtifact::from_static_proof(proof, good));
  // Each refusal changes exactly one field of the good report.
  std::vector<std::pair<const char*, std::function<void(model::VerificationReport&)>>> refusals = {
      {"static mode", [](auto& r) { r.mode = model::policy::VerificationMode::Static; }},
      {"digest differs in one byte",
       [](auto& r) {
         auto bytes = r.artifact_sha256.bytes();
         // Flipping the lowest bit of the last byte makes digests that differ in a single bit.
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
    auto made = OfflineHtmlArtifact::from_static_proof(proof, report);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().code, "kestrane.verification.record");
    EXPECT_EQ(made.error().message, "representation source requires successful offline HTML verification");
  }
}

// Every caller of the offline load over a fake browser that reports the same observation: the capture's
// verification and the artifact service's proof judge by the proof's rule, PDF rendering by its own
// (every attempt counts, URL or not).
class OfflineCallersTest : public OfflineStagingTest {
 protected:
  void SetUp() override {
    OfflineStagingTest::SetUp();
    // The engine is built over the shared fake backend, so the backend's script steers every page
    // the engine opens.
    auto built = test::fake_engine_builder(backend).build();
    ASSERT_TRUE(built) << built.error();
    engine.emplace(std::move(*built));
  }
  void TearDown() override {
    // The engine is closed before TMPDIR is restored, while the fixture's directory still exists.
    if (engine) (void)run_awaitable(rt, engine->close());
    OfflineStagingTest::TearDown();
  }

  // The verdict of `caller` on `observation`: "" when it passes, else the error's code.
  std::string verdict(Caller caller, const OfflineBrowserObservation& observation) {
    // A silent, stable default so the Print case's proof step passes before the observation under
    // test is scripted.
    backend->script().offline = {{}, {}, true};
    const std::string html = document::test::encode_html(
        "<!doctype html><html><head><title>t</title></head>"
        "<body><p>x</p></body></html>",
        document::test::sample_manifest());
    ArtifactService service = engine->artifact_service();
    model::Result<void> outcome;
    switch (caller) {
      case Caller::Capture: {
        backend->script().offline = observation;
        auto job = std::make_shared<JobState>(*model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"),
                                              std::make_shared<JobControl>(async::CancellationToken()), nullptr);
        model::request::CaptureRequest request = test::request_for();
        request.verification = model::policy::VerificationMode::Offline;
        // The capture's verification runs with an empty cancellation token and a job that has no
        // parent.
        auto report = run_awaitable(rt, pipeline::verify_offline(engine->runtime(), job, request, html, {}));
        if (!report) outcome = base::err(std::move(report).error());
        break;
      }
      case Caller::Proof: {
        backend->script().offline = observation;
        auto report =
            run_awaitable(rt, service.verify(ArtifactInput::bytes(html), model::policy::VerificationMode::Offline));
        if (!report) outcome = base::err(std::move(report).error());
        break;
      }
      case Caller::Print: {
        // Proven under a silent load first, as an export does; then printed under the observation.
        auto proof = run_awaitable(rt, service.verify_html_proof(html, true));
        EXPECT_TRUE(proof) << proof.error();
        if (!proof) return "no proof";
        auto proven = OfflineHtmlArtifact::from_static_proof(std::move(proof->proof), std::move(proof->report));
        EXPECT_TRUE(proven) << proven.error();
        if (!proven) return "no proof";
        backend->script().offline = observation;
        auto printed = run_awaitable(rt, service.render_pdf(*proven, false, false, 1 << 20));
        if (!printed) outcome = base::err(std::move(printed).error());
        break;
      }
    }
    // Whatever the verdict, every run must leave no staged copy and no open page.
    EXPECT_EQ(files_with_prefix(tmp.path(), "kestrane-"), 0);
    EXPECT_EQ(backend->open_pages(), 0);
    // An empty string stands for a pass, so the table can compare verdicts as plain strings.
    return outcome ? std::string() : outcome.error().code.str();
  }

  std::shared_ptr<kestrane::testing::FakeBrowserBackend> backend =
      std::make_shared<kestrane::testing::FakeBrowserBackend>();
  std::optional<Kestrane> engine;
};

TEST_F(OfflineCallersTest, EachCallerJudgesTheSameObservationByItsRule) {
  constexpr const char* kPass = "";
  constexpr const char* kNetwork = "kestrane.verification.network";
  constexpr const char* kPageError = "kestrane.verification.page_error";
  constexpr const char* kUnstable = "kestrane.verification.unstable";
  struct Case {
    const char* name;
    OfflineBrowserObservation observation;
    const char* capture;
    const char* proof;
    const char* print;
  };
  // The print column differs only where an attempt is not a URL: printing counts every attempt, so
  // those cases fail with the network code.
  const Case cases[] = {
      {"silent and stable", {{}, {}, true}, kPass, kPass, kPass},
      {"an attempt whose text is no URL", {{"not a url"}, {}, true}, kPass, kPass, kNetwork},
      {"an attempt, a page error, unstable",
       {{"https://a.test/x"}, {"TypeError"}, false},
       kNetwork,
       kNetwork,
       kNetwork},
      {"no URL and a page error", {{"::"}, {"TypeError"}, false}, kPageError, kPageError, kNetwork},
      {"a page error", {{}, {"TypeError: boom"}, true}, kPageError, kPageError, kPageError},
      {"unstable", {{}, {}, false}, kUnstable, kUnstable, kUnstable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(Caller::Capture, c.observation), c.capture);
    EXPECT_EQ(verdict(Caller::Proof, c.observation), c.proof);
    EXPECT_EQ(verdict(Caller::Print, c.observation), c.print);
  }
}

}  // namespace
}  // namespace kestrane::core::offline
