/*
 * Tests structural repair installation and refusal, and the whole transform over nested frames,
 * including its depth limit.
 */
#include "document/transform/transform.hpp"

#include <gtest/gtest.h>

#include "document/serialize.hpp"
#include "document/transform/frames.hpp"
#include "document/transform/repair/apply_structural_repair.hpp"
#include "document/transform/repair/repair_script.hpp"

namespace kestrane::document {
namespace {

// A minimal repair record: an HTML root element with no children.
const std::string kRecord =
    R"({"documentElement":{"kind":"element","name":"html","namespace":"http://www.w3.org/1999/xhtml",)"
    R"("marker":"0","children":[],"templateContent":[]}})";

std::string record_script(std::string_view json, std::string_view type = "application/vnd.kestrane.repair+json") {
  return "<script id=kestrane-repair-data type='" + std::string(type) + "'>" + std::string(json) + "</script>";
}

// `levels` iframes nested through srcdoc, the innermost holding `inner`.
std::string nested_frames(int levels, std::string inner) {
  // Each pass wraps the current markup as the srcdoc of a fresh iframe. After n passes the
  // innermost document sits n frame levels below the top.
  std::string html = std::move(inner);
  for (int i = 0; i < levels; ++i) {
    Document d = Document::parse("<iframe></iframe>");
    NodeId frame = *d.frame_owner(0);
    d.nodes[frame].element()->attrs.push_back({QualifiedName::plain("srcdoc"), Text(html)});
    html = serialize_document(d);
  }
  return html;
}

TEST(StructuralRepair, InstallsTheProgramOnceAfterAValidRecord) {
  // A record under the plain application/json type is not recognised, so nothing is installed and
  // the call reports false.
  Document none = Document::parse("<head>" + record_script(kRecord, "application/json"));
  auto r = apply_structural_repair(none);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(matching_scripts(none, "kestrane-repair-script", std::nullopt).empty());

  Document doc = Document::parse("<head>" + record_script(kRecord) +
                                 "<script id=kestrane-repair-script>old</script><title>t</title>");
  // Running repair twice, with an old script of the same id already present, still leaves exactly
  // one program. It is the last child of head and holds the current script text.
  ASSERT_TRUE(*apply_structural_repair(doc));
  ASSERT_TRUE(*apply_structural_repair(doc));
  auto installed = matching_scripts(doc, "kestrane-repair-script", std::nullopt);
  ASSERT_EQ(installed.size(), 1u);
  NodeId head = *doc.find_html_element("head");
  EXPECT_EQ(doc.nodes[head].children.back(), installed[0]);
  EXPECT_EQ(serialize_subtree(doc, installed[0]),
            "<script id=\"kestrane-repair-script\">" + std::string(structural_repair_script()) + "</script>");
}

TEST(StructuralRepair, RefusesBadRecordsAndLeavesTheDocument) {
  struct Case {
    std::string html;
    std::string_view message;
  } cases[] = {
      {"<head>" + record_script(kRecord) + record_script(kRecord),
       "a captured document contains more than one structural repair record"},
      {"<head>" + record_script("{\"documentElement\":"), "structural repair data is malformed: "},
      {"<head>" + record_script(R"({"documentElement":{"kind":"text","value":"x"}})"),
       "structural repair root must be an HTML element"},
  };
  // Each bad record must fail with the repair error code and a message starting with the expected
  // text. It must also leave the serialised document exactly as before.
  for (const Case& c : cases) {
    Document doc = Document::parse(c.html);
    std::string before = serialize_document(doc);
    auto r = apply_structural_repair(doc);
    ASSERT_FALSE(r) << c.html;
    EXPECT_EQ(r.error().code, "kestrane.transform.structural_repair");
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(serialize_document(doc), before);
  }
  // A record outside any head (the parser always makes one, so take it out).
  Document headless = Document::parse(record_script(kRecord));
  NodeId head = *headless.find_html_element("head");
  NodeId record = matching_scripts(headless, "kestrane-repair-data", std::nullopt).front();
  // The record is moved into body and head is detached, leaving a record with no head to install
  // into.
  ASSERT_TRUE(headless.append_child(*headless.find_html_element("body"), record));
  headless.detach(head);
  auto r = apply_structural_repair(headless);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "structural repair requires an HTML head element");
}

TEST(Transform, FramesAreMadeSafeInnermostFirst) {
  std::string inner = "<head>" + record_script(kRecord) + "</head><body><script>evil()</script><p onclick=x>in</p>";
  Document page = Document::parse(
      "<body><iframe data-kestrane-frame-base=https://f.test/></iframe>"
      "<iframe src=a.html></iframe><script>top()</script>");
  // Only the first iframe gets a srcdoc, so it alone is an inline frame; the second keeps its src
  // untouched.
  page.nodes[*page.frame_owner(0)].element()->attrs.push_back({QualifiedName::plain("srcdoc"), Text(inner)});
  auto result = transform_document(serialize_document(page));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->structural_repair_applied);  // recorded only inside the frame
  const Document& top = result->document;
  EXPECT_TRUE(matching_scripts(top, "kestrane-repair-script", std::nullopt).empty());
  auto frames = top.inline_frames();
  ASSERT_EQ(frames.size(), 1u);
  // The frame base attribute on the first iframe is not carried into the transformed frame.
  EXPECT_FALSE(frames[0].base_url);
  Document frame = Document::parse(frames[0].srcdoc);
  EXPECT_EQ(frame.nodes[*frame.find_html_element("head")].children.size(), 3u);  // record, freeze, program
  std::string frame_text = serialize_document(frame);
  EXPECT_EQ(frame_text.find("evil"), std::string::npos);
  EXPECT_EQ(frame_text.find("onclick"), std::string::npos);
  EXPECT_NE(frame_text.find("data-kestrane-freeze"), std::string::npos);
  std::string top_text = serialize_document(top);
  // The top document's own script is removed as well, even though its frame was transformed first.
  EXPECT_EQ(top_text.find("top()"), std::string::npos);
  EXPECT_NE(top_text.find("<iframe src=\"a.html\"></iframe>"), std::string::npos);

  auto plain = transform_document("<p>x</p>");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->structural_repair_applied);
}

TEST(Transform, SixtyFourFrameLevelsAndNoMore) {
  // 64 levels put the innermost document at depth 64, the last one allowed; 65 levels fail with
  // the depth error.
  auto deepest = transform_document(nested_frames(64, "<p>bottom</p>"));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  auto too_deep = transform_document(nested_frames(65, "<p>bottom</p>"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().code, "kestrane.frame.depth");
  EXPECT_EQ(too_deep.error().message, "inline frame depth exceeds the safe-static transform limit");
}

}  // namespace
}  // namespace kestrane::document
