/*
 * Tests the JSON form of resource records, capture warnings and resource summaries. Each golden
 * case is written with compact_json and must match its text byte for byte; the same text is then
 * read back with read_resource_record and must equal the original record, so one string checks
 * both the writer and the reader. Further tests show which lenient inputs the reader accepts, such
 * as skipped unknown keys, a tag in any position, positional arrays and null meaning absent. They
 * also pin the exact messages of its refusals and check that list equality is positional.
 */
#include "model/resource/resource_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"
#include "model/record_json.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

// Both strings are 64 hex characters, the length a SHA-256 digest needs; digest() unwraps with
// value(), so it is only handed such well-formed text.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
ContentDigest digest(const std::string& hex) { return ContentDigest::from_str(hex).value(); }

// Uses the largest u32 id (4294967295) and the largest u64 frame id (18446744073709551615), so the
// golden bytes prove both limits survive writing and reading. The provenance fields are, in order:
// source, final URL, its digest, status 200, one redirect and 10 received bytes.
ResourceRecord embedded_record() {
  ResourceProvenance p{ResourceRetrievalSource::ObservedResponse,
                       RedactedUrl("https://a.test/s.css"),
                       digest(kB),
                       200,
                       {RedactedUrl("http://a.test/s.css")},
                       10};
  return ResourceRecord{ResourceId{4294967295u},
                        FrameId{18446744073709551615ull},
                        RedactedUrl("https://a.test/s.css"),
                        digest(kA),
                        ResourceOutcome{EmbeddedOutcome{digest(kB), "text/css", 10}},
                        p};
}

TEST(ResourceRecordJson, WritesGoldenBytes) {
  // Shared prefix for every case built by rec; each case appends its outcome object and closes the
  // record itself. Cases with no provenance end right after the outcome, which shows that an
  // absent provenance writes no key at all.
  const std::string head = R"({"id":1,"frameId":2,"requestedUrl":"u","requestedUrlSha256":")" + kA + R"(","outcome":)";
  // Fixes id 1, frame 2, URL "u" and digest kA, so only the outcome and the provenance vary
  // between cases.
  auto rec = [&](ResourceOutcome o, std::optional<ResourceProvenance> p = std::nullopt) {
    return ResourceRecord{ResourceId{1}, FrameId{2}, RedactedUrl("u"), digest(kA), std::move(o), std::move(p)};
  };
  struct Case {
    ResourceRecord record;
    std::string json;
  };
  // One case per outcome kind, plus provenance both with and without a status. The local-file-read
  // case has no status and no redirects: its text leaves out "status" but still writes
  // "redirects":[], so an absent optional is dropped while an empty list is kept.
  const Case cases[] = {
      {rec(ResourceOutcome{OmittedOutcome{OmissionReason::NonRendering}}),
       head + R"({"kind":"omitted","reason":"non-rendering"}})"},
      {rec(ResourceOutcome{FailedOutcome{{ErrorCode::from_static("kestrane.resource.http"), "m", true}}}),
       head + R"({"kind":"failed","error":{"code":"kestrane.resource.http","message":"m","retryable":true}}})"},
      {rec(ResourceOutcome{ExternalOutcome{RedactedUrl("x:y"), digest(kB), ExternalReason::UnsupportedScheme}}),
       head + R"({"kind":"external","url":"x:y","urlSha256":")" + kB + R"(","reason":"unsupported-scheme"}})"},
      {rec(ResourceOutcome{OmittedOutcome{OmissionReason::Limit}},
           ResourceProvenance{
               ResourceRetrievalSource::LocalFileRead, RedactedUrl("f"), digest(kB), std::nullopt, {}, 0}),
       head +
           R"({"kind":"omitted","reason":"limit"},"provenance":{"source":"local-file-read","finalUrl":"f",)"
           R"("finalUrlSha256":")" +
           kB + R"(","redirects":[],"receivedBytes":0}})"},
      {embedded_record(),
       R"({"id":4294967295,"frameId":18446744073709551615,"requestedUrl":"https://a.test/s.css","requestedUrlSha256":")" +
           kA + R"(","outcome":{"kind":"embedded","digest":")" + kB +
           R"(","mediaType":"text/css","bytes":10},"provenance":{"source":"observed-response",)"
           R"("finalUrl":"https://a.test/s.css","finalUrlSha256":")" +
           kB + R"(","status":200,"redirects":["http://a.test/s.css"],"receivedBytes":10}})"},
  };
  for (const auto& c : cases) {
    // Byte equality pins the key order and the compact layout, not just the content.
    EXPECT_EQ(compact_json(c.record), c.json);
    // Reading the golden text back must reproduce the record, proving that the writer's output is
    // accepted by the reader.
    auto back = json::read_text(c.json, read_resource_record);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.record) << c.json;
  }
}

