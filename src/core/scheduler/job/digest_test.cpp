/*
 * Checks the scheduler digests in three ways. First, it compares them with the system `sha256sum`
 * run on hand-built canonical JSON. Second, it confirms which request and crawl fields change a
 * digest and which do not. Third, it pins the digest of one fixed crawl request. The concurrency
 * bounds are checked alongside. The first test needs a `sha256sum` command reachable through
 * `popen`.
 */
#include "core/scheduler/job/digest.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/scheduler/job/job.hpp"
#include "testing/core/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::scheduler {
namespace {

using model::request::CaptureRequest;
using model::schedule::BatchJob;

// The SHA-256 of `text` as the system's sha256sum computes it.
std::string sha256sum(const std::string& text) {
  kestrane::testing::TempDir dir;
  const auto path = dir.path() / "canonical.json";
  // Written in binary mode, so the bytes hashed are exactly the characters of `text`.
  std::ofstream(path, std::ios::binary) << text;
  // The path is single-quoted for the shell. `sha256sum` prints the 64 hex digits before the file
  // name, so reading 64 bytes yields just the digest.
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  char out[65] = {};
  EXPECT_EQ(std::fread(out, 1, 64, pipe), 64u);
  ::pclose(pipe);
  return std::string(out, 64);
}

CaptureRequest with_header(std::string value) {
  CaptureRequest r = core::test::request_for("https://site.test/a");
  // The value is a SecretString, which the request's JSON writes as "[REDACTED]", as the assertion
  // below checks.
  r.credentials.headers.push_back({"Authorization", model::credentials::SecretString(value)});
  return r;
}

TEST(SchedulerDigests, AreTheSha256OfTheCanonicalJson) {
  const CaptureRequest request = with_header("Bearer one");
  const std::string canonical = request.to_json();
  ASSERT_NE(canonical.find("\"[REDACTED]\""), std::string::npos);
  EXPECT_EQ(digest_serializable(request)->to_hex(), sha256sum(canonical));

  // The id " b\t" exercises escaping: its tab must appear as \t in the expected plan text.
  const std::vector<BatchJob> jobs = {{"a", request}, {" b\t", core::test::request_for("https://site.test/b")}};
  const std::string plan =
      "[{\"id\":\"a\",\"request\":" + canonical + "},{\"id\":\" b\\t\",\"request\":" + jobs[1].request.to_json() + "}]";
  EXPECT_EQ(batch_plan_digest(jobs)->to_hex(), sha256sum(plan));

  model::schedule::CrawlRequest crawl;
  crawl.seed = request;
  crawl.output_directory = model::PortablePath("out/\"site\"");
  // This text fixes what a fresh CrawlRequest writes: 100 pages, depth 3 and same origin true,
  // with no concurrency or resume fields.
  const std::string crawl_text =
      "{\"seed\":" + canonical +
      R"(,"outputDirectory":"out/\"site\"","maximumPages":100,"maximumDepth":3,"sameOrigin":true})";
  EXPECT_EQ(crawl_plan_digest(crawl)->to_hex(), sha256sum(crawl_text));
}

