/*
 * Tests reading batch and crawl requests in both keyed and positional forms, the exact reader
 * error messages, and the JSON written for outcomes and results, including the counters and their
 * saturation. Fixed digests are built from 64 repeated hex characters, and one sample request and
 * one receipt serve as fixtures. Expected output texts are built from the fixtures' own JSON so
 * that only the layout around them is checked.
 */
#include "model/schedule/runs.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/record.hpp"
#include "model/record_json.hpp"

namespace kestrane::model::schedule {
namespace {

namespace json = base::json;

// Sixty-four hex digits, the length of a SHA-256 in hex, so digest() can parse them.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
ContentDigest digest(const std::string& hex) { return ContentDigest::from_str(hex).value(); }

request::CaptureRequest sample_request() {
  return std::move(request::CaptureRequest::builder("https://example.com/").value()).build().value();
}

TEST(BatchRequestJson, ReadsWithDefaults) {
  const std::string req = sample_request().to_json();
  // The second job is the positional array ["b", request], which checks that a job reads from
  // either an object or an array.
  auto batch =
      batch_request_from_json(R"({"schemaVersion":2,"jobs":[{"id":"a","request":)" + req + R"(},["b",)" + req + "]]}");
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->concurrency, 4);
  EXPECT_FALSE(batch->resume);
  ASSERT_EQ(batch->jobs.size(), 2u);
  EXPECT_EQ(batch->jobs[1].id, "b");
  EXPECT_EQ(batch->jobs[0].request, sample_request());
  // A concurrency of 0 is accepted, since the reader checks only the type, and a null resume is
  // accepted as well.
  auto zero = batch_request_from_json(R"({"schemaVersion":2,"jobs":[],"concurrency":0,"resume":null})");
  ASSERT_TRUE(zero) << zero.error().text();
  EXPECT_EQ(zero->concurrency, 0);
  // Elements follow the table order: schemaVersion, jobs, concurrency 7, then resume.
  auto positional = batch_request_from_json(R"([2,[],7,{"manifest":"r.json"}])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->resume->manifest, PortablePath("r.json"));

  auto crawl = crawl_request_from_json(R"({"schemaVersion":2,"seed":)" + req + R"(,"outputDirectory":"out"})");
  ASSERT_TRUE(crawl) << crawl.error().text();
  EXPECT_EQ(crawl->maximum_pages, 100u);
  EXPECT_EQ(crawl->maximum_depth, 3);
  EXPECT_EQ(crawl->concurrency, 4);
  EXPECT_TRUE(crawl->same_origin);
  // Seven elements for eight fields: 2, seed, "out", maximumPages 5, maximumDepth 1, concurrency 2
  // and sameOrigin false. The read succeeds without resume.
  auto other = crawl_request_from_json(R"([2,)" + req + R"(,"out",5,1,2,false])");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(other->same_origin);
  EXPECT_EQ(other->maximum_pages, 5u);
}

TEST(BatchRequestJson, ReaderFaults) {
  const std::string req = sample_request().to_json();
  struct Case {
    std::string text;
    std::string message;
    bool crawl;
  };
  // The unknown-field lists follow each table's key order, and "struct BatchRequest with 4
  // elements" comes from the table's name and size. 70000 is above the u16 limit of 65535.
  const Case cases[] = {
      {R"({"schemaVersion":2,"jobs":[],"concurrency":70000})", "invalid value: integer `70000`, expected u16", false},
      {R"({"schemaVersion":2,"jobs":[],"x":1})",
       "unknown field `x`, expected one of `schemaVersion`, `jobs`, `concurrency`, `resume`", false},
      {R"({"schemaVersion":2,"jobs":[{"id":"a","request":)" + req + R"(,"x":1}]})",
       "unknown field `x`, expected `id` or `request`", false},
      {R"({"schemaVersion":2,"jobs":[{"request":)" + req + R"(}]})", "missing field `id`", false},
      {R"({"schemaVersion":2})", "missing field `jobs`", false},
      {R"([2])", "invalid length 1, expected struct BatchRequest with 4 elements", false},
      {R"({"schemaVersion":2,"seed":)" + req + R"(,"outputDirectory":"o","sameOrigin":null})",
       "invalid type: null, expected a boolean", true},
      {R"({"schemaVersion":2,"seed":)" + req + R"(,"outputDirectory":"o","maximumPages":-1})",
       "invalid value: integer `-1`, expected u32", true},
      {R"({"schemaVersion":2,"outputDirectory":"o"})", "missing field `seed`", true},
      {R"({"schemaVersion":2,"seed":)" + req + R"(,"outputDirectory":"o","resume":{}})", "missing field `manifest`",
       true},
  };
  // The crawl flag picks which reader runs, and only the error message is compared.
  for (const auto& c : cases) {
    auto message =
        c.crawl ? crawl_request_from_json(c.text).error().message() : batch_request_from_json(c.text).error().message();
    EXPECT_EQ(message, c.message) << c.text;
  }
}

CaptureReceipt receipt() {
  return CaptureReceipt{2,
                        CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value(),
                        ManifestSource{RedactedUrl("u"), RedactedUrl("u"), digest(kA), digest(kA)},
                        ReceiptArtifact{ReceiptArtifact::File{PortablePath("a.html"), 1, digest(kB)}},
                        VerificationReport{2, policy::VerificationMode::Static, digest(kB), 1, 0},
                        ResourceSummary{},
                        {},
                        CaptureTimings{}};
}

// One outcome of each alternative; the resumed one comes from a failed record.
TEST(ScheduledOutcomeJson, WritesOutcomesAndCounts) {
  ResumeJobRecord failed_record;
  failed_record.request_sha256 = digest(kA);
  failed_record.status = ResumeJobStatus::Failed;
  std::vector<ScheduledCaptureOutcome> outcomes{
      {SucceededCapture{"a", digest(kA), receipt()}},
      {FailedCapture{"b", digest(kB), KestraneError("kestrane.runtime.cancelled", "scheduled capture was cancelled")}},
      {ResumedCapture{"c", failed_record}},
  };
  EXPECT_EQ(compact_json(outcomes[0]), R"({"status":"succeeded","id":"a","requestSha256":")" + kA + R"(","result":)" +
                                           compact_json(receipt()) + "}");
  EXPECT_EQ(compact_json(outcomes[1]), R"({"status":"failed","id":"b","requestSha256":")" + kB + R"(","error":)" +
                                           std::get<FailedCapture>(outcomes[1].value).error.to_json() + "}");
  EXPECT_EQ(compact_json(outcomes[2]),
            R"({"status":"resumed","id":"c","record":{"requestSha256":")" + kA + R"(","status":"failed"}})");

  // a counts as succeeded; b and c count as failed, since c's record failed; and c also counts as
  // resumed, giving {1, 2, 1}.
  BatchResult batch{2, digest(kB), outcomes};
  EXPECT_EQ(batch.counts(), (OutcomeCounts{1, 2, 1}));
  const std::string text = compact_json(batch);
  const std::string counts = R"(],"succeeded":1,"failed":2,"resumed":1})";
  EXPECT_EQ(text.substr(text.size() - counts.size()), counts);
  // The streaming writer must produce exactly the same bytes as compact_json.
  base::BufferSink stream;
  ASSERT_TRUE(write_compact(stream, batch));
  EXPECT_EQ(stream.str(), text);

  // A single page holding the resumed-from-failed outcome gives succeeded 0, failed 1 and resumed
  // 1.
  CrawlResult crawl{2, digest(kB), {CrawlPageOutcome{base::Url::parse("https://a.test/").value(), 0, 0, outcomes[2]}}};
  EXPECT_EQ(compact_json(crawl), R"({"schemaVersion":2,"planSha256":")" + kB +
                                     R"(","outcomes":[{"url":"https://a.test/","depth":0,"ordinal":0,"capture":)" +
                                     compact_json(outcomes[2]) + R"(}],"succeeded":0,"failed":1,"resumed":1})");

  // Adding a resumed outcome whose record succeeded would raise both succeeded and resumed, but
  // both already sit at the maximum and stay there without wrapping; failed stays at 0.
  OutcomeCounts saturated{std::numeric_limits<std::uint32_t>::max(), 0, std::numeric_limits<std::uint32_t>::max()};
  ResumeJobRecord ok_record = failed_record;
  ok_record.status = ResumeJobStatus::Succeeded;
  saturated.add(ScheduledCaptureOutcome{ResumedCapture{"d", ok_record}});
  EXPECT_EQ(saturated,
            (OutcomeCounts{std::numeric_limits<std::uint32_t>::max(), 0, std::numeric_limits<std::uint32_t>::max()}));
}

}  // namespace
}  // namespace kestrane::model::schedule
