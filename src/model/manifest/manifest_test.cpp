/*
 * Exercises the manifest's JSON in both directions: exact compact bytes, the indented layout,
 * round trips through every written form, capture times outside four-digit years, inputs the
 * reader accepts in other shapes, the exact message of each reader fault, and field-wise equality.
 * minimal_manifest and minimal_compact are kept in step by hand as a golden pair. full_manifest
 * adds lists and optional parts on top of the minimal one.
 */
#include "model/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/json/record.hpp"
#include "model/record_json.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

// Three distinct single-letter digests whose hexadecimal text is easy to spot in the expected
// output.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
// value() is only called on fixed 64-character hexadecimal texts that parse.
ContentDigest digest(const std::string& hex) { return ContentDigest::from_str(hex).value(); }

ArtifactManifest minimal_manifest() {
  ArtifactManifest m;
  m.generator = {"kestrane", "0.1.0"};
  m.source =
      ManifestSource{RedactedUrl("https://a.test/\"q\"\\\t/é"), RedactedUrl("https://a.test/"), digest(kA), digest(kB)};
  // The time carries 125 ms, so the written form shows a three-digit fraction.
  m.captured_at = *base::UtcTime::from_unix(1700000000, 125000000);
  // The two nullopt members are left out of the written browser object, which has only
  // executablePath and protocolVersion after source.
  m.browser = BrowserInfo{BrowserProduct::Chromium,
                          "120.0",
                          BrowserSource::System,
                          PortablePath("/usr/bin/chromium"),
                          std::nullopt,
                          std::nullopt,
                          "1.3"};
  // Stored as strings, so "12.5" is kept exactly as given.
  m.view_state = {"0", "12.5"};
  m.capture_policy_sha256 = digest(kC);
  m.frames = 1;
  return m;
}

// environment is never set in minimal_manifest, so this is the written form of a
// default-constructed BrowserEnvironment.
const std::string kEnvironment =
    R"({"viewport":{"width":1440,"height":900,"scale":1},"locale":"en-US","timezone":"UTC","colorScheme":"light",)"
    R"("reducedMotion":"reduce","userAgent":{"kind":"browser-default"}})";

// Keys follow the kManifest table order. Empty lists are still written as [], while the absent
// script digest is left out of structuralRepair.
std::string minimal_compact() {
  return R"({"schemaVersion":2,"formatVersion":2,"generator":{"name":"kestrane","version":"0.1.0"},)"
         R"("source":{"requestedUrl":"https://a.test/\"q\"\\\t/é","requestedUrlSha256":")" +
         kA + R"(","finalUrl":"https://a.test/","finalUrlSha256":")" + kB +
         R"("},"capturedAt":"2023-11-14T22:13:20.125Z","browser":{"product":"chromium","version":"120.0",)"
         R"("source":"system","executablePath":"/usr/bin/chromium","protocolVersion":"1.3"},"environment":)" +
         kEnvironment + R"(,"viewState":{"scrollX":"0","scrollY":"12.5"},"capturePolicySha256":")" + kC +
         R"(","frames":1,"resources":{"discovered":0,"embedded":0,"external":0,"omitted":0,"failed":0,)"
         R"("embeddedBytes":0},"resourceRecords":[],"warningCodes":[],"structuralRepair":{"applied":false},)"
         R"("verificationMode":"static"})";
}

// Adds what the minimal manifest leaves empty: an embedded resource record and an omitted one with
// no provenance, a repeated warning code, a repair with its script digest, and offline
// verification.
ArtifactManifest full_manifest() {
  auto m = minimal_manifest();
  m.resources = ResourceSummary{2, 1, 0, 1, 0, 4};
  m.resource_records = {
      ResourceRecord{
          ResourceId{1}, FrameId{0}, RedactedUrl("https://a.test/a.png"), digest(kA),
          ResourceOutcome{EmbeddedOutcome{digest(kB), "image/png", 4}},
          ResourceProvenance{
              ResourceRetrievalSource::ObservedResponse, RedactedUrl("https://a.test/a.png"), digest(kA), 200, {}, 4}},
      ResourceRecord{ResourceId{2}, FrameId{0}, RedactedUrl("https://a.test/b.js"), digest(kB),
                     ResourceOutcome{OmittedOutcome{OmissionReason::NonRendering}}, std::nullopt},
  };
  // The same code twice: duplicates are kept, one entry per warning.
  m.warning_codes = {"kestrane.resource.failed", "kestrane.resource.failed"};
  m.structural_repair = {true, digest(kC)};
  m.verification_mode = policy::VerificationMode::Offline;
  return m;
}

