/*
 * Tests the static verifier end to end on encoded artifacts, and its embedded-resource check on
 * its own. sample() builds one artifact that passes: a top document with a data: stylesheet, a
 * data: image and a srcdoc frame whose document holds a data: SVG, plus a manifest recording those
 * contents. Most tests edit the sample's encoded text with replace() and expect an exact error
 * code and message. Other tests build repaired artifacts, fallback-only artifacts, manifests with
 * redacted URLs, artifacts with earlier repair programs and sandboxed output. The raster signature
 * check and the container depth limit are also tested directly.
 */
#include "document/artifact/verify.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/fallback.hpp"
#include "document/artifact/sandboxed.hpp"
#include "document/artifact/state_script.hpp"
#include "document/artifact/verify_resources.hpp"
#include "document/serialize.hpp"
#include "document/transform/repair/apply_structural_repair.hpp"
#include "document/transform/repair/repair_script.hpp"

namespace kestrane::document {
namespace {

// The image payload of the sample; the tamper cases edit its base64 form.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kCss = "p{color:red}";
// Has an svg root element, so the SVG root check in validate_embedded_resource passes for the
// frame's image.
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="1" height="1"/></svg>)";

// Always base64, so each payload appears verbatim in the artifact and replace() can locate it.
std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + base::base64_encode(bytes);
}

// A top document with a stylesheet, an image and a frame; the frame document holds an SVG image.
struct Sample {
  std::string html;
  model::ArtifactManifest manifest;
};

Sample sample() {
  Sample s;
  s.manifest = test::sample_manifest();
  s.manifest.frames = 2;
  // Becomes the top document's root scroll marks; the "root scroll differs" case edits the 40.
  s.manifest.view_state = {"0", "40"};
  test::add_embedded(s.manifest, 1, kCss, "text/css");
  test::add_embedded(s.manifest, 1, kPng, "image/png");
  test::add_embedded(s.manifest, 2, kSvg, "image/svg+xml");
  // This whole document becomes the iframe's srcdoc value and is verified as a frame document,
  // with scroll marks of its own.
  const std::string frame =
      "<!DOCTYPE html><html data-kestrane-scroll-x=\"0\" data-kestrane-scroll-y=\"7\"><body>"
      "<img src=\"" +
      data_url("image/svg+xml", kSvg) + "\"></body></html>";
  Document outer = Document::parse(
      "<!DOCTYPE html><html><head><title>t</title><link rel=stylesheet></head>"
      "<body><img><iframe data-kestrane-frame-id=2></iframe></body></html>");
  // The data URLs are added to the parsed tree, and serialize_document writes them out as
  // attribute values.
  for (NodeId id : outer.walk()) {
    ElementData* e = outer.nodes[id].element();
    if (e == nullptr) continue;
    if (e->name.is_html("link")) e->attrs.push_back(html_attribute("href", data_url("text/css", kCss)));
    if (e->name.is_html("img")) e->attrs.push_back(html_attribute("src", data_url("image/png", kPng)));
    if (e->name.is_html("iframe")) e->attrs.push_back(html_attribute("srcdoc", frame));
  }
  // The encoder's output is the text that every test verifies or edits.
  s.html = test::encode_html(serialize_document(outer), s.manifest);
  return s;
}

// Replaces only the first match and throws when there is none, so a case whose edit no longer
// applies fails loudly instead of verifying the unchanged sample.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
  return text.replace(at, from.size(), to);
}

TEST(VerifyStatic, AcceptsAnEncodedArtifactAndReportsItsDigest) {
  const Sample s = sample();
  auto report = verify_static(s.html);
  ASSERT_TRUE(report) << report.error().to_string();
  // The report describes exactly the input given: its byte size, its SHA-256 and zero network
  // requests.
  EXPECT_EQ(report->bytes, s.html.size());
  EXPECT_EQ(report->network_requests, 0u);
  EXPECT_EQ(report->mode, model::policy::VerificationMode::Static);
  EXPECT_EQ(report->artifact_sha256, test::digest_of(s.html));
  EXPECT_EQ(report->schema_version, 2u);
  // Full mode and sandboxed mode expect different policies.
  auto sandboxed = verify_static_sandboxed(s.html);
  ASSERT_FALSE(sandboxed);
  EXPECT_EQ(sandboxed.error().code, "kestrane.verification.csp");
}

