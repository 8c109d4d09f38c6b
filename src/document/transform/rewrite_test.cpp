/*
 * Tests resource rewriting end to end through discovery, the range splicer on its own, and
 * stylesheet rewriting, including each error path.
 */
#include "document/transform/rewrite.hpp"

#include <gtest/gtest.h>

#include "document/serialize.hpp"
#include "document/transform/discover.hpp"

namespace kestrane::document {
namespace {

// Parsed once and passed to discovery as the page URL.
const base::Url& page() {
  static const base::Url url = *base::Url::parse("https://example.com/page.html");
  return url;
}

// Serializes only the children of body, so expectations skip the html and head wrappers.
std::string body_of(const Document& doc) {
  auto body = doc.find_html_element("body");
  std::string out;
  for (NodeId c : doc.nodes[*body].children) out += serialize_subtree(doc, c);
  return out;
}

// Discovers, rewrites the given ids and returns the body's markup.
std::string rewritten(std::string_view html, const std::map<ResourceId, std::string>& map) {
  Document doc = Document::parse(html);
  auto found = discover_document_resources_bounded(doc, page(), 100);
  EXPECT_TRUE(found);
  auto r = found->rewrite(doc, map);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return body_of(doc);
}

// Ids follow discovery order, so in srcset id 1 is the second candidate; the spaces around the src
// value vanish because the whole attribute is replaced. CSS replacements serialize with &quot;
// inside a style attribute, and in a style element the newline is escaped as \a plus a space. The
// last case gives no ids yet still loses both data-kestrane-css-base attributes.
TEST(Rewrite, ReplacesOnlyTheGivenReferences) {
  struct Case {
    std::string_view html;
    std::map<ResourceId, std::string> map;
    std::string_view want;
  } cases[] = {
      {"<img src='  a.png '>", {{0, "data:,x"}}, "<img src=\"data:,x\">"},
      {"<img srcset='a.png 1x, b.png 2x'>", {{1, "data:,B"}}, "<img srcset=\"a.png 1x, data:,B 2x\">"},
      {"<p style=\"a:url(x.png); b:url( 'y.png' )\"></p>",
       {{0, "data:,1"}, {1, "data:,2"}},
       "<p style=\"a:url(&quot;data:,1&quot;); b:url(&quot;data:,2&quot;)\"></p>"},
      {"<body><style>@import 'i.css'; a{b:image-set('c.png' 1x)}</style>",
       {{0, "data:,i"}, {1, "q\"\\\n"}},
       "<style>@import url(\"data:,i\"); a{b:image-set(url(\"q\\\"\\\\\\a \") 1x)}</style>"},
      {"<body><style data-kestrane-css-base='https://cdn.test/a.css'>a{b:url(x)}</style><p "
       "data-kestrane-css-base=x></p>",
       {},
       "<style>a{b:url(x)}</style><p></p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritten(c.html, c.map), c.want) << c.html;
}

TEST(Rewrite, RefusesMismatchedInput) {
  Document doc = Document::parse("<img src=a><p style='x:url(y)'>");
  auto found = discover_document_resources_bounded(doc, page(), 10);
  ASSERT_TRUE(found);
  // Id 7 lies past the discovered targets.
  auto unknown = found->rewrite(doc, {{7, "data:,"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "kestrane.resource.identifier");
  EXPECT_EQ(unknown.error().message, "resource 7 has no document target");

  // An empty document has no node for the owner of resource 0.
  Document other;  // no nodes at all
  auto owner = found->rewrite(other, {{0, "data:,"}});
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message, "resource attribute owner is unavailable");

  Document fewer = Document::parse("<img src=a><p>");
  // Clearing the img's attributes keeps its node but puts the src index out of range.
  std::get<ElementData>(fewer.nodes[found->resources[0].node].data).attrs.clear();
  auto attr = found->rewrite(fewer, {{0, "data:,"}});
  ASSERT_FALSE(attr);
  EXPECT_EQ(attr.error().message, "resource attribute is unavailable");
}

TEST(Rewrite, RangesAreValidatedBeforeBuilding) {
  // Unordered input with touching and empty ranges; once sorted it yields "a12YdXf!".
  auto ok = rewrite_ranges("abcdef", {{{4, 5}, "X"}, {{1, 1}, "1"}, {{1, 1}, "2"}, {{1, 3}, "Y"}, {{6, 6}, "!"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok,
            "a12Yd"
            "X"
            "f!");
  // Each list breaks one rule against the six-byte text: overlap, an empty range inside an earlier
  // one (stable order keeps {1,3} first), reversed, past the end, and an end on a continuation
  // byte.
  struct Bad {
    std::vector<Replacement> list;
  } bad[] = {
      {{{{1, 3}, "x"}, {{2, 4}, "y"}}},
      {{{{1, 3}, "x"}, {{1, 1}, "y"}}},
      {{{{3, 2}, "x"}}},
      {{{{5, 9}, "x"}}},
      {{{{1, 2}, "x"}}},  // inside the two-byte character
  };
  for (Bad& b : bad) {
    auto r = rewrite_ranges(
        "a\xC3\xA9"
        "def",
        std::move(b.list));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "kestrane.resource.rewrite");
    EXPECT_EQ(r.error().message, "resource rewrite ranges overlap or are outside their source text");
  }
}

TEST(Rewrite, StylesheetRewriteKeepsTheSource) {
  auto base = base::Url::parse("https://example.com/s.css");
  // url(#f) gets no id, so ids 0 and 1 are x.png and y.png and id 2 has no range.
  auto sheet = css::discover_css_resources_bounded("a{b:url(#f)} c{d:url(x.png)} e{f:url(y.png)}", *base, 10);
  ASSERT_TRUE(sheet);
  auto empty = sheet->rewrite({});
  ASSERT_TRUE(empty);
  // No replacements returns the source byte for byte.
  EXPECT_EQ(*empty, sheet->source);
  auto one = sheet->rewrite({{1, "data:,y"}});
  ASSERT_TRUE(one);
  // Only the chosen reference changes; x.png keeps its original spelling.
  EXPECT_EQ(*one, "a{b:url(#f)} c{d:url(x.png)} e{f:url(\"data:,y\")}");
  auto missing = sheet->rewrite({{2, "data:,"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "CSS resource 2 has no rewrite range");
}

}  // namespace
}  // namespace kestrane::document