TEST(SchedulerDigests, CoverWhatDecidesTheWorkAndNothingElse) {
  // Secret values never reach a digest; an unset "headed" is not false.
  EXPECT_EQ(*digest_serializable(with_header("one")), *digest_serializable(with_header("two")));
  CaptureRequest headed_false = core::test::request_for();
  headed_false.headed = false;
  // An unset `headed` and an explicit false must give different digests, so the optional's state
  // itself is serialised.
  EXPECT_NE(*digest_serializable(core::test::request_for()), *digest_serializable(headed_false));

  const CaptureRequest a = core::test::request_for("https://site.test/a");
  const CaptureRequest b = core::test::request_for("https://site.test/b");
  const auto plan = *batch_plan_digest(std::vector<BatchJob>{{"a", a}, {"b", b}});
  // Both job order and the exact id text are part of the plan.
  EXPECT_NE(plan, *batch_plan_digest(std::vector<BatchJob>{{"b", b}, {"a", a}}));
  EXPECT_NE(plan, *batch_plan_digest(std::vector<BatchJob>{{"a ", a}, {"b", b}}));

  model::schedule::CrawlRequest crawl;
  crawl.seed = a;
  crawl.output_directory = model::PortablePath("out");
  const auto crawl_plan = *crawl_plan_digest(crawl);
  struct Change {
    const char* name;
    std::function<void(model::schedule::CrawlRequest&)> apply;
    bool same;
  };
  // Each row changes one field of a copy of `crawl`. `same` says whether the plan digest must stay
  // equal: true only for concurrency and resume.
  const Change changes[] = {
      {"concurrency", [](auto& c) { c.concurrency = 9; }, true},
      {"resume",
       [](auto& c) {
         c.resume = model::schedule::ResumeOptions{model::PortablePath("m.json"), true};
       },
       true},
      {"secret value",
       [](auto& c) { c.seed = with_header("x"), c.seed.url = *base::Url::parse("https://site.test/a"); }, false},
      {"pages", [](auto& c) { c.maximum_pages = 7; }, false},
      {"depth", [](auto& c) { c.maximum_depth = 7; }, false},
      {"same origin", [](auto& c) { c.same_origin = false; }, false},
      {"output directory", [](auto& c) { c.output_directory = model::PortablePath("out2"); }, false},
  };
  for (const auto& c : changes) {
    auto changed = crawl;
    c.apply(changed);
    EXPECT_EQ(*crawl_plan_digest(changed) == crawl_plan, c.same) << c.name;
  }
  // The secret values themselves do not count: two header values give one plan.
  auto one = crawl, two = crawl;
  one.seed = with_header("one");
  two.seed = with_header("two");
  EXPECT_EQ(*crawl_plan_digest(one), *crawl_plan_digest(two));

  // 0 and 257 lie just outside the accepted range; the checks below show that 1 and 256 are both
  // accepted.
  for (std::uint32_t c : {0u, 257u}) {
    auto refused = validate_concurrency(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "kestrane.scheduler.concurrency");
    EXPECT_EQ(refused.error().message, "scheduler concurrency must be between 1 and 256");
  }
  EXPECT_TRUE(validate_concurrency(1));
  EXPECT_TRUE(validate_concurrency(256));
}

// Stored resume manifests carry the plan digest: the same crawl must always give these bytes.
TEST(SchedulerDigests, TheCrawlPlanDigestOfAStoredManifestNeverChanges) {
  // Every seed option is spelled out, so a change to how any of them is written shows up in this
  // digest. Concurrency and resume are present but must not affect it.
  const auto crawl = model::schedule::crawl_request_from_json(
      R"({"schemaVersion":2,"seed":{"schemaVersion":2,"url":"https://example.com/",)"
      R"("output":{"kind":"memory","maxBytes":67108864},"browser":{"kind":"auto"},)"
      R"("environment":{"viewport":{"width":1440,"height":900,"scale":1},"locale":"en-US","timezone":"UTC",)"
      R"("colorScheme":"light","reducedMotion":"reduce","userAgent":{"kind":"browser-default"}},)"
      R"("readiness":{"mode":"render-idle","networkQuiet":500,"mutationQuiet":300,"delay":0,)"
      R"("lazyLoad":{"kind":"viewport-sweep","options":{"stepPixels":720,"settle":100,"maxSteps":100}}},)"
      R"("content":{"missingResources":"warn","preservePasswordValues":false,"scope":"page",)"
      R"("optimizations":{"removeUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},)"
      R"("allowedFileRoots":[]},"network":{"kind":"standard"},)"
      R"("limits":{"duration":120000,"redirects":20,"frames":256,"nodes":1000000,"resources":10000,)"
      R"("resourceBytes":67108864,"totalResourceBytes":536870912,"collectorChunkBytes":1048576,)"
      R"("concurrentResources":8,"artifactBytes":67108864,"resourceRecursionDepth":64,"frameDepth":64},)"
      R"("verification":"offline","diagnostics":{}},)"
      R"("outputDirectory":"site/out","maximumPages":50,"maximumDepth":2,"concurrency":3,"sameOrigin":false,)"
      R"("resume":{"manifest":"m.json","retryFailed":true}})");
  ASSERT_TRUE(crawl) << crawl.error().text();
  // The expected hex is fixed. Any change to the plan's serialisation, or to the writers of the
  // seed's fields, changes it.
  EXPECT_EQ(crawl_plan_digest(*crawl)->to_hex(), "d5b2a212fbb88f4f553b3cbbe99b2a405c052f66a5fd1fff08a89e8c3f7151e3");
}

}  // namespace
}  // namespace kestrane::core::scheduler
