/*
 * Tests the JSON forms of resume options, job records and the manifest file, covering round trips,
 * defaults, null handling, positional arrays and exact refusal messages. Manifest tests also fix
 * the pretty file layout and show that jobs are written in byte order of their ids.
 */
#include "model/schedule/resume.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "model/record_json.hpp"

namespace kestrane::model::schedule {
namespace {

namespace json = base::json;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
ContentDigest digest(const std::string& hex) { return ContentDigest::from_str(hex).value(); }

TEST(ResumeRecordsJson, ReadsResumeOptions) {
  auto read = [](std::string_view t) { return json::read_text(t, read_resume_options); };
  // null means no options, a missing retryFailed reads as false, and the two-element array fills
  // manifest then retryFailed.
  EXPECT_EQ(read("null").value(), std::nullopt);
  EXPECT_EQ(read(R"({"manifest":"r.json"})").value(), (ResumeOptions{PortablePath("r.json"), false}));
  EXPECT_EQ(read(R"(["r.json",true])").value(), (ResumeOptions{PortablePath("r.json"), true}));
  EXPECT_EQ(read(R"({"retryFailed":true})").error().message(), "missing field `manifest`");
  EXPECT_EQ(read(R"({"manifest":"m","x":1})").error().message(),
            "unknown field `x`, expected `manifest` or `retryFailed`");
  // Zero elements and three elements are both refused; the positional form must match the field
  // count.
  EXPECT_EQ(read("[]").error().message(), "invalid length 0, expected struct ResumeOptions with 2 elements");
  EXPECT_FALSE(read(R"(["m",true,1])"));
}

TEST(ResumeRecordsJson, JobRecordRoundTripAndFaults) {
  // Depth 65535 and ordinal 4294967295 are the u16 and u32 maxima. Only error is empty, so the
  // expected text has every key but "error".
  ResumeJobRecord full{digest(kA),
                       ResumeJobStatus::Succeeded,
                       CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value(),
                       digest(kB),
                       PortablePath("out/a.html"),
                       std::nullopt,
                       base::Url::parse("https://a.test/p").value(),
                       65535,
                       4294967295u};
  const std::string text = R"({"requestSha256":")" + kA +
                           R"(","status":"succeeded","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
                           R"("artifactSha256":")" +
                           kB +
                           R"(","artifactPath":"out/a.html","url":"https://a.test/p",)"
                           R"("depth":65535,"ordinal":4294967295})";
  EXPECT_EQ(compact_json(full), text);
  EXPECT_EQ(json::read_text(text, read_resume_job_record).value(), full);

  // A failed record carrying only its error must survive a write and read unchanged.
  ResumeJobRecord failed;
  failed.request_sha256 = digest(kA);
  failed.status = ResumeJobStatus::Failed;
  failed.error = KestraneError("kestrane.runtime.cancelled", "scheduled capture was cancelled");
  auto back = json::read_text(compact_json(failed), read_resume_job_record);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, failed);

  // A null captureId reads as absent and is not written back.
  auto nulls = json::read_text(R"({"requestSha256":")" + kA + R"(","status":"failed","captureId":null})",
                               read_resume_job_record);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(compact_json(*nulls), R"({"requestSha256":")" + kA + R"(","status":"failed"})");
  // The nulls fill captureId and artifactSha256, so "p" lands in the fifth slot, artifactPath; the
  // four trailing defaulted slots may be left off.
  auto positional = json::read_text(R"([")" + kA + R"(","failed",null,null,"p"])", read_resume_job_record);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->artifact_path, PortablePath("p"));

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"requestSha256":")" + kA + R"(","status":"Failed"})",
       "unknown variant `Failed`, expected `succeeded` or `failed`"},
      {R"({"requestSha256":")" + kA + R"("})", "missing field `status`"},
      {R"({"requestSha256":")" + kA + R"(","status":"failed","note":1})",
       "unknown field `note`, expected one of `requestSha256`, `status`, `captureId`, `artifactSha256`, "
       "`artifactPath`, "
       "`error`, `url`, `depth`, `ordinal`"},
      {R"({"requestSha256":")" + kA + R"(","status":"failed","captureId":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})",
       "capture ID must start with `cap_`"},
      {R"({"requestSha256":")" + kA + R"(","status":"failed","depth":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"requestSha256":")" + kA + R"(","status":"failed","url":"/relative"})",
       base::url_error_message(base::Url::parse("/relative").error())},
      {R"([")" + kA + R"("])", "invalid length 1, expected struct ResumeJobRecord with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text(c.text, read_resume_job_record);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ResumeRecordsJson, ManifestFile) {
  // Only the three required fields are given; the written file still lists the empty jobs, pending
  // and frontier, in two-space pretty layout with a final line feed.
  auto minimal = resume_manifest_from_json(R"({"schemaVersion":2,"kind":"crawl","planSha256":")" + kA + R"("})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(write_resume_manifest(*minimal),
            "{\n  \"schemaVersion\": 2,\n  \"kind\": \"crawl\",\n  \"planSha256\": \"" + kA +
                "\",\n  \"jobs\": {},\n  \"pending\": [],\n  \"frontier\": []\n}\n");

  // A job given twice is refused; jobs come out in byte order.
  const std::string twice = R"({"kind":"batch","schemaVersion":2,"planSha256":")" + kB +
                            R"(","jobs":{)"
                            R"("b":{"requestSha256":")" +
                            kA +
                            R"(","status":"succeeded"},)"
                            R"("a":{"requestSha256":")" +
                            kA +
                            R"(","status":"succeeded"},)"
                            R"("b":{"requestSha256":")" +
                            kB +
                            R"(","status":"failed"}},)"
                            R"("pending":["c","d"],"frontier":[{"url":"https://a.test/","depth":0,"ordinal":0}]})";
  auto repeated = resume_manifest_from_json(twice);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate field `b`");
  // once drops the second "b" and rewrites the first one as failed with kB, leaving "b" before "a"
  // in the input.
  std::string once = twice;
  once.erase(once.find(R"(,"b":{"requestSha256":")" + kB),
             std::string(R"(,"b":{"requestSha256":")" + kB + R"(","status":"failed"})").size());
  once.replace(once.find(R"("b":{"requestSha256":")" + kA + R"(","status":"succeeded")"),
               std::string(R"("b":{"requestSha256":")" + kA + R"(","status":"succeeded")").size(),
               R"("b":{"requestSha256":")" + kB + R"(","status":"failed")");
  auto m = resume_manifest_from_json(once);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->jobs.size(), 2u);
  EXPECT_EQ(m->jobs.at("b").status, ResumeJobStatus::Failed);
  const std::string file = write_resume_manifest(*m);
  // "a" is written before "b" although the input listed "b" first, showing that jobs come out in
  // byte order.
  EXPECT_LT(file.find("\"a\": {"), file.find("\"b\": {"));
  EXPECT_EQ(file.back(), '\n');
  // Reading the written file must give back the same manifest.
  EXPECT_EQ(resume_manifest_from_json(file).value(), *m);

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"kind":"batch","planSha256":")" + kA + R"(","extra":[]})",
       "unknown field `extra`, expected one of `schemaVersion`, `kind`, `planSha256`, `jobs`, `pending`, `frontier`"},
      {R"({"schemaVersion":2,"kind":"Batch"})", "unknown variant `Batch`, expected `batch` or `crawl`"},
      {R"({"schemaVersion":2,"planSha256":")" + kA + R"("})", "missing field `kind`"},
      {R"({"schemaVersion":2,"kind":"crawl","planSha256":")" + kA +
           R"(","frontier":[{"url":"https://a.test/","depth":65536,"ordinal":0}]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"schemaVersion":2,"kind":"crawl","planSha256":")" + kA +
           R"(","frontier":[{"url":"https://a.test/","depth":1}]})",
       "missing field `ordinal`"},
      {R"({"schemaVersion":2,"kind":"crawl","planSha256":")" + kA + R"(","pending":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"([2,"batch"])", "invalid length 2, expected struct ResumeManifest with 6 elements"},
  };
  for (const auto& c : cases) {
    auto r = resume_manifest_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Six positional elements are accepted and a seventh is refused.
  EXPECT_TRUE(resume_manifest_from_json(R"([2,"batch",")" + kA + R"(",{},[],[]])"));
  EXPECT_FALSE(resume_manifest_from_json(R"([2,"batch",")" + kA + R"(",{},[],[],1])"));
}

}  // namespace
}  // namespace kestrane::model::schedule