TEST(VerifyStatic, TamperedArtifacts) {
  const Sample s = sample();
  const std::string png64 = base::base64_encode(kPng);
  // Cuts out the manifest script element from its opening tag through its closing tag; the 9 is
  // the length of "</script>".
  const std::string manifest_script = s.html.substr(
      s.html.find("<script id=\"kestrane-manifest\""),
      s.html.find("</script>", s.html.find("kestrane-manifest")) + 9 - s.html.find("<script id=\"kestrane-manifest\""));
  // Swaps one base64 character for another valid one, so the body still decodes but its digest no
  // longer matches the manifest record.
  std::string flipped = png64;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string html;
    const char* code;
    std::string message;
  };
  // Each case makes one edit and expects the first error reported. The policy must be head's first
  // child with not even whitespace before it, and it must be unique, even counting template
  // content. A relative image fails like an external one because it is not a data: URL. A second
  // copy of the image trips the reference count check before any digest check.
  const Case cases[] = {
      {"whitespace before the policy", replace(s.html, "<head><meta", "<head> <meta"), "kestrane.verification.csp",
       "artifact content security policy is missing, misplaced, or inconsistent"},
      {"policy after other content", replace(s.html, "<head>", "<head><title>x</title>"), "kestrane.verification.csp",
       "artifact content security policy is missing, misplaced, or inconsistent"},
      {"second policy in a template",
       replace(s.html, "<body>",
               "<body><template><meta id=kestrane-csp http-equiv=content-security-policy content=x></template>"),
       "kestrane.verification.csp", "artifact content security policy is missing, misplaced, or inconsistent"},
      {"external image", replace(s.html, data_url("image/png", kPng), "https://cdn.test/x.png"),
       "kestrane.verification.external_reference", "artifact contains a render-fetch reference that is not embedded"},
      {"relative image", replace(s.html, data_url("image/png", kPng), "x.png"),
       "kestrane.verification.external_reference", "artifact contains a render-fetch reference that is not embedded"},
      {"inline event handler", replace(s.html, "<img ", "<img onerror=\"x()\" "),
       "kestrane.verification.active_content", "artifact contains an event handler attribute"},
      {"script", replace(s.html, "<body>", "<body><script>x()</script>"), "kestrane.verification.active_content",
       "artifact contains an executable script element"},
      {"javascript link", replace(s.html, "<body>", "<body><a href=\" javascript:x()\">a</a>"),
       "kestrane.verification.active_content", "artifact contains a JavaScript URL"},
      {"owned id misused", replace(s.html, "<body>", "<body><div id=kestrane-csp></div>"),
       "kestrane.verification.active_content", "artifact reserves its owned element identifiers"},
      {"flipped base64 character", replace(s.html, png64, flipped), "kestrane.verification.embedded_resource",
       "embedded resource bytes do not match their manifest digest records"},
      {"base64 character outside the alphabet", replace(s.html, png64, "!" + png64.substr(1)),
       "kestrane.verification.embedded_resource",
       "artifact contains a malformed data resource body: invalid base64: invalid character at offset 0"},
      {"data URL without a comma", replace(s.html, data_url("image/png", kPng), "data:image/png;base64"),
       "kestrane.verification.embedded_resource", "artifact contains a malformed data resource: data URL has no comma"},
      {"duplicated manifest", replace(s.html, "</head>", manifest_script + "</head>"), "kestrane.verification.manifest",
       "artifact must contain one Kestrane manifest"},
      {"manifest hidden in a comment", replace(s.html, manifest_script, "<!--" + manifest_script + "-->"),
       "kestrane.verification.manifest", "artifact must contain one Kestrane manifest"},
      {"state program edited", replace(s.html, "'use strict';", "'use strict'; "),
       "kestrane.verification.active_content", "artifact state restoration program does not match the artifact format"},
      {"frame with src", replace(s.html, "<iframe ", "<iframe src=\"https://a.test/\" "),
       "kestrane.verification.frames", "captured frames must use embedded document content"},
      {"frame id 1", replace(s.html, "data-kestrane-frame-id=\"2\"", "data-kestrane-frame-id=\"1\""),
       "kestrane.verification.frames", "captured frame identifier is invalid or duplicated"},
      {"frame id negative", replace(s.html, "data-kestrane-frame-id=\"2\"", "data-kestrane-frame-id=\"-2\""),
       "kestrane.verification.frames", "captured frame identifier is invalid: invalid digit found in string"},
      {"second frame",
       replace(s.html, "</body></html>", "<iframe srcdoc=\"\" data-kestrane-frame-id=\"3\"></iframe></body></html>"),
       "kestrane.verification.frames", "artifact contains more frames than its manifest records"},
      {"root scroll differs", replace(s.html, "data-kestrane-scroll-y=\"40\"", "data-kestrane-scroll-y=\"40.5\""),
       "kestrane.verification.manifest", "artifact root scroll state differs from its manifest"},
      {"collection mark", replace(s.html, "<img ", "<img data-kestrane-css-base=\"x\" "),
       "kestrane.verification.reference", "artifact contains transient stylesheet collection metadata"},
      {"image referenced twice",
       replace(s.html, "</body></html>", "<img src=\"" + data_url("image/png", kPng) + "\"></body></html>"),
       "kestrane.verification.resource_summary", "artifact resource reference count does not match its manifest"},
  };
  // ASSERT ends the loop at the first case that unexpectedly verifies, since report.error() cannot
  // be read from a success.
  for (const Case& c : cases) {
    auto report = verify_static(c.html);
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().code, c.code) << c.name;
    EXPECT_EQ(report.error().message, c.message) << c.name;
  }
}

