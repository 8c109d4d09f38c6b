/*
 * Tests the manifest reader and validator against tables of cases: each HTML case goes through
 * inspect_html, and each manifest case applies an edit to a fresh sample_manifest before
 * validate_manifest runs. A case whose message or code is null must pass. Any other case must fail
 * with the listed code, and with the listed message as a prefix for HTML cases or exactly for
 * manifest cases. Two further tests pin down the scroll-coordinate grammar and show that a very
 * deep nesting of elements is walked without exhausting the stack.
 */
#include "document/artifact/inspect.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "document/artifact/artifact_test_support.hpp"
#include "document/transform/repair/repair_script.hpp"

namespace kestrane::document {
namespace {

using test::sample_manifest;

// Writes id and type unquoted and places `extra` right after the type. A case can use it to add an
// attribute such as a nonce, and the reader then rejects the script because it carries more than
// its id and type.
std::string manifest_script(const model::ArtifactManifest& m, std::string_view extra = "") {
  return "<script id=kestrane-manifest type=application/vnd.kestrane.manifest+json" + std::string(extra) + ">" +
         model::write_artifact_manifest(m) + "</script>";
}

// A case with a null message must read back a manifest equal to the sample. Every failing case
// uses the same code, kestrane.verification.manifest, and the cases differ only in the message.
TEST(Inspect, FindsExactlyOneManifestDirectlyInHead) {
  const auto m = sample_manifest();
  const std::string ok = manifest_script(m);
  struct Case {
    std::string html;
    const char* message;  // null: passes
  };
  // A manifest inside a comment, one with a plain JSON type, two in head, and a second one inside
  // a body template all count as "not exactly one", so the template copy is counted too. A
  // manifest in body, or one with an extra attribute, fails the head-child rule instead. Truncated
  // JSON is checked only up to the "malformed: " prefix.
  const Case cases[] = {
      {"<head><title>x</title>" + ok + "</head>", nullptr},
      {"<head></head><body></body>", "artifact must contain one Kestrane manifest"},
      {"<head><!--" + ok + "--></head>", "artifact must contain one Kestrane manifest"},
      {"<head><script id=kestrane-manifest type=application/json>{}</script></head>",
       "artifact must contain one Kestrane manifest"},
      {"<head>" + ok + ok + "</head>", "artifact must contain one Kestrane manifest"},
      {"<head>" + ok + "</head><body><template>" + ok + "</template>", "artifact must contain one Kestrane manifest"},
      {"<head></head><body>" + ok, "artifact manifest must be a direct child of the document head"},
      {"<head>" + manifest_script(m, " nonce=x") + "</head>",
       "artifact manifest must be a direct child of the document head"},
      {"<head><script id=kestrane-manifest type=application/vnd.kestrane.manifest+json>{\"schemaVersion\":</script>",
       "artifact manifest is malformed: "},
  };
  for (const Case& c : cases) {
    auto result = inspect_html(c.html);
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << c.html << ": " << result.error().to_string();
      EXPECT_TRUE(model::manifests_equal(*result, m));
      continue;
    }
    ASSERT_FALSE(result) << c.html;
    EXPECT_EQ(result.error().code, "kestrane.verification.manifest") << c.html;
    // Compares only the leading part of the message, so the parser's detail text after the fixed
    // wording does not affect the test.
    EXPECT_EQ(result.error().message.substr(0, std::string_view(c.message).size()), c.message) << c.html;
  }
}

TEST(Inspect, ManifestConsistencyRules) {
  using Edit = std::function<void(model::ArtifactManifest&)>;
  // Adds one embedded resource, then two records built by the support helper, marked omitted and
  // stripped of provenance. Each is counted in both discovered and omitted, so the summary still
  // accounts for every record.
  auto three_records = [](model::ArtifactManifest& m) {
    test::add_embedded(m, 1, "png bytes", "image/png");
    for (std::uint32_t i = 1; i < 3; ++i) {
      model::ResourceRecord r = test::embedded_record(i, 1, "", "");
      r.outcome = model::ResourceOutcome{model::OmittedOutcome{}};
      r.provenance.reset();
      m.resource_records.push_back(r);
      ++m.resources.discovered;
      ++m.resources.omitted;
    }
  };
  // Embeds the same ten bytes twice, so two records share one digest. The passing case shows the
  // summary counts those bytes once (10), and the next case sets 20 and fails.
  auto same_digest = [](model::ArtifactManifest& m) {
    test::add_embedded(m, 1, "0123456789", "image/png");
    test::add_embedded(m, 1, "0123456789", "image/png");
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* code;  // null: passes
    const char* message;
  };
  const Case cases[] = {
      {"three records", three_records, nullptr, nullptr},
      {"frame 0",
       [&](auto& m) {
         three_records(m);
         // Only the ownership changes to frame 0, and the error comes under the resource_summary
         // code, not the frames code.
         m.resource_records[2].frame_id = model::FrameId{0};
       },
       "kestrane.verification.resource_summary", "manifest resource identifiers or frame ownership are inconsistent"},
      {"shared digest counted once", same_digest, nullptr, nullptr},
      {"shared digest counted twice",
       [&](auto& m) {
         same_digest(m);
         m.resources.embedded_bytes = 20;
       },
       "kestrane.verification.resource_summary", "manifest resource records do not match the resource summary"},
      {"conflicting lengths",
       [&](auto& m) {
         same_digest(m);
         // The second record claims 11 bytes for the digest the first record holds as 10.
         std::get<model::EmbeddedOutcome>(m.resource_records[1].outcome.value).bytes = 11;
       },
       "kestrane.verification.embedded_resource", "one resource digest is associated with conflicting byte lengths"},
      {"no provenance",
       [&](auto& m) {
         same_digest(m);
         // An embedded record needs provenance, while the omitted records in three_records pass
         // without it.
         m.resource_records[0].provenance.reset();
       },
       "kestrane.verification.resource_provenance", "embedded resource record has no retrieval provenance"},
      {"schema", [](auto& m) { m.schema_version = 3; }, "kestrane.verification.format",
       "artifact format or schema version is incompatible"},
      {"summary sum", [](auto& m) { m.resources.discovered = 1; }, "kestrane.verification.resource_summary",
       "manifest does not account for every discovered resource"},
      {"record count",
       [](auto& m) {
         // discovered 1 alone fails the sum check, as the case above shows. Adding failed 1
         // balances the sum, so the record-count check is the one that reports.
         m.resources.discovered = 1;
         m.resources.failed = 1;
       },
       "kestrane.verification.resource_summary", "manifest resource record count does not match discovered resources"},
      {"no frames", [](auto& m) { m.frames = 0; }, "kestrane.verification.frames",
       "artifact manifest must account for the top frame"},
      {"scroll 1e9",
       [](auto& m) {
         // The range is inclusive at both ends: 1e9 and -1000000000 pass, while 1000000001 in the
         // next case fails.
         m.view_state = {"1e9", "-1000000000"};
       },
       nullptr, nullptr},
      {"scroll too far", [](auto& m) { m.view_state.scroll_y = "1000000001"; }, "kestrane.verification.manifest",
       "captured scroll state exceeds the supported range"},
      {"scroll inf", [](auto& m) { m.view_state.scroll_x = "inf"; }, "kestrane.verification.manifest",
       "captured scroll state exceeds the supported range"},
      {"scroll empty", [](auto& m) { m.view_state.scroll_x = ""; }, "kestrane.verification.manifest",
       "captured scroll state is invalid: cannot parse float from empty string"},
      {"scroll text", [](auto& m) { m.view_state.scroll_x = "12px"; }, "kestrane.verification.manifest",
       "captured scroll state is invalid: invalid float literal"},
      {"repair digest without applied",
       [](auto& m) {
         // A digest without applied is inconsistent. With applied set, the digest of arbitrary
         // text fails as not matching the format, the current script's digest passes, and the last
         // entry of structural_repair_programs is accepted as well.
         m.structural_repair = {false, test::digest_of("x")};
       },
       "kestrane.verification.structural_repair", "structural repair state and script digest are inconsistent"},
      {"repair digest of another program",
       [](auto& m) {
         m.structural_repair = {true, test::digest_of("x")};
       },
       "kestrane.verification.structural_repair", "structural repair script digest does not match the artifact format"},
      {"repair",
       [](auto& m) {
         m.structural_repair = {true, model::ContentDigest(structural_repair_script_sha256())};
       },
       nullptr, nullptr},
      {"repair by the earlier program",
       [](auto& m) {
         m.structural_repair = {true, model::ContentDigest(structural_repair_programs().back().sha256)};
       },
       nullptr, nullptr},
  };
  // Each case starts from a fresh sample, so no edit carries over into the next case.
  for (const Case& c : cases) {
    auto m = sample_manifest();
    c.edit(m);
    auto result = validate_manifest(m);
    if (c.code == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// Signs, a leading or trailing dot and signed exponents are accepted. 1e-400 underflows yet
// passes, whereas 1e400 overflows and gets the range error.
TEST(Inspect, ScrollCoordinateGrammar) {
  for (const char* ok : {"0", "+5", "-0.5", "1.", ".5", "1e3", "1E+3", "12.5e-1", "1e-400"}) {
    EXPECT_TRUE(parse_scroll_coordinate(ok)) << ok;
  }
  // Surrounding spaces, hex, an incomplete exponent, a lone dot, a double sign, a comma and nan
  // with a payload all fail as grammar errors, never as range errors.
  for (const char* bad : {" 1", "1 ", "0x10", "1e", "e5", ".", "--1", "1,5", "nan(1)"}) {
    auto r = parse_scroll_coordinate(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "captured scroll state is invalid: invalid float literal") << bad;
  }
  // Mixed-case and signed word forms are still accepted by the grammar, so they reach the range
  // check.
  for (const char* far : {"NaN", "-Infinity", "1e400"}) {
    auto r = parse_scroll_coordinate(far);
    ASSERT_FALSE(r) << far;
    EXPECT_EQ(r.error().message, "captured scroll state exceeds the supported range") << far;
  }
}

TEST(Inspect, DeeplyNestedArtifactIsWalkedWithoutRecursion) {
  std::string html = "<head>" + manifest_script(sample_manifest()) + "</head><body>";
  // 200000 unclosed divs give a tree that deep, so the walk has to handle that depth without using
  // one stack frame per level.
  for (int i = 0; i < 200000; ++i) html += "<div>";
  EXPECT_TRUE(inspect_html(html));
}

}  // namespace
}  // namespace kestrane::document
