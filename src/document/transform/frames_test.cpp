/*
 * Tests the Document frame operations on parsed HTML. Results are read back as attribute
 * summaries, serialized text or frame_owner lookups. Helpers summarise an element's attributes and
 * build srcdoc chains of a chosen depth. Cases cover owner indexing, including declarative shadow
 * roots, and inline frame listing and rewriting. They also cover path embedding and its error
 * messages, which leave the document unchanged, and fallback resolution up to the depth limit.
 */
#include "document/transform/frames.hpp"

#include <gtest/gtest.h>

#include "document/serialize.hpp"

namespace kestrane::document {
namespace {

// Gives "name=value;" for each attribute in stored order, so tests see both values and
// reorderings; namespaces are not shown.
std::string attrs_of(const Document& doc, NodeId id) {
  std::string out;
  for (const Attribute& a : doc.nodes[id].element()->attrs) out += a.name.local_name.str() + "=" + a.value.str() + ";";
  return out;
}

// `levels` iframes nested through srcdoc, the innermost holding `inner`.
std::string nested_frames(int levels, std::string inner) {
  std::string html = std::move(inner);
  for (int i = 0; i < levels; ++i) {
    // Each round wraps the current html as the srcdoc of a fresh iframe and serializes it. For
    // levels 2, the top iframe's srcdoc holds an iframe whose srcdoc holds `inner`, with escaping
    // stacking at each level.
    Document d = Document::parse("<iframe></iframe>");
    NodeId frame = *d.frame_owner(0);
    d.nodes[frame].element()->attrs.push_back({QualifiedName::plain("srcdoc"), Text(html)});
    html = serialize_document(d);
  }
  return html;
}

TEST(Frames, OwnersAndInlineFrames) {
  Document doc = Document::parse(
      "<template><iframe id=t srcdoc=x></iframe></template><object></object><embed>"
      "<iframe id=a src=u></iframe><iframe id=b srcdoc='' data-kestrane-frame-base=https://f.test/ "
      "data-kestrane-frame-id=3></iframe>");
  // The plain template's frame is not counted, and embed and object are not frames, so index 0 is
  // "a".
  auto first = doc.frame_owner(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(attribute_value(doc.nodes[*first].element()->attrs, "id"), "a");
  // Only "a" and "b" are counted, so index 2 is missing.
  auto missing = doc.frame_owner(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "kestrane.frame.owner");
  EXPECT_EQ(missing.error().message, "captured frame owner is absent from the parent document");
  EXPECT_EQ(*missing.error().detail("frameIndex"), base::json::Value(2));

  auto frames = doc.inline_frames();
  // inline_frames walks into the plain template, unlike frame_owner.
  ASSERT_EQ(frames.size(), 2u);  // the template's frame (walk order) and b; not a
  EXPECT_EQ(frames[0].srcdoc, "x");
  EXPECT_EQ(frames[1].srcdoc, "");
  EXPECT_EQ(frames[1].base_url, "https://f.test/");
  EXPECT_TRUE(frames[1].has_frame_id);

  // Passing nullopt keeps id 3 while the frame-base attribute is dropped.
  ASSERT_TRUE(doc.replace_inline_frame(frames[1], "<p>1</p>", std::nullopt));
  EXPECT_EQ(attrs_of(doc, frames[1].node), "id=b;srcdoc=<p>1</p>;data-kestrane-frame-id=3;");
  ASSERT_TRUE(doc.replace_inline_frame(frames[1], "<p>2</p>", 7));
  EXPECT_EQ(attrs_of(doc, frames[1].node), "id=b;srcdoc=<p>2</p>;data-kestrane-frame-id=7;");
}

// Frames written inside declarative shadow roots are live and counted in document order; frames in other
// templates (inert, or whose mode is only an attribute of a nested plain template) are not.
TEST(Frames, FrameIndexEntersDeclarativeShadowRootsOnly) {
  struct Case {
    std::string_view html;
    std::vector<std::string_view> ids;  // frame ids in index order
  } cases[] = {
      {"<iframe id=a></iframe><div><template shadowrootmode=open><iframe id=s></iframe></template>"
       "<iframe id=l></iframe></div><iframe id=b></iframe>",
       {"a", "s", "l", "b"}},
      {"<div><template shadowrootmode=open data-kestrane-shadow-mode=closed><iframe id=c></iframe>"
       "<div><template shadowrootmode=open><iframe id=n></iframe></template></div><iframe id=d></iframe>"
       "</template></div><iframe id=e></iframe>",
       {"c", "n", "d", "e"}},
      {"<template><iframe id=t></iframe></template>"
       "<div><template shadowrootmode=open><template><iframe id=u></iframe></template><iframe id=s></iframe>"
       "</template></div><template shadowrootmode><iframe id=v></iframe></template><iframe id=b></iframe>",
       {"s", "v", "b"}},
  };
  for (const Case& c : cases) {
    Document doc = Document::parse(std::string(c.html));
    std::vector<std::string_view> found;
    // Keeps asking until the first failure, whose frameIndex must equal the number of frames
    // found.
    for (std::uint32_t i = 0;; ++i) {
      auto owner = doc.frame_owner(i);
      if (!owner) {
        EXPECT_EQ(*owner.error().detail("frameIndex"), base::json::Value(i));
        break;
      }
      found.push_back(*attribute_value(doc.nodes[*owner].element()->attrs, "id"));
    }
    // The second case enters a shadow root nested inside another, whatever
    // data-kestrane-shadow-mode says. The third skips a plain template even inside a shadow root,
    // but enters shadowrootmode with no value.
    EXPECT_EQ(found, c.ids) << c.html;
  }
  // Embedding through a path reaches a frame inside a shadow root of a nested document.
  Document doc = Document::parse(
      "<iframe srcdoc=\"<div><template shadowrootmode=open><iframe src=x></iframe></template></div>\"></iframe>");
  // Path {0, 0}: the top frame, then frame 0 of its srcdoc, which sits inside a shadow root there.
  ASSERT_TRUE(doc.embed_captured_frame_at_path({0, 0}, "<p>shadow child</p>", 4));
  EXPECT_NE(std::string(*attribute_value(doc.nodes[*doc.frame_owner(0)].element()->attrs, "srcdoc"))
                .find("<template shadowrootmode=\"open\"><iframe srcdoc=\"&lt;p&gt;shadow child&lt;/p&gt;\" "
                      "data-kestrane-frame-id=\"4\">"),
            std::string::npos);
}

TEST(Frames, EmbedsCapturedFramesAlongAPath) {
  Document one = Document::parse("<iframe src=u srcdoc=old title=t></iframe>");
  ASSERT_TRUE(one.embed_captured_frame_at_path({0}, "<p>captured</p>", 12));
  // src and the old srcdoc are gone, title keeps its place, and the two new attributes are
  // appended.
  EXPECT_EQ(attrs_of(one, *one.frame_owner(0)), "title=t;srcdoc=<p>captured</p>;data-kestrane-frame-id=12;");

  Document two = Document::parse("<iframe srcdoc=\"<p>a</p><iframe src=x></iframe><iframe src=y></iframe>\"></iframe>");
  // Path {0, 1} targets the second inner frame; the first keeps its src.
  ASSERT_TRUE(two.embed_captured_frame_at_path({0, 1}, "<b>deep</b>", 5));
  std::string outer(*attribute_value(two.nodes[*two.frame_owner(0)].element()->attrs, "srcdoc"));
  EXPECT_EQ(outer,
            "<html><head></head><body><p>a</p><iframe src=\"x\"></iframe>"
            "<iframe srcdoc=\"&lt;b&gt;deep&lt;/b&gt;\" data-kestrane-frame-id=\"5\"></iframe></body></html>");

  struct Bad {
    std::vector<std::uint32_t> path;
    std::string_view message;
  } bad[] = {
      {{}, "captured frame owner path is empty"},
      {{1}, "captured frame owner is absent from the parent document"},
      {{0, 0, 0}, "captured frame owner path enters a frame with no embedded document"},
  };
  // Each document is fresh and its serialization is compared, so a failing path must leave no
  // trace.
  for (const Bad& b : bad) {
    Document doc = Document::parse("<iframe srcdoc='<iframe src=z></iframe>'></iframe>");
    std::string before = serialize_document(doc);
    auto r = doc.embed_captured_frame_at_path(b.path, "<p>x</p>", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.frame.owner");
    EXPECT_EQ(r.error().message, b.message);
    EXPECT_EQ(serialize_document(doc), before);
  }
}

TEST(Frames, ResolvesVisualFallbacks) {
  Document top = Document::parse("<img data-kestrane-visual-fallback=f1 src=old alt=x>");
  // Marker and old src are removed, alt stays, and the new src is appended.
  ASSERT_TRUE(top.resolve_visual_fallback("f1", "data:image/png;base64,AA"));
  EXPECT_EQ(serialize_document(top),
            "<html><head></head><body><img alt=\"x\" src=\"data:image/png;base64,AA\"></body></html>");

  // Two levels deep: both owners' srcdoc change.
  Document deep = Document::parse(nested_frames(2, "<img data-kestrane-visual-fallback=v>"));
  // Both srcdoc levels are rewritten; the lines below parse their way down to check the innermost
  // one.
  ASSERT_TRUE(deep.resolve_visual_fallback("v", "data:,p"));
  std::string level1(*attribute_value(deep.nodes[*deep.frame_owner(0)].element()->attrs, "srcdoc"));
  Document inner = Document::parse(level1);
  std::string level2(*attribute_value(inner.nodes[*inner.frame_owner(0)].element()->attrs, "srcdoc"));
  EXPECT_NE(level2.find("<img src=\"data:,p\">"), std::string::npos);

  Document other_case = Document::parse("<img data-kestrane-visual-fallback=F1>");
  // The marker match is case-sensitive, so "F1" is not found and the error names the requested id.
  auto absent = other_case.resolve_visual_fallback("f1", "data:,");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, "kestrane.transform.visual_fallback");
  EXPECT_EQ(*absent.error().detail("fallbackId"), base::json::Value("f1"));

  // Documents at levels 0 to 64 (64 frames below the top) are searched; one level more is refused even
  // though nothing is there.
  Document chain65 = Document::parse(nested_frames(64, "<p>"));
  // 64 nested frames put the innermost document at depth 64, which is still searched; the result
  // is the absent-marker error.
  EXPECT_EQ(chain65.resolve_visual_fallback("x", "data:,").error().code, "kestrane.transform.visual_fallback");
  Document chain66 = Document::parse(nested_frames(65, "<p>"));
  // 65 frames reach depth 65, which is refused before searching.
  auto too_deep = chain66.resolve_visual_fallback("x", "data:,");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().code, "kestrane.frame.depth");
  EXPECT_EQ(too_deep.error().message, "inline frame depth exceeds the visual fallback limit");
}

}  // namespace
}  // namespace kestrane::document