// Each recorded URL is checked against the SHA-256 of its unredacted text, so editing the text
// while keeping the digest fails, and the error names the field.
TEST(VerifyStatic, ManifestUrlsAgreeWithTheDigestsOfTheirUnredactedText) {
  const Sample s = sample();
  // One byte of a recorded URL changed in the artifact's manifest; its digest still names the captured URL.
  struct Case {
    const char* field;
    std::string_view recorded;
    std::string_view edited;
  };
  // The edits include a one-character host change, an added fragment, a changed path, a changed
  // scheme and a new host with a query.
  const Case cases[] = {
      {"/source/requestedUrl", R"("requestedUrl":"https://a.test/")", R"("requestedUrl":"https://a.tesu/")"},
      {"/source/finalUrl", R"("finalUrl":"https://a.test/")", R"("finalUrl":"https://a.test/#")"},
      {"/resourceRecords/1/requestedUrl", R"("requestedUrl":"https://a.test/r1")",
       R"("requestedUrl":"https://a.test/r7")"},
      {"/resourceRecords/2/provenance/finalUrl", R"("finalUrl":"https://a.test/r2")",
       R"("finalUrl":"http://a.test/r2")"},
      // A query does not excuse an edit; only a redacted sensitive value would.
      {"/resourceRecords/1/requestedUrl", R"("requestedUrl":"https://a.test/r1")",
       R"("requestedUrl":"https://evil.test/r1?x=1")"},
      {"/source/requestedUrl", R"("requestedUrl":"https://a.test/")",
       R"("requestedUrl":"https://evil.test/?x=%3Credacted%3E")"},
  };
  for (const Case& c : cases) {
    auto report = verify_static(replace(s.html, c.recorded, c.edited));
    ASSERT_FALSE(report) << c.field;
    EXPECT_EQ(report.error().code, "kestrane.verification.manifest") << c.field;
    EXPECT_EQ(report.error().message, "manifest URL " + std::string(c.field) + " does not match its SHA-256 digest");
    // The field detail is the JSON pointer into the manifest, for example
    // /resourceRecords/1/requestedUrl.
    EXPECT_EQ(*report.error().detail("field"), base::json::Value(c.field));
  }

  // Redacted texts differ from the text their digests were taken over, and pass.
  auto url = [](std::string_view text) { return *base::Url::parse(text); };
  const model::RedactionPolicy policy;
  // The second half of the test: URLs redacted under the default policy, with digests taken over
  // the full text, must verify.
  Sample redacted = sample();
  model::ArtifactManifest& m = redacted.manifest;
  m.source =
      model::SourceSummary::create(url("https://u:p@a.test/?token=x"), url("https://a.test/in#access_token=y"), policy);
  const base::Url resource = url("https://cdn.test/r0?Signature=z&q=a%20b");
  // The stored text is the redacted form while the digest covers the full href, a difference the
  // verifier must accept.
  m.resource_records[0].requested_url = policy.redact(resource);
  m.resource_records[0].requested_url_sha256 = model::ContentDigest::sha256(resource.href());
  // The final URL and its digest copy the requested ones.
  m.resource_records[0].provenance->final_url = m.resource_records[0].requested_url;
  m.resource_records[0].provenance->final_url_sha256 = m.resource_records[0].requested_url_sha256;
  // A query with nothing to hide is recorded as it was.
  const base::Url plain = url("https://cdn.test/r1?q=a%20b&flag");
  m.resource_records[1].requested_url = policy.redact(plain);
  m.resource_records[1].requested_url_sha256 = model::ContentDigest::sha256(plain.href());
  // Confirms that the fragment token really was redacted, so the pass below is over changed text.
  ASSERT_NE(m.source.final_url.str(), "https://a.test/in#access_token=y");
  // Only the manifest JSON changes; the document keeps the original sample's content.
  redacted.html = replace(s.html, model::write_artifact_manifest(s.manifest), model::write_artifact_manifest(m));
  auto report = verify_static(redacted.html);
  EXPECT_TRUE(report) << report.error().to_string();
}

TEST(VerifyStatic, FrameSourceDetailsAndRepairMarksWithoutData) {
  const Sample s = sample();
  // A frame with src also reports whether it had a frame id and a srcdoc; here it had both.
  auto src = verify_static(replace(s.html, "<iframe ", "<iframe src=\"x\" "));
  ASSERT_FALSE(src);
  EXPECT_EQ(*src.error().detail("hasFrameId"), base::json::Value(true));
  EXPECT_EQ(*src.error().detail("hasSrcdoc"), base::json::Value(true));
  // A structural marker in an artifact with no repair data is refused.
  auto marks = verify_static(replace(s.html, "<img ", "<img data-kestrane-node=\"4\" "));
  ASSERT_FALSE(marks);
  EXPECT_EQ(marks.error().message, "artifact contains structural markers without repair data");
}

// What the collector writes for a live tree the parser cannot reproduce: every element marked, the repair data
// in the head. `body` is the marked body content; the parser reshapes it while the artifact is read.
std::string repaired_artifact(std::string_view body) {
  // A minimal repair record naming only the document element, with marker 0 and no children.
  const std::string record =
      R"({"documentElement":{"kind":"element","marker":"0","namespace":"http://www.w3.org/1999/xhtml","name":"html",)"
      R"("children":[],"templateContent":[]}})";
  Document doc = Document::parse(
      "<html data-kestrane-node=\"0\"><head data-kestrane-node=\"1\">"
      "<script id=\"kestrane-repair-data\" type=\"application/vnd.kestrane.repair+json\">" +
      record + "</script></head><body data-kestrane-node=\"2\">" + std::string(body) + "</body></html>");
  // Both a failure and a false result throw, so no case can run on an unrepaired document.
  auto applied = apply_structural_repair(doc);
  if (!applied || !*applied) throw std::runtime_error("repair record refused");
  auto manifest = test::sample_manifest();
  manifest.structural_repair.applied = true;
  return test::encode_html(serialize_document(doc), manifest, true);
}

// Each search restarts one character after the last hit, so overlapping matches are counted too.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(VerifyStatic, RepairMarkersSurviveEveryParserReshaping) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t copies;  // of marker 4 in the artifact, made by the parser
  };
  const Case cases[] = {
      // Adoption agency and reconstruction: the block closes the paragraph, the bold element is cloned into it.
      {"bold around a block in a paragraph",
       R"(<p data-kestrane-node="3"><b data-kestrane-node="4" class="k">x<div data-kestrane-node="5">y</div>z</b></p>)",
       3},
      {"bold closed inside a paragraph", R"(<b data-kestrane-node="4">x<p data-kestrane-node="5">y</b>z</p>)", 2},
      {"anchor inside an anchor",
       R"(<a data-kestrane-node="4" href="#a">x<a data-kestrane-node="5" href="#b">y</a>z</a>)", 1},
      // Foster parenting: content of a table that no cell holds goes before the table.
      {"block and formatting element in a table",
       R"(<table data-kestrane-node="3"><b data-kestrane-node="4">x<tr data-kestrane-node="5"><td data-kestrane-node="6">c</td></tr>y</b></table>)",
       2},
      // Implied end tags: nested paragraphs, list items, options and a cell inside a block.
      {"implied end tags",
       R"(<p data-kestrane-node="3">a<p data-kestrane-node="4">b</p></p><ul data-kestrane-node="5"><li data-kestrane-node="6">c<li data-kestrane-node="7">d</li></li></ul>)"
       R"(<select data-kestrane-node="8"><option data-kestrane-node="9">e<option data-kestrane-node="10">f</option></option></select><div data-kestrane-node="11"><td data-kestrane-node="12">g</td></div>)",
       1},
  };
  // Every reshaped body must verify, so the verifier accepts parser-made copies of one marked
  // element. For example, the bold element around a block ends up with 3 copies of marker 4, and
  // the nested anchors with 1.
  for (const Case& c : cases) {
    const std::string html = repaired_artifact(c.body);
    EXPECT_EQ(occurrences(html, "data-kestrane-node=\"4\""), c.copies) << c.name << "\n" << html;
    auto report = verify_static(html);
    EXPECT_TRUE(report) << c.name << ": " << report.error().to_string();
  }
  // A repeated marker that no parser copy explains is refused: another kind of element, or a copy whose
  // attributes differ from the first.
  for (std::string_view body :
       {std::string_view(R"(<div data-kestrane-node="4">x</div><div data-kestrane-node="4">y</div>)"),
        std::string_view(R"(<b data-kestrane-node="4">x</b><b data-kestrane-node="4" id="y">y</b>)")}) {
    auto report = verify_static(repaired_artifact(body));
    ASSERT_FALSE(report) << body;
    EXPECT_EQ(report.error().code, "kestrane.verification.structural_repair");
    EXPECT_EQ(report.error().message, "artifact structural repair markers are duplicated");
  }
}

TEST(VerifyStatic, ArtifactsCarryingAnEarlierRepairProgramStillVerify) {
  // An artifact names its program by digest in the manifest and admits it by hash in its policy.
  const RepairProgram& current = structural_repair_programs().front();
  // Rewrites the program text and both forms of the named digest: the hex form and the base64
  // form.
  auto carrying = [&](const RepairProgram& program, const RepairProgram& named) {
    std::string html = repaired_artifact(R"(<p data-kestrane-node="3">x</p>)");
    html = replace(html, current.text, program.text);
    html = replace(html, base::to_hex(current.sha256), base::to_hex(named.sha256));
    return replace(html, base::base64_encode(current.sha256), base::base64_encode(named.sha256));
  };
  for (const RepairProgram& program : structural_repair_programs()) {
    auto report = verify_static(carrying(program, program));
    EXPECT_TRUE(report) << report.error().to_string();
    // The current program paired with itself was just checked, so mixed pairs are tried only for
    // earlier programs.
    if (&program == &current) continue;
    // Both directions must fail: earlier text under the current name, and current text under the
    // earlier name.
    for (auto [text, named] : {std::pair{&program, &current}, std::pair{&current, &program}}) {
      auto mixed = verify_static(carrying(*text, *named));
      ASSERT_FALSE(mixed);
      EXPECT_EQ(mixed.error().message, "structural repair script does not match its manifest digest");
    }
  }
}

TEST(VerifyStatic, FallbacksCountAgainstFailedResources) {
  // Two failed records without provenance and two fallback images. The fallbacks are the only
  // observations, so the leftovers sum to 2 and match failed = 2, while discovered = 2 matches the
  // two references.
  auto m = test::sample_manifest();
  m.resources.discovered = 2;
  m.resources.failed = 2;
  for (std::uint32_t i = 0; i < 2; ++i) {
    model::ResourceRecord r = test::embedded_record(i, 1, "", "");
    r.outcome = model::ResourceOutcome{model::FailedOutcome{}};
    r.provenance.reset();
    m.resource_records.push_back(r);
  }
  // The same fallback URL used twice gives one key observed twice.
  const std::string img = "<img src=\"" + std::string(empty_resource_data_url(ResourceKind::Image)) + "\">";
  const std::string html = test::encode_html("<body>" + img + img, m);
  EXPECT_TRUE(verify_static(html));
  // One image that is no fallback.
  m.resources.failed = 1;
  m.resources.embedded = 1;
  m.resource_records[0] = test::embedded_record(0, 1, kPng, "image/png");
  m.resources.embedded_bytes = kPng.size();
  auto mixed = verify_static(test::encode_html("<body><img src=\"" + data_url("image/png", kPng) + "\">" + img, m));
  EXPECT_TRUE(mixed) << mixed.error().to_string();
  // Two PNG copies with one record leave one PNG observation unconsumed, and it is no fallback.
  // The reference count of 2 still matches, so this is the error reported.
  auto wrong = verify_static(test::encode_html(
      "<body><img src=\"" + data_url("image/png", kPng) + "\"><img src=\"" + data_url("image/png", kPng) + "\">", m));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "artifact contains embedded bytes with no resource outcome");
}

TEST(RasterImageSignature, TheStartsTheBrowserDecodes) {
  using namespace std::string_literals;
  // Each case pairs a byte prefix with whether the signature check should accept it as a raster
  // image. Truncated signatures, other media in similar containers, SVG, HTML and empty input must
  // all be rejected.
  const struct {
    std::string bytes;
    bool image;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n rest"s, true},
      {"\x89PNG\r\n"s, false},  // cut short
      {"\xff\xd8\xff\xe0"s, true},
      {"GIF87a"s, true},
      {"GIF89"s, false},
      {"RIFF\x10\0\0\0WEBPVP8 "s, true},
      {"RIFF\x10\0\0\0WAVEfmt "s, false},
      {"BM\x36\0"s, true},
      {"\0\0\1\0\1\0"s, true},  // icon
      {"\0\0\2\0\1\0"s, true},  // cursor
      {"\0\0\0\x1c"
       "ftypavif\0\0\0\0mif1miaf"s,
       true},
      {"\0\0\0\x1c"
       "ftypmif1\0\0\0\0avifmiaf"s,
       true},  // AVIF as a compatible brand
      {"\0\0\0\x10"
       "ftypmif1\0\0\0\0avifmiaf"s,
       false},  // the brand lies past the box
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isommp41"s,
       false},  // a video
      {"<svg xmlns='http://www.w3.org/2000/svg'/>"s, false},
      {"<!doctype html><p>not found"s, false},
      {""s, false},
  };
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // Failures print the input in base64 because the bytes are binary.
    EXPECT_EQ(starts_like_raster_image(bytes), c.image) << base::base64_encode(c.bytes);
  }
}

// Calls validate_embedded_resource directly at a chosen depth. A failing case must produce an
// error message that starts with the given text, so the UTF-8 validator's detail may follow.
TEST(VerifyEmbeddedResource, ContainersAndTheirLimits) {
  struct Case {
    const char* name;
    std::string url;
    std::uint32_t depth;
    const char* message;  // null: passes
  };
  const Case cases[] = {
      {"css at depth 63", data_url("text/css", kCss), 63, nullptr},
      {"css at depth 64", data_url("text/css", kCss), 64, "embedded resource nesting exceeds the verification limit"},
      {"image at depth 64", data_url("image/png", kPng), 64, nullptr},
      {"css not UTF-8", data_url("text/css", "a{b:\xff}"), 0, "embedded stylesheet is not UTF-8: "},
      {"html with frame", data_url("text/html", "<iframe srcdoc=x></iframe>"), 0,
       "embedded HTML resources cannot contain nested frames"},
      {"html owning a manifest",
       data_url("text/html", "<script id=kestrane-manifest type=application/vnd.kestrane.manifest+json>{}</script>"), 0,
       "embedded content cannot define artifact-owned elements"},
      {"svg without svg", data_url("image/svg+xml", "<p>no</p>"), 0, "embedded SVG has no root SVG element"},
      {"svg with script", data_url("image/svg+xml", "<svg><script>x()</script></svg>"), 0,
       "artifact contains an executable script element"},
      {"css importing an external sheet", data_url("text/css", "@import 'https://a.test/x.css';"), 0,
       "artifact contains a render-fetch reference that is not embedded"},
  };
  for (const Case& c : cases) {
    ResourceTally tally;
    auto r = validate_embedded_resource(c.url, tally, c.depth);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message.substr(0, std::string_view(c.message).size()), c.message) << c.name;
  }
  // A data: stylesheet importing another counts two references with two observed contents.
  ResourceTally tally;
  const std::string inner = data_url("text/css", kCss);
  ASSERT_TRUE(validate_embedded_resource(data_url("text/css", "@import '" + inner + "';"), tally, 0));
  EXPECT_EQ(tally.references, 1u);  // the outer one is counted by its caller
  EXPECT_EQ(tally.observed.size(), 2u);
}

TEST(SandboxedHtml, RemovesTheStateProgramAndAdmitsNoScript) {
  const Sample s = sample();
  // Sandboxed encoding removes the state program and sets a policy that admits no script, and the
  // result verifies in sandboxed mode.
  auto sandboxed = encode_sandboxed_html(s.html);
  ASSERT_TRUE(sandboxed) << sandboxed.error().to_string();
  EXPECT_EQ(sandboxed->find("kestrane-state-script"), std::string::npos);
  EXPECT_NE(sandboxed->find("<head><meta id=\"kestrane-csp\" http-equiv=\"Content-Security-Policy\" content=\""),
            std::string::npos);
  EXPECT_NE(sandboxed->find("script-src 'none';"), std::string::npos);
  EXPECT_TRUE(verify_static_sandboxed(*sandboxed));
  // Its own output is refused as input to a second sandboxed encoding.
  EXPECT_FALSE(encode_sandboxed_html(*sandboxed));

  auto repaired = s.manifest;
  repaired.structural_repair.applied = true;  // the encoder fills the digest
  // A manifest that records structural repair is refused in sandboxed mode.
  auto refused = verify_static_sandboxed(test::encode_html("<p>x", repaired, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sandboxed artifacts cannot apply structural repair");
}

}  // namespace
}  // namespace kestrane::document