// Returns the indented text after checking that the sink accepted it.
std::string readable(const ArtifactManifest& m) {
  base::BufferSink sink;
  EXPECT_TRUE(write_artifact_manifest_readable(m, sink));
  return sink.str();
}

TEST(ArtifactManifestJson, WritesCompactGoldenBytes) {
  // Byte-for-byte equality, so any change of key order, spacing or escaping fails here.
  EXPECT_EQ(write_artifact_manifest(minimal_manifest()), minimal_compact());
  auto repaired = minimal_manifest();
  // With a digest set, scriptSha256 is written right after applied.
  repaired.structural_repair = {true, digest(kC)};
  EXPECT_NE(
      write_artifact_manifest(repaired).find(R"("structuralRepair":{"applied":true,"scriptSha256":")" + kC + "\"}"),
      std::string::npos);
}

// The fraction uses the fewest digits that give the exact nanoseconds: 125000000 ns gives ".125",
// 125000 gives ".000125", 1 gives nine digits, and 0 gives no fraction at all.
TEST(ArtifactManifestJson, WritesCapturedAtWithFewestExactDigits) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {125000000, "2023-11-14T22:13:20.125Z"},
      {125000, "2023-11-14T22:13:20.000125Z"},
      {1, "2023-11-14T22:13:20.000000001Z"},
  };
  for (const auto& [nanos, text] : cases) {
    auto m = minimal_manifest();
    m.captured_at = *base::UtcTime::from_unix(1700000000, nanos);
    EXPECT_NE(write_artifact_manifest(m).find("\"capturedAt\":\"" + text + "\""), std::string::npos) << text;
  }
}

// The first 22 characters are the opening brace, a line feed and the first key indented by two
// spaces. The text ends on "\n}" with no final line feed.
TEST(ArtifactManifestJson, WritesReadableForm) {
  const std::string text = readable(minimal_manifest());
  EXPECT_EQ(text.substr(0, 22), "{\n  \"schemaVersion\": 2");
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
  EXPECT_NE(text.find("\n  \"generator\": {\n    \"name\": \"kestrane\",\n    \"version\": \"0.1.0\"\n  },\n"),
            std::string::npos);
  // Empty arrays stay on one line as [].
  EXPECT_NE(text.find("\n  \"resourceRecords\": [],\n  \"warningCodes\": [],\n"), std::string::npos);
  EXPECT_NE(
      text.find("\n  \"structuralRepair\": {\n    \"applied\": false\n  },\n  \"verificationMode\": \"static\"\n}"),
      std::string::npos);
  const std::string full = readable(full_manifest());
  EXPECT_NE(
      full.find("\n  \"warningCodes\": [\n    \"kestrane.resource.failed\",\n    \"kestrane.resource.failed\"\n  ],"),
      std::string::npos);
  // An empty list nested inside a resource record is also written as [].
  EXPECT_NE(full.find("\n        \"redirects\": [],\n"), std::string::npos);
}

TEST(ArtifactManifestJson, RoundTripsThroughBothForms) {
  // Each manifest is read back from compact text, from indented text, from indented text with a
  // final line feed, and from indented text wrapped in spaces, CR LF and a tab. Only whitespace
  // may surround the value.
  for (const auto& m : {minimal_manifest(), full_manifest()}) {
    for (const std::string& text :
         {write_artifact_manifest(m), readable(m), readable(m) + "\n", "  " + readable(m) + " \r\n\t"}) {
      auto back = read_artifact_manifest(text);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_TRUE(manifests_equal(*back, m));
    }
  }
}

