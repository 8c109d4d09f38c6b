/*
 * Tests for the artifact encoder and its helpers. They cover exact policy strings built from fixed
 * Base64 hashes, the escaping of manifest JSON inside a script element, the precise element layout
 * of an encoded file, and that encoding an artifact again reproduces it byte for byte. They also
 * cover the refusals with their error codes and messages, and the fallback data URLs and
 * media-type normalization. Most encoder cases go through test::encode_html and sample_manifest
 * from the test support header.
 */
#include "document/artifact/encoder.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/json/reader.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/content_security_policy.hpp"
#include "document/artifact/fallback.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/script_data.hpp"
#include "document/artifact/state_script.hpp"
#include "document/serialize.hpp"
#include "document/transform/repair/repair_script.hpp"

namespace kestrane::document {
namespace {

using test::sample_manifest;

// SHA-256 of the embedded program texts in Base64, computed outside the code base (these change only
// with the artifact format).
constexpr std::string_view kStateHash = "ZEpZ7GQAGjr3tkZ8nSGpUqvw+2R6KmtFX9QFnaJQkGk=";
// kRepairHash must equal the Base64 of structural_repair_script_sha256(), because the expected
// policies below are built from it.
constexpr std::string_view kRepairHash = "ribbLVJYoffMxsqeELPC24KjqEzd56bGVj1vt/5YkB0=";
// The program of artifacts written before it, which still verify.
constexpr std::string_view kEarlierRepairHash = "WZB4m8oGEuuJCJvA0xtHplKxH5WRxBDHDfsCtN6SalM=";

// These copies of the policy prefix and suffix are kept separate on purpose: a change to the
// production strings then fails these tests instead of passing silently.
constexpr std::string_view kPolicyPrefix =
    "default-src 'none'; base-uri 'none'; connect-src 'none'; font-src data:; form-action 'none'; "
    "frame-src data: blob:; img-src data: blob:; media-src data: blob:; object-src 'none'; ";
constexpr std::string_view kPolicySuffix = "; style-src 'unsafe-inline' data:";

// Wraps a script-src directive in the fixed prefix and suffix, so each expectation only spells out
// the part that varies.
std::string policy(std::string_view directive) {
  return std::string(kPolicyPrefix) + std::string(directive) + std::string(kPolicySuffix);
}

// sample_manifest carries no repair digest, so the first two checks cover the state hash alone and
// the 'none' case. The later checks add the current repair digest and then an earlier one.
TEST(ContentSecurityPolicy, ListsTheStateScriptFirstAndTheRepairScriptSecond) {
  auto m = sample_manifest();
  const std::string state = "'sha256-" + std::string(kStateHash) + "'";
  const std::string repair = "'sha256-" + std::string(kRepairHash) + "'";
  EXPECT_EQ(content_security_policy_with_state_restoration(m, true), policy("script-src " + state));
  EXPECT_EQ(content_security_policy_with_state_restoration(m, false), policy("script-src 'none'"));
  m.structural_repair = {true, model::ContentDigest(structural_repair_script_sha256())};
  const std::string both = content_security_policy_with_state_restoration(m, true);
  EXPECT_EQ(both, policy("script-src " + state + " " + repair));
  // 212 is the 179-character prefix plus the 33-character suffix. The check pins that nothing else
  // is added around the directive.
  EXPECT_EQ(both.size(), std::string("script-src " + state + " " + repair).size() + 212);
  EXPECT_EQ(content_security_policy_with_state_restoration(m, false), policy("script-src " + repair));
  // The last entry of structural_repair_programs() is an earlier program. Its digest is listed as
  // given, so older artifacts keep a matching policy.
  m.structural_repair = {true, model::ContentDigest(structural_repair_programs().back().sha256)};
  EXPECT_EQ(content_security_policy_with_state_restoration(m, true),
            policy("script-src " + state + " 'sha256-" + std::string(kEarlierRepairHash) + "'"));
}

TEST(EscapeScriptData, KeepsTheJsonValueAndCannotEndTheScript) {
  // The value holds "</script>", "<!--", "&", U+2028, U+2029 and, as a control, U+202A.
  const std::string json = "{\"a\":\"</script><!--&\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"}";
  const std::string escaped = escape_script_data(json);
  EXPECT_EQ(escaped, "{\"a\":\"\\u003c/script\\u003e\\u003c!--\\u0026\\u2028\\u2029\xe2\x80\xaa\"}");
  // Parsing the escaped text gives back the original string, so escaping changes only the spelling
  // of the JSON, never its value.
  auto back = base::json::parse(escaped);
  ASSERT_TRUE(back);
  EXPECT_EQ(*(*back)["a"].as_string(), "</script><!--&\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa");
}

// The input carries a stale scroll-x mark of 9, which must be replaced by the manifest's "0",
// while scroll-y is added.
TEST(Encoder, WritesTheLayoutInItsExactOrder) {
  auto m = sample_manifest();
  m.view_state = {"0", "12.5"};
  const std::string artifact = test::encode_html(
      "<!DOCTYPE html><html lang=en data-kestrane-scroll-x=9><head><title>T</title></head><body><p>x</body>", m);
  // The expected order in head is policy meta, the original title, manifest, then state script.
  // The open <p> comes back closed. The raw JSON is used here, so this manifest must hold nothing
  // that escaping changes.
  const std::string expected =
      "<!DOCTYPE html><html lang=\"en\" data-kestrane-scroll-x=\"0\" data-kestrane-scroll-y=\"12.5\"><head>"
      "<meta id=\"kestrane-csp\" http-equiv=\"Content-Security-Policy\" content=\"" +
      policy("script-src 'sha256-" + std::string(kStateHash) + "'") +
      "\"><title>T</title><script id=\"kestrane-manifest\" type=\"application/vnd.kestrane.manifest+json\">" +
      model::write_artifact_manifest(m) + "</script><script id=\"kestrane-state-script\">" +
      std::string(state_restoration_script()) + "</script></head><body><p>x</p></body></html>";
  EXPECT_EQ(artifact, expected);
}

TEST(Encoder, ReplacesEarlierArtifactElementsAndRecordsStructuralRepair) {
  auto m = sample_manifest();
  // A stale digest with applied false must be replaced by the current repair digest, because the
  // document says repair was applied.
  m.structural_repair = {false, model::ContentDigest(base::sha256("stale"))};
  // The generator name carries script-ending text and U+2028, to prove the embedded manifest is
  // escaped.
  m.generator.name = "</script><!--\xe2\x80\xa8";
  // The input holds a policy meta in odd letter case and two manifest-id scripts, one of them in
  // body with no type. All of them must be removed.
  const std::string first = test::encode_html(
      "<html><head><meta http-equiv=CONTENT-security-policy content=x>"
      "<script id=kestrane-manifest type=text/plain>{}</script></head>"
      "<body><script id=kestrane-manifest>1</script></body></html>",
      m, true);
  // Encoding an artifact again replaces policy, manifest, state script and scroll marks.
  SafeStaticDocument again{Document::parse(first), true};
  LimitedBufferSink sink(UINT64_MAX);
  auto embedded = encode_artifact_to(again, m, sink);
  ASSERT_TRUE(embedded) << embedded.error().to_string();
  EXPECT_TRUE(embedded->structural_repair.applied);
  EXPECT_EQ(embedded->structural_repair.script_sha256, model::ContentDigest(structural_repair_script_sha256()));
  EXPECT_EQ(sink.str(), first);

  Document doc = Document::parse(first);
  // Exactly one meta, one manifest and one state script must remain after the old ones are
  // cleared.
  int metas = 0, manifests = 0, states = 0;
  for (NodeId id : doc.walk()) {
    const Node& n = doc.nodes[id];
    if (n.is_html_element("meta")) ++metas;
    if (n.is_html_element("script")) {
      auto sid = attribute_value(n.element()->attrs, "id");
      manifests += sid == "kestrane-manifest";
      states += sid == "kestrane-state-script";
    }
  }
  EXPECT_EQ(metas, 1);
  EXPECT_EQ(manifests, 1);
  EXPECT_EQ(states, 1);
  // The escaped manifest reads back as the manifest the encoder returned.
  auto inspected = inspect_document(doc);
  ASSERT_TRUE(inspected) << inspected.error().to_string();
  EXPECT_TRUE(model::manifests_equal(*inspected, *embedded));
  // Neither the raw closing sequence nor a raw U+2028 may appear anywhere in the output.
  EXPECT_EQ(first.find("</script><!--\xe2"), std::string::npos);
  EXPECT_EQ(first.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(content_security_policy_with_state_restoration(*embedded, true).find(kRepairHash), std::string::npos);
}

TEST(Encoder, RefusesBeforeWritingAndReportsTheWriterLimit) {
  struct Case {
    std::string html;
    model::ResourceSummary resources;
    std::uint64_t limit;
    const char* code;
    const char* message;
  };
  // The first case has outcome counts that do not add up to its discovered count. The second has a
  // valid summary but a 100-byte writer limit, which the output exceeds.
  const Case cases[] = {
      {"<p>x",
       {3, 1, 0, 1, 0, 0},
       UINT64_MAX,
       "kestrane.artifact.resource_summary",
       "manifest resource summary must account for every discovered reference"},
      {"<p>x",
       {},
       100,
       "kestrane.artifact.size",
       "failed to serialize the HTML artifact: artifact exceeds the configured byte limit"},
  };
  for (const Case& c : cases) {
    auto m = sample_manifest();
    m.resources = c.resources;
    LimitedBufferSink sink(c.limit);
    auto result = encode_artifact_to(SafeStaticDocument{Document::parse(c.html), false}, m, sink);
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    // Only refusals made before writing guarantee an empty sink. The size case stops partway
    // through writing, so its partial output is left unchecked.
    if (c.limit == UINT64_MAX) {
      EXPECT_TRUE(sink.str().empty());
    }
  }
  // Documents made by hand: an html element without head, and no html element at all.
  Document no_head;
  (void)no_head.create_node(DocumentData{});
  ElementData html;
  html.name = QualifiedName::html("html");
  NodeId html_id = no_head.create_node(std::move(html)).value();
  ASSERT_TRUE(no_head.append_child(0, html_id));
  Document no_html;
  (void)no_html.create_node(DocumentData{});
  LimitedBufferSink sink(UINT64_MAX);
  auto a = encode_artifact_to(SafeStaticDocument{no_head, false}, sample_manifest(), sink);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, "kestrane.artifact.head");
  EXPECT_EQ(a.error().message, "captured document has no HTML head element");
  auto b = encode_artifact_to(SafeStaticDocument{no_html, false}, sample_manifest(), sink);
  ASSERT_FALSE(b);
  // Without an html element, the scroll-state step fails before the head lookup, so the error code
  // comes from that step rather than the head check.
  EXPECT_EQ(b.error().code, "kestrane.transform.document");
  EXPECT_TRUE(sink.str().empty());
}

TEST(Fallback, EmptyResourcesByKind) {
  EXPECT_EQ(
      empty_resource_data_url(ResourceKind::Image),
      "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxIiBoZWlnaHQ9IjEiLz4=");
  // SVG documents share the image substitute; only the kinds listed in the loop below fall through
  // to the generic empty bytes.
  EXPECT_EQ(empty_resource_data_url(ResourceKind::SvgDocument), empty_resource_data_url(ResourceKind::Image));
  EXPECT_EQ(empty_resource_data_url(ResourceKind::Stylesheet), "data:text/css;base64,");
  EXPECT_EQ(empty_resource_data_url(ResourceKind::HtmlDocument),
            "data:text/html;base64,PCFkb2N0eXBlIGh0bWw+PG1ldGEgY2hhcnNldD11dGYtOD4=");
  for (ResourceKind k : {ResourceKind::Media, ResourceKind::Cursor, ResourceKind::Other}) {
    EXPECT_EQ(empty_resource_data_url(k), "data:application/octet-stream;base64,");
  }
  // 26 is the length of "data:image/svg+xml;base64,". The 62 decoded bytes are the length of
  // kSvgPayload.
  auto svg = base::base64_decode(std::string_view(empty_resource_data_url(ResourceKind::Image)).substr(26));
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->size(), 62u);
  // Parameters after ";" are dropped, and surrounding spaces and case are normalized. Text made
  // only of white space becomes empty.
  EXPECT_EQ(normalize_media_type(" TEXT/HTML ; charset=utf-8"), "text/html");
  EXPECT_EQ(normalize_media_type("Image/SVG+xml"), "image/svg+xml");
  EXPECT_EQ(normalize_media_type("  "), "");
}

}  // namespace
}  // namespace kestrane::document