// Optional frameId, resourceId and url appear only when present, and always in that order after
// code and message.
TEST(ResourceRecordJson, WarningsAndSummary) {
  EXPECT_EQ(compact_json(CaptureWarning{"w", "m", std::nullopt, std::nullopt, std::nullopt}),
            R"({"code":"w","message":"m"})");
  EXPECT_EQ(compact_json(CaptureWarning{"w", "m", std::nullopt, ResourceId{7}, std::nullopt}),
            R"({"code":"w","message":"m","resourceId":7})");
  EXPECT_EQ(compact_json(CaptureWarning{"w", "m", FrameId{1}, ResourceId{7}, std::nullopt}),
            R"({"code":"w","message":"m","frameId":1,"resourceId":7})");
  // A warning about a resource names it, as the manifest's record does.
  EXPECT_EQ(compact_json(CaptureWarning{"w", "m", FrameId{1}, ResourceId{7}, RedactedUrl("https://a.test/x.png")}),
            R"({"code":"w","message":"m","frameId":1,"resourceId":7,"url":"https://a.test/x.png"})");
  // Positional order of the summary fields is discovered, embedded, external, omitted, failed,
  // embeddedBytes, as the expected text shows.
  ResourceSummary s{5, 1, 1, 2, 1, 99};
  const std::string text = R"({"discovered":5,"embedded":1,"external":1,"omitted":2,"failed":1,"embeddedBytes":99})";
  EXPECT_EQ(compact_json(s), text);
  auto back = json::read_text(text, read_resource_summary);
  ASSERT_TRUE(back);
  EXPECT_TRUE(resource_summaries_equal(*back, s));
  // The same six numbers as a bare array are accepted in field order.
  EXPECT_TRUE(json::read_text(R"([5,1,1,2,1,99])", read_resource_summary));
  // The reported position is the closing brace: the text is 65 characters long, so a field still
  // missing at the end is reported at column 65.
  EXPECT_EQ(
      json::read_text(R"({"discovered":5,"embedded":1,"external":1,"omitted":2,"failed":1})", read_resource_summary)
          .error()
          .text(),
      "missing field `embeddedBytes` at line 1 column 65");
}

TEST(ResourceRecordJson, ReaderAcceptsLenientForms) {
  // frameId 4294967296 is 2^32, one past the u32 maximum; it reads here, so frame ids are wider
  // than ids, which ReaderFaults refuses at this same value.
  const std::string base = R"("id":1,"frameId":4294967296,"requestedUrl":"u","requestedUrlSha256":")" + kA + "\"";
  const std::string omitted = R"("outcome":{"kind":"omitted","reason":"limit"})";
  const std::string prov = R"({"source":"inline-data","finalUrl":"f","finalUrlSha256":")" + kB + "\"";
  auto read = [](const std::string& t) { return json::read_text(t, read_resource_record); };
  // Unknown keys are skipped everywhere except in enumerations; null provenance is absent.
  auto a = read("{" + base + "," + omitted + R"(,"note":[1,{"x":2}],"provenance":null})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->provenance);
  EXPECT_EQ(a->frame_id.value, 4294967296ull);
  // Tag in the middle; extra key of another variant dropped.
  auto b = read("{" + base + R"(,"outcome":{"digest":")" + kB + R"(","kind":"embedded","bytes":3,"mediaType":"t"}})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(std::get<EmbeddedOutcome>(b->outcome.value).bytes, 3u);
  // The value "zz" is not 64 hex characters and would fail as a digest, so this case proves a key
  // belonging to another variant is skipped unread.
  auto c = read("{" + base + R"(,"outcome":{"kind":"omitted","reason":"sanitized","digest":"zz"}})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(std::get<OmittedOutcome>(c->outcome.value).reason, OmissionReason::Sanitized);
  // Provenance without redirects and status; null status.
  auto d = read("{" + base + "," + omitted + R"(,"provenance":)" + prov + R"(,"status":null,"receivedBytes":1}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->provenance->redirects.empty());
  EXPECT_FALSE(d->provenance->status);
  // Positional forms, provenance left off.
  auto e = read(R"([1,2,"u",")" + kA + R"(",["external","v",")" + kB + R"(","explicitly-preserved"]])");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(std::get<ExternalOutcome>(e->outcome.value).reason, ExternalReason::ExplicitlyPreserved);
  // An empty list reads as an empty vector and not as an error.
  auto empty = json::read_text("[]", read_resource_records);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Messages are compared without their position, but every refusal must still carry one.
TEST(ResourceRecordJson, ReaderFaults) {
  const std::string base = R"({"id":1,"frameId":2,"requestedUrl":"u","requestedUrlSha256":")" + kA + "\"";
  const std::string prov = R"("provenance":{"source":"inline-data","finalUrl":"f","finalUrlSha256":")" + kB + "\"";
  struct Case {
    std::string text;
    std::string message;  // without the position
  };
  const Case cases[] = {
      {R"({"id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"frameId":1})", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {base + "}", "missing field `outcome`"},
      {R"({"id":1,"frameId":2,"requestedUrl":"u","requestedUrlSha256":")" + kA.substr(1) + "\"}",
       "SHA-256 digest must contain 64 hexadecimal characters"},
      {base + R"(,"outcome":{"kind":"Embedded"}})",
       "unknown variant `Embedded`, expected one of `embedded`, `external`, `omitted`, `failed`"},
      {base + R"(,"outcome":{"reason":"limit"}})", "missing field `kind`"},
      {base + R"(,"outcome":{"kind":"omitted","kind":"omitted"}})", "duplicate field `kind`"},
      {base + R"(,"outcome":7})", "invalid type: integer `7`, expected internally tagged enum ResourceOutcome"},
      {base + R"(,"outcome":{"kind":"external","url":"v","urlSha256":")" + kB + R"(","reason":"Policy"}})",
       "unknown variant `Policy`, expected one of `policy`, `unsupported-scheme`, `explicitly-preserved`"},
      {base + R"(,"outcome":["embedded",")" + kB + R"(","t"]})",
       "invalid length 2, expected struct variant ResourceOutcome::Embedded with 3 elements"},
      {base + R"(,"outcome":{"kind":"omitted","reason":"limit"},)" + prov + R"(,"redirects":null,"receivedBytes":0}})",
       "invalid type: null, expected a sequence"},
      {base + R"(,"outcome":{"kind":"omitted","reason":"limit"},)" + prov + R"(,"status":65536,"receivedBytes":0}})",
       "invalid value: integer `65536`, expected u16"},
      {base + R"(,"outcome":{"kind":"omitted","reason":"limit"},)" + prov + "}}", "missing field `receivedBytes`"},
      {R"([1,2,"u"])", "invalid length 3, expected struct ResourceRecord with 6 elements"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text(c.text, read_resource_record);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_TRUE(r.error().position()) << c.text;
  }
  // A null list is refused rather than read as empty.
  EXPECT_EQ(json::read_text("null", read_resource_records).error().message(),
            "invalid type: null, expected a sequence");
}

TEST(ResourceRecordJson, EqualityIsPositionalAndFieldWise) {
  auto a = embedded_record();
  auto b = a;
  EXPECT_TRUE(resource_records_equal(std::vector{a}, std::vector{b}));
  // Pushing "z" and swapping leaves b's redirects as ["z", original], which differs from a's
  // single redirect.
  b.provenance->redirects.push_back(RedactedUrl("z"));
  std::swap(b.provenance->redirects[0], b.provenance->redirects[1]);
  EXPECT_FALSE(resource_records_equal(std::vector{a}, std::vector{b}));
  b = a;
  // A record without provenance differs from the same record with it.
  b.provenance.reset();
  EXPECT_FALSE(resource_records_equal(std::vector{a}, std::vector{b}));
  // Lists of different lengths are unequal even when every shared position matches.
  EXPECT_FALSE(resource_records_equal(std::vector{a}, std::vector{a, a}));
}

}  // namespace
}  // namespace kestrane::model