// A capture time outside years 0 to 9999 is written in the expanded form and read back from it.
TEST(ArtifactManifestJson, CaptureTimesOfEveryYearRoundTrip) {
  // The first case is one hour behind UTC, so 23:30 on the last day of 9999 is 00:30 in year
  // 10000. The second is one hour ahead, so 00:30 in year 0 is 23:30 in year -1. The third stays
  // inside four digits and keeps the basic form with nine fraction digits.
  const struct {
    std::string_view given;    // as read
    std::string_view written;  // as written back
  } cases[] = {
      {"9999-12-31T23:30:00-01:00", "+10000-01-01T00:30:00Z"},
      {"0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  // Each case replaces the golden capturedAt text, so its presence is asserted first; an npos
  // position would make std::string::replace throw.
  const std::string compact = minimal_compact();
  const std::string original = "\"capturedAt\":\"2023-11-14T22:13:20.125Z\"";
  ASSERT_NE(compact.find(original), std::string::npos);
  for (const auto& c : cases) {
    std::string text = compact;
    text.replace(text.find(original), original.size(), "\"capturedAt\":\"" + std::string(c.given) + "\"");
    auto read = read_artifact_manifest(text);
    ASSERT_TRUE(read) << read.error().text();
    // Writing what was read must give the expected form, and reading that form back must give the
    // same instant.
    const std::string written = write_artifact_manifest(*read);
    EXPECT_NE(written.find("\"capturedAt\":\"" + std::string(c.written) + "\""), std::string::npos) << written;
    auto back = read_artifact_manifest(written);
    ASSERT_TRUE(back) << c.written << ": " << back.error().text();
    EXPECT_TRUE(manifests_equal(*back, *read)) << c.written;
  }
  // Even the extreme int64 second counts, with the last nanosecond, round-trip through the compact
  // text.
  for (const std::int64_t seconds :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    ArtifactManifest m = minimal_manifest();
    m.captured_at = *base::UtcTime::from_unix(seconds, 999'999'999);
    auto back = read_artifact_manifest(write_artifact_manifest(m));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(manifests_equal(*back, m));
  }
}

TEST(ArtifactManifestJson, ReadsLenientFormsIntoEqualValues) {
  const std::string compact = minimal_compact();
  // Takes the text by value and returns the changed copy, so calls can nest. A missing pattern
  // fails the EXPECT_NE before replace is reached.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each variant must read successfully and compare equal to the expected manifest.
  auto reads_equal = [&](const std::string& text, const ArtifactManifest& expected) {
    auto back = read_artifact_manifest(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_TRUE(manifests_equal(*back, expected)) << text;
  };
  // Every variant below must read equal to m. Object keys are matched by name, so moving
  // schemaVersion to the end changes nothing.
  const auto m = minimal_manifest();
  // Missing lists, upper-case digests, a null script digest, a skipped browser key, another offset.
  reads_equal(replace(compact, R"("resourceRecords":[],"warningCodes":[],)", ""), m);
  reads_equal(replace(compact, "\"capturePolicySha256\":\"" + kC, "\"capturePolicySha256\":\"" + std::string(64, 'C')),
              m);
  reads_equal(replace(compact, R"({"applied":false})", R"({"applied":false,"scriptSha256":null})"), m);
  reads_equal(replace(compact, R"("protocolVersion":"1.3")", R"("protocolVersion":"1.3","note":[1])"), m);
  // 00:13:20.125 at +02:00 is the same instant as 22:13:20.125 in UTC on the previous day.
  reads_equal(replace(compact, "2023-11-14T22:13:20.125Z", "2023-11-15T00:13:20.125+02:00"), m);
  // Keys in another order.
  reads_equal(replace(replace(compact, R"({"schemaVersion":2,)", "{"), R"("verificationMode":"static"})",
                      R"("verificationMode":"static","schemaVersion":2})"),
              m);
}

TEST(ArtifactManifestJson, ReaderFaults) {
  const std::string compact = minimal_compact();
  // Unlike the lenient-forms helper, this one always starts from the golden text and replaces a
  // single pattern.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = compact;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // A positional manifest: the members in kManifest order as array elements, stopping after
  // resources so the cases can append the rest.
  std::string array_of_15 = "[2,2," + std::string(R"(["kestrane","0.1.0"],)") + R"(["u",")" + kA + R"(","f",")" + kB +
                            R"("],"2023-11-14T22:13:20Z",["chromium","1","system",null,null,null,"1.3"],)" +
                            kEnvironment + R"(,["0","0"],")" + kC + R"(",1,[0,0,0,0,0,0])";
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages are exact. A record with more than two keys lists them all, and a two-key record uses
  // "or". A repeated key, null for a defaulted list, an out-of-range or fractional number, and a
  // wrongly cased variant each fail instead of being coerced. 4294967296 is one above the u32
  // maximum. A digest failure carries the from_str text unchanged.
  const Case cases[] = {
      {replace(R"("frames":1,)", ""), "missing field `frames`"},
      {replace(R"("frames":1,)", R"("frames":1,"note":1,)"),
       "unknown field `note`, expected one of `schemaVersion`, `formatVersion`, `generator`, `source`, `capturedAt`, "
       "`browser`, `environment`, `viewState`, `capturePolicySha256`, `frames`, `resources`, `resourceRecords`, "
       "`warningCodes`, `structuralRepair`, `verificationMode`"},
      {replace(R"("version":"0.1.0"})", R"("version":"0.1.0","note":1})"),
       "unknown field `note`, expected `name` or `version`"},
      {replace(R"("scrollY":"12.5"})", R"("scrollY":"12.5","note":1})"),
       "unknown field `note`, expected `scrollX` or `scrollY`"},
      {replace(R"({"applied":false})", R"({"applied":false,"note":1})"),
       "unknown field `note`, expected `applied` or `scriptSha256`"},
      {replace(R"("finalUrl":"https://a.test/",)", R"("finalUrl":"https://a.test/","note":1,)"),
       "unknown field `note`, expected one of `requestedUrl`, `requestedUrlSha256`, `finalUrl`, `finalUrlSha256`"},
      {replace(R"("frames":1,)", R"("frames":1,"frames":1,)"), "duplicate field `frames`"},
      {replace(R"("resourceRecords":[])", R"("resourceRecords":null)"), "invalid type: null, expected a sequence"},
      {replace(R"("warningCodes":[])", R"("warningCodes":null)"), "invalid type: null, expected a sequence"},
      {replace(R"("scrollX":"0")", R"("scrollX":0)"), "invalid type: integer `0`, expected a string"},
      {replace(R"("schemaVersion":2)", R"("schemaVersion":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace(R"("schemaVersion":2)", R"("schemaVersion":-1)"), "invalid value: integer `-1`, expected u32"},
      {replace(R"("schemaVersion":2)", R"("schemaVersion":1.0)"), "invalid type: floating point `1.0`, expected u32"},
      {replace(R"("verificationMode":"static")", R"("verificationMode":"Static")"),
       "unknown variant `Static`, expected `static` or `offline`"},
      {replace("\"capturePolicySha256\":\"" + kC, "\"capturePolicySha256\":\"" + kC.substr(1)),
       "SHA-256 digest must contain 64 hexadecimal characters"},
      {replace("\"capturePolicySha256\":\"" + kC, "\"capturePolicySha256\":\"g" + kC.substr(1)),
       "Invalid character 'g' at position 0"},
      {compact + " {}", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct ArtifactManifest"},
      {array_of_15 + "]", "invalid length 13, expected struct ArtifactManifest with 15 elements"},
      {array_of_15 + R"(,{"applied":false},"static"])", "invalid type: map, expected a sequence"},
  };
  // Every fault must also carry a position.
  for (const auto& c : cases) {
    auto r = read_artifact_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_TRUE(r.error().position()) << c.text;
  }
  // One element past the last member is refused.
  EXPECT_FALSE(read_artifact_manifest(array_of_15 + R"(,[],[],[false],"offline",null])"));
  // The positional array with every member in table order reads like the object form.
  auto positional = read_artifact_manifest(array_of_15 + R"(,[],[],[false],"offline"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->verification_mode, policy::VerificationMode::Offline);
  EXPECT_EQ(read_artifact_manifest(replace("2023-11-14T22:13:20.125Z", "yesterday")).error().position()->line, 1u);
}

// Equality covers every member and the order of each list.
TEST(ArtifactManifestJson, EqualityIsFieldWise) {
  auto a = full_manifest();
  auto b = a;
  EXPECT_TRUE(manifests_equal(a, b));
  // Both warning codes are the same text, so the swap alone changes nothing; appending "x" is what
  // makes them differ.
  std::swap(b.warning_codes[0], b.warning_codes[1]);
  b.warning_codes[0] += "x";
  EXPECT_FALSE(manifests_equal(a, b));
  b = a;
  // Scroll values compare as text, so "0.0" differs from "0".
  b.view_state.scroll_x = "0.0";
  EXPECT_FALSE(view_states_equal(a.view_state, b.view_state));
  EXPECT_FALSE(manifests_equal(a, b));
  b = a;
  // An absent digest differs from a present one.
  b.structural_repair.script_sha256.reset();
  EXPECT_FALSE(manifests_equal(a, b));
  b = a;
  // A difference of one nanosecond is enough to make the manifests unequal.
  b.captured_at = *base::UtcTime::from_unix(1700000000, 125000001);
  EXPECT_FALSE(manifests_equal(a, b));
}

}  // namespace
}  // namespace kestrane::model
