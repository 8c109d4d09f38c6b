/*
 * Tests the freeze-style transform and the scroll-state marks: where the style lands, that a
 * second run adds nothing, which containers count, the fallback to html, the error when there is
 * no HTML root, and how scroll marks are replaced.
 */
#include "document/transform/freeze_styles.hpp"

#include <gtest/gtest.h>

#include "document/serialize.hpp"
#include "document/transform/scroll_state.hpp"

namespace kestrane::document {
namespace {

const std::string kStyle = "<style data-kestrane-freeze=\"\">" + std::string(kFreezeRules) + "</style>";

TEST(FreezeStyles, OnePerContainerAndShadowRoot) {
  // Pins the byte length of the rule text, so any edit to kFreezeRules fails here.
  EXPECT_EQ(kFreezeRules.size(), 119u);
  // The freeze style already in body does not count for head, and the template without
  // shadowrootmode is not a shadow root, so it gets no style.
  Document doc = Document::parse(
      "<body><style data-kestrane-freeze>x</style>"
      "<div><template shadowrootmode=open><p>a</p><template shadowrootmode=closed>b</template></template>"
      "<template><i>plain</i></template></div>");
  ASSERT_TRUE(ensure_render_freeze_styles(doc));
  std::string once = serialize_document(doc);
  // Each shadow root, the nested closed one included, gets the style after its own last child, and
  // head gets one even though body already held a freeze style.
  EXPECT_EQ(once, "<html><head>" + kStyle +
                      "</head><body><style data-kestrane-freeze=\"\">x</style><div>"
                      "<template shadowrootmode=\"open\"><p>a</p><template shadowrootmode=\"closed\">b" +
                      kStyle + "</template>" + kStyle +
                      "</template><template><i>plain</i></template></div></body></html>");
  ASSERT_TRUE(ensure_render_freeze_styles(doc));
  EXPECT_EQ(serialize_document(doc), once);
}

// Parsing an empty string still yields html, head and body; head is then detached, so the style
// must go into html after body.
TEST(FreezeStyles, FallsBackToHtmlAndFailsWithoutIt) {
  Document doc = Document::parse("");
  doc.detach(*doc.find_html_element("head"));
  ASSERT_TRUE(ensure_render_freeze_styles(doc));
  EXPECT_EQ(serialize_document(doc), "<html><body></body>" + kStyle + "</html>");

  Document bare;
  ASSERT_TRUE(bare.create_node(DocumentData{}));
  auto r = ensure_render_freeze_styles(bare);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.transform.document");
  EXPECT_EQ(r.error().message, "captured document has no HTML root for rendering freeze rules");
  auto s = set_document_scroll_state(bare, "1", "2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "captured document has no HTML root for scroll state");
}

TEST(ScrollState, ReplacesEarlierMarksAtTheEnd) {
  Document doc = Document::parse("<html data-kestrane-scroll-x=9 lang=en data-kestrane-scroll-y=8>");
  ASSERT_TRUE(set_document_scroll_state(doc, "10.5", "-3"));
  ASSERT_TRUE(set_document_scroll_state(doc, "12", "0"));
  std::string out = serialize_document(doc);
  EXPECT_EQ(out.substr(0, out.find('>') + 1),
            "<html lang=\"en\" data-kestrane-scroll-x=\"12\" data-kestrane-scroll-y=\"0\">");
}

}  // namespace
}  // namespace kestrane::document
