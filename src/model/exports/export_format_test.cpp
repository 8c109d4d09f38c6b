/*
 * Pins the JSON behaviour of export formats. The tests cover the accepted forms of a FormatSpec,
 * the exact error text for malformed ones, agreement between the format table and FormatSpec, and
 * the stop on an out-of-table value. They also cover FormatVerification round trips, byte-exact
 * ExportResult output, and ExportRequest in object and array form. Each case table pairs an input
 * with its expected value or message so one loop checks them all, and messages are compared whole,
 * so any change of wording in the readers fails here.
 */
#include "model/exports/export_format.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "model/record_json.hpp"

namespace kestrane::model::exports {
namespace {

namespace json = base::json;

// 64 hex characters, the length a SHA-256 digest must have; kA.substr(1) gives 63 and is refused.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
// Only called with strings the test holds to be valid digests.
ContentDigest digest(const std::string& hex) { return ContentDigest::from_str(hex).value(); }

TEST(ExportFormatJson, ReadsFormatSpecs) {
  struct Case {
    std::string text;
    FormatSpec expected;
  };
  // The cases cover both key orders, the two-element array form, positional options, an
  // options-free format with extra keys ("anything"), and the tag given as an object {"zip":null}.
  const Case cases[] = {
      {R"({"format":"pdf","options":{}})", {PdfOptions{false, false}}},
      {R"({"options":{"landscape":true},"format":"pdf"})", {PdfOptions{true, false}}},
      {R"(["pdf",{"landscape":true}])", {PdfOptions{true, false}}},
      {R"({"format":"pdf","options":[false,true]})", {PdfOptions{false, true}}},
      {R"({"format":"pdf","options":[true]})", {PdfOptions{true, false}}},
      {R"({"format":"markdown","options":{}})", {MarkdownOptions{true}}},
      {R"({"format":"markdown","options":[]})", {MarkdownOptions{true}}},
      {R"({"format":"markdown","options":{"frontMatter":false}})", {MarkdownOptions{false}}},
      {R"({"format":"zip"})", {FormatSpec::Zip{}}},
      {R"({"format":"zip","options":null})", {FormatSpec::Zip{}}},
      {R"(["zip",null])", {FormatSpec::Zip{}}},
      {R"({"format":"mhtml","anything":{"x":[1]}})", {FormatSpec::Mhtml{}}},
      {R"({"format":"self-extracting-html"})", {FormatSpec::SelfExtractingHtml{}}},
      {R"({"format":{"zip":null}})", {FormatSpec::Zip{}}},
  };
  for (const auto& c : cases) {
    // ASSERT stops the test at the first failing case and prints the input with the reader's
    // error.
    auto r = json::read_text(c.text, read_format_spec);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  EXPECT_EQ(json::read_text(R"({"format":"self-extracting-html"})", read_format_spec)->format(),
            ArtifactFormat::SelfExtractingHtml);
  // An empty list reads successfully; refusing it is left to the export service.
  auto empty = json::read_text("[]", read_format_specs);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The same format twice yields two specs, as no duplicate check is made while reading.
  auto twice = json::read_text(R"([["zip",null],{"format":"zip"}])", read_format_specs);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);
}

TEST(ExportFormatJson, FormatSpecFaults) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases cover a missing or null options key for pdf, {} for an options-free format, "html"
  // and "PDF" outside the exported words (matching is case-sensitive), unknown option keys, a
  // surplus positional option, duplicate keys, and wrong array lengths or types.
  const Case cases[] = {
      {R"({"format":"pdf"})", "missing field `options`"},
      {R"({"format":"pdf","options":null})", "invalid type: null, expected struct PdfOptions"},
      {R"({"format":"zip","options":{}})", "invalid type: map, expected unit"},
      {R"({"format":"html"})",
       "unknown variant `html`, expected one of `pdf`, `markdown`, `zip`, `self-extracting-html`, `mhtml`"},
      {R"({"format":"PDF","options":{}})",
       "unknown variant `PDF`, expected one of `pdf`, `markdown`, `zip`, `self-extracting-html`, `mhtml`"},
      {R"({"format":"pdf","options":{"landscape":true,"scale":2}})",
       "unknown field `scale`, expected `landscape` or `preferCssPageSize`"},
      {R"({"format":"markdown","options":{"x":1}})", "unknown field `x`, expected `frontMatter`"},
      {R"({"format":"pdf","options":[true,true,true]})", "trailing characters"},
      {R"({"options":null})", "missing field `format`"},
      {R"({"format":"zip","format":"zip"})", "duplicate field `format`"},
      {R"({"format":"pdf","options":{},"options":{}})", "duplicate field `options`"},
      {R"(["zip"])", "invalid length 1, expected adjacently tagged enum FormatSpec"},
      {R"([])", "invalid length 0, expected adjacently tagged enum FormatSpec"},
      {R"("zip")", "invalid type: string \"zip\", expected adjacently tagged enum FormatSpec"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text(c.text, read_format_spec);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // A third array element fails; only the failure is checked, not the message.
  EXPECT_FALSE(json::read_text(R"(["zip",null,1])", read_format_spec));
}

// Every exported row of the format table reads back as its own format, with and without options as the row's
// FormatSpec alternative takes them; Kestrane HTML has no spec.
TEST(ExportFormatTable, EachExportedWordReadsAsItsOwnFormat) {
  for (const FormatRow& row : kExportedFormats) {
    const std::string word(row.word);
    // Formats without options read with the key absent, and pdf and markdown read with {}, so at
    // least one form succeeds for every exported row.
    auto bare = json::read_text(R"({"format":")" + word + R"("})", read_format_spec);
    auto with_options = json::read_text(R"({"format":")" + word + R"(","options":{}})", read_format_spec);
    ASSERT_TRUE(bare || with_options) << word;
    EXPECT_EQ((bare ? *bare : *with_options).format(), row.format) << word;
    auto spec = default_format_spec(row.format);
    ASSERT_TRUE(spec) << word;
    EXPECT_EQ(spec->format(), row.format) << word;
    // Compares the default spec with the successful form, which for pdf and markdown is {} filled
    // with defaults.
    EXPECT_EQ(*spec, bare ? *bare : *with_options) << word;
    EXPECT_EQ(to_string(row.format), row.word);
    // The bare word also reads as an ArtifactFormat through the six-word list.
    EXPECT_EQ(json::read_text(R"(")" + word + R"(")", read_artifact_format).value(), row.format);
  }
  auto html = default_format_spec(ArtifactFormat::Html);
  ASSERT_FALSE(html);
  // The message uses the display name "Html", not the JSON word.
  EXPECT_EQ(html.error().code, "kestrane.export.format");
  EXPECT_EQ(html.error().message, "artifact format `Html` is not an export output");
}

// A format value outside the table is a programming fault that stops, never a word read past the list.
TEST(ExportFormatTableDeathTest, ValueOutsideTheTableStops) {
  // Runs the death test in a re-executed child process, which tolerates threads in the test
  // binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // kFormatTable.size() is 6, one past Mhtml's value of 5, so this is the first value outside the
  // table.
  const auto outside = static_cast<ArtifactFormat>(kFormatTable.size());
  EXPECT_DEATH((void)to_string(outside), "enumeration value outside its word list: 6");
  EXPECT_DEATH((void)debug_name(outside), "enumeration value outside its word list: 6");
}

TEST(ExportFormatJson, FormatVerificationRoundTripAndFaults) {
  // The largest u64 must round-trip unchanged through writing and reading.
  FormatVerification v{ArtifactFormat::SelfExtractingHtml, 18446744073709551615ull, digest(kA)};
  const std::string text = R"({"format":"self-extracting-html","bytes":18446744073709551615,"sha256":")" + kA + R"("})";
  EXPECT_EQ(compact_json(v), text);
  EXPECT_EQ(json::read_text(text, read_format_verification).value(), v);
  // The array form of the verification record accepts "html", which FormatSpec refuses.
  EXPECT_EQ(json::read_text(R"(["html",1,")" + kB + R"("])", read_format_verification)->format, ArtifactFormat::Html);
  // Reading an ArtifactFormat also accepts a one-key object whose value is null.
  EXPECT_EQ(json::read_text(R"({"html":null})", read_artifact_format).value(), ArtifactFormat::Html);
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"format":"zip","bytes":-1,"sha256":")" + kA + R"("})", "invalid value: integer `-1`, expected u64"},
      {R"({"format":"zip","bytes":1,"sha256":")" + kA.substr(1) + R"("})",
       "SHA-256 digest must contain 64 hexadecimal characters"},
      {R"({"format":"zip","bytes":1,"sha256":")" + kA + R"(","x":1})",
       "unknown field `x`, expected one of `format`, `bytes`, `sha256`"},
      {R"({"bytes":1})", "missing field `format`"},
      {R"(["zip",1])", "invalid length 2, expected struct FormatVerification with 3 elements"},
      {R"({"format":"Zip","bytes":1,"sha256":")" + kA + R"("})",
       "unknown variant `Zip`, expected one of `html`, `pdf`, `markdown`, `zip`, `self-extracting-html`, `mhtml`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text(c.text, read_format_verification);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ExportFormatJson, WritesExportResult) {
  // ResourceSummary's six values appear in head as discovered 1, embedded 1, external 0, omitted
  // 0, failed 0, embeddedBytes 5.
  ExportResult result{2, digest(kA), digest(kB), ResourceSummary{1, 1, 0, 0, 0, 5}, {}, {}};
  const std::string head =
      R"({"schemaVersion":2,"sourceArtifactSha256":")" + kA + R"(","capturePolicySha256":")" + kB +
      R"(","resources":{"discovered":1,"embedded":1,"external":0,"omitted":0,"failed":0,"embeddedBytes":5},)";
  EXPECT_EQ(compact_json(result), head + R"("artifacts":[],"warnings":[]})");
  result.artifacts.push_back(ExportedArtifact{ArtifactFormat::Markdown, PortablePath("out/a"),
                                              PortablePath("out/a/index.md"), 7, digest(kB),
                                              FormatVerification{ArtifactFormat::Markdown, 7, digest(kB)}});
  EXPECT_EQ(compact_json(result),
            head +
                R"("artifacts":[{"format":"markdown","path":"out/a","entrypoint":"out/a/index.md",)"
                R"("bytes":7,"sha256":")" +
                kB + R"(","verification":{"format":"markdown","bytes":7,"sha256":")" + kB + R"("}}],"warnings":[]})");
  // Cleared so that only the warnings differ from head in the next comparison.
  result.artifacts.clear();
  // Only code and message appear in the expected output, so the empty trailing members are left
  // out when written.
  result.warnings.push_back(CaptureWarning{"kestrane.export.pdf", "a link was left out", {}, {}, {}});
  EXPECT_EQ(compact_json(result),
            head + R"("artifacts":[],"warnings":[{"code":"kestrane.export.pdf","message":"a link was left out"}]})");
}

TEST(ExportFormatJson, ReadsExportRequest) {
  // Keys may come in any order, and an empty formats list is accepted.
  auto r = export_request_from_json(
      R"({"conflict":"replace","formats":[],"baseName":"page","outputDirectory":"/tmp/o","schemaVersion":2})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (ExportRequest{2, PortablePath("/tmp/o"), "page", {}, policy::ConflictPolicy::Replace}));
  // Array form, positional in the order schemaVersion, outputDirectory, baseName, formats,
  // conflict.
  auto a = export_request_from_json(R"([2,"o","b",[["zip",null]],"fail"])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->formats.size(), 1u);
  struct Case {
    std::string text;
    std::string message;
  };
  // 4294967296 is 2^32, one past the largest u32.
  const Case cases[] = {
      {R"({"schemaVersion":2,"outputDirectory":"o","formats":[],"conflict":"fail"})", "missing field `baseName`"},
      {R"({"schemaVersion":2,"extra":1})",
       "unknown field `extra`, expected one of `schemaVersion`, `outputDirectory`, `baseName`, `formats`, `conflict`"},
      {R"([2,"o","b",[]])", "invalid length 4, expected struct ExportRequest with 5 elements"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto e = export_request_from_json(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kestrane::model::exports
