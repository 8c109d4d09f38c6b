/*
 * Tests discover_document_resources_bounded. It walks a parsed Document, resolves each reference
 * against a page URL under a count limit, and returns resource records alongside a parallel list
 * of edit targets. The found() helper turns each record into "kind reference -> url" and checks
 * that ids are dense and that targets line up with records. The table test then pins which
 * elements and attributes contribute, and in what order. Other tests pin the exact byte ranges
 * that targets point at, how is_external_svg_use classifies each record, and that a limit overrun
 * or an unresolvable URL makes the whole call fail.
 */
#include "document/transform/discover.hpp"

#include <gtest/gtest.h>

namespace kestrane::document {
namespace {

const base::Url& page() {
  static const base::Url url = *base::Url::parse("https://example.com/dir/page.html");
  return url;
}

// "kind reference -> url" per record.
std::vector<std::string> found(std::string_view html, std::uint64_t limit = 1000) {
  // The limit defaults high enough that no table case hits it; limit failures are tested
  // separately.
  Document doc = Document::parse(html);
  auto r = discover_document_resources_bounded(doc, page(), limit);
  EXPECT_TRUE(r) << html << (r ? "" : r.error().to_string());
  std::vector<std::string> out;
  // On failure the helper returns an empty list, so the caller's comparison also fails and prints
  // the expected records.
  if (!r) return out;
  // Targets and resources are parallel arrays: target i edits the reference of record i.
  EXPECT_EQ(r->targets.size(), r->resources.size());
  for (const auto& d : r->resources) {
    // Ids must equal their position, so the records are numbered 0, 1, 2, … in discovery order.
    EXPECT_EQ(d.id, out.size());
    out.push_back(std::string(resource_kind_name(d.kind)) + " " + d.reference + " -> " + d.url);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Discovery, ElementAndAttributeTable) {
  struct Case {
    std::string_view html;
    V want;
  } cases[] = {
      {"<p>no references</p>", {}},
      {"<img src=' a.png '>", {"image  a.png  -> https://example.com/dir/a.png"}},
      {"<img src='   '><img src='#x'>", {"image #x -> https://example.com/dir/page.html#x"}},
      {"<input src=i><video src=v poster=p></video><audio src=a></audio><track src=t><source src=s>",
       {"image i -> https://example.com/dir/i", "media v -> https://example.com/dir/v",
        "image p -> https://example.com/dir/p", "media a -> https://example.com/dir/a",
        "media t -> https://example.com/dir/t", "media s -> https://example.com/dir/s"}},
      {"<iframe src=f></iframe><embed src=e><object data=o></object><script src=x></script>",
       {"html-document f -> https://example.com/dir/f", "other e -> https://example.com/dir/e",
        "other o -> https://example.com/dir/o"}},
      {"<link rel=stylesheet href=s.css><link rel='shortcut icon' href=i.ico><link rel=next href=n><link href=x>",
       {"stylesheet s.css -> https://example.com/dir/s.css", "image i.ico -> https://example.com/dir/i.ico"}},
      {"<table background=bg.png><td style='background:url(c.png);mask:url(#m)'>",
       {"image bg.png -> https://example.com/dir/bg.png", "other c.png -> https://example.com/dir/c.png"}},
      {"<svg><use href='#a'/><use xlink:href='s.svg#a'/><image href=i.png /><feImage href=f.png />"
       "<linearGradient href=g.svg /><cursor href=c.cur /><a href=link.html>x</a></svg>",
       {"svg-document s.svg#a -> https://example.com/dir/s.svg#a", "image i.png -> https://example.com/dir/i.png",
        "image f.png -> https://example.com/dir/f.png", "svg-document g.svg -> https://example.com/dir/g.svg",
        "cursor c.cur -> https://example.com/dir/c.cur"}},
      {"<svg><rect fill='url(#g)' stroke='url(p.svg#q)' cursor='url(c.cur), auto'/></svg>",
       {"svg-document p.svg#q -> https://example.com/dir/p.svg#q", "cursor c.cur -> https://example.com/dir/c.cur"}},
      {"<img srcset='a.png 1x, b.png 2x'>",
       {"image a.png -> https://example.com/dir/a.png", "image b.png -> https://example.com/dir/b.png"}},
      {"<img srcset='a.png, b.png 2x'><img srcset='a.png,b.png'>",
       {"image a.png -> https://example.com/dir/a.png", "image b.png -> https://example.com/dir/b.png",
        "image a.png,b.png -> https://example.com/dir/a.png,b.png"}},
      {"<img srcset='a.png (x, y) 1x, b.png'>",
       {"image a.png -> https://example.com/dir/a.png", "image b.png -> https://example.com/dir/b.png"}},
      {"<img src=s srcset=t><style>a{b:url(u)}</style>",
       {"image s -> https://example.com/dir/s", "image t -> https://example.com/dir/t",
        "other u -> https://example.com/dir/u"}},
      {"<style data-kestrane-css-base='https://cdn.test/css/x.css' style='a:url(q)'>a{b:url(r)}</style>",
       {"other q -> https://example.com/dir/q", "other r -> https://cdn.test/css/r"}},
      {"<img src=a.png><img src=a.png>",
       {"image a.png -> https://example.com/dir/a.png", "image a.png -> https://example.com/dir/a.png"}},
      {"<img src='data:image/gif;base64,R0lG'>", {"image data:image/gif;base64,R0lG -> data:image/gif;base64,R0lG"}},
  };
  // Each case compares the whole ordered list, so order and duplicates matter. Two identical img
  // src values give two records, and a blank src gives none. The reference keeps its surrounding
  // spaces while the URL does not. No record comes from script src, link rel=next, an href-less
  // link, CSS mask:url(#m) or an SVG a href. An unspaced "a.png,b.png" srcset is one candidate. A
  // data-kestrane-css-base on a style element affects only its text, not its style attribute.
  for (const Case& c : cases) EXPECT_EQ(found(c.html), c.want) << c.html;
}

TEST(Discovery, TargetsLocateEveryReference) {
  Document doc = Document::parse("<img srcset='a.png 1x, b.png 2x' src=c><style>x{y:url(d)}</style>");
  auto r = discover_document_resources_bounded(doc, page(), 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->resources.size(), 4u);
  NodeId img = r->resources[0].node;
  // Srcset candidate "a.png" sits at bytes [0, 5) of the img's attribute 0 (srcset), marked so the
  // editor knows to rewrite it with srcset syntax.
  EXPECT_EQ(std::get<RangeTarget>(r->targets.at(0)),
            (RangeTarget{TextContainer::attribute_value(img, 0), {0, 5}, RangeSyntax::Srcset}));
  // "a.png 1x, " is 10 bytes long, so "b.png" starts at byte 10 and ends at 15.
  EXPECT_EQ(std::get<RangeTarget>(r->targets.at(1)).range, (ByteRange{10, 15}));
  // The src value is a single URL, so its target is the whole attribute (index 1) rather than a
  // range within it.
  EXPECT_EQ(std::get<WholeAttributeTarget>(r->targets.at(2)), (WholeAttributeTarget{img, 1}));
  const RangeTarget& css = std::get<RangeTarget>(r->targets.at(3));
  EXPECT_EQ(css.container.kind, TextContainer::Kind::TextNode);
  // The CSS record belongs to the style element, while its target is that element's text child.
  EXPECT_EQ(doc.nodes[css.container.node].parent, r->resources[3].node);
  // In "x{y:url(d)}" the range [4, 10) covers the whole "url(d)" token, not just "d".
  EXPECT_EQ(css.range, (ByteRange{4, 10}));
  EXPECT_EQ(css.syntax, RangeSyntax::Css);

  // Each text child of a style element is its own container; comments contribute nothing.
  Document split;
  // Created first so it gets id 0, which the append_child(0, style) below relies on.
  ASSERT_TRUE(split.create_node(DocumentData{}));
  NodeId style = *split.create_node(ElementData{QualifiedName::html("style"), {}, {}, false});
  NodeId t1 = *split.create_node(TextData{"a{b:url(x)}"});
  // Comment placed between two text children; its url(y) must yield no record.
  NodeId c = *split.create_node(CommentData{"url(y)"});
  NodeId t2 = *split.create_node(TextData{"c{d:url(z)}"});
  ASSERT_TRUE(split.append_child(0, style));
  for (NodeId n : {t1, c, t2}) ASSERT_TRUE(split.append_child(style, n));
  // Each of t1 and t2 yields one record, and each target points at its own text node.
  auto s = discover_document_resources_bounded(split, page(), 10);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->resources.size(), 2u);
  EXPECT_EQ(std::get<RangeTarget>(s->targets.at(0)).container, TextContainer::text_node(t1));
  EXPECT_EQ(std::get<RangeTarget>(s->targets.at(1)).container, TextContainer::text_node(t2));
}

TEST(Discovery, ExternalSvgUseIsToldApart) {
  // One reference per document; whether it names a file an SVG use would have to draw from.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"<svg><use href='sprite.svg#star'/></svg>", true},
      {"<svg><use xlink:href='sprite.svg#star'/></svg>", true},
      {"<svg><use href='https://cdn.example/s.svg'/></svg>", true},
      {"<svg><use href='data:image/svg+xml,%3Csvg/%3E#a'/></svg>", false},
      {"<svg><use fill='url(p.svg#g)'/></svg>", false},
      {"<svg><use style='fill:url(p.svg#g)'/></svg>", false},
      {"<svg><pattern href='p.svg#p'/></svg>", false},
      {"<svg><image href='i.svg'/></svg>", false},
      {"<use href='sprite.svg#star'></use><img src=sprite.svg>", false},
  };
  // Each case must yield at least one record; a case counts as external if any of its records is
  // classified that way.
  for (const auto& [html, external] : cases) {
    Document doc = Document::parse(html);
    auto r = discover_document_resources_bounded(doc, page(), 10);
    ASSERT_TRUE(r) << html;
    ASSERT_FALSE(r->resources.empty()) << html;
    bool any = false;
    // Only href or xlink:href on an SVG use naming a non-data URL counts. CSS url() on a use,
    // other SVG elements, and an HTML-namespace use all do not.
    for (const auto& d : r->resources) any = any || is_external_svg_use(doc, *r, d.id);
    EXPECT_EQ(any, external) << html;
  }
  Document doc = Document::parse("<svg><use href='s.svg#a'/></svg>");
  auto r = discover_document_resources_bounded(doc, page(), 10);
  ASSERT_TRUE(r);
  // The document has one record, with id 0; asking about id 1 returns false rather than failing.
  EXPECT_FALSE(is_external_svg_use(doc, *r, 1));
}

TEST(Discovery, FailuresEndTheRun) {
  struct Case {
    std::string_view html;
    std::uint64_t limit;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"<img src=a>", 0, "kestrane.resource.limit", "document resource count exceeds the configured limit"},
      {"<img src=a><img src=b>", 1, "kestrane.resource.limit", "document resource count exceeds the configured limit"},
      {"<img srcset='a 1x, b 2x, c 3x'>", 2, "kestrane.resource.limit",
       "document resource count exceeds the configured limit"},
      {"<p style='a:url(x);b:url(y)'>", 1, "kestrane.resource.limit",
       "CSS resource count exceeds the configured limit"},
      {"<img src='http://[::1'>", 5, "kestrane.resource.url", "resource URL `http://[::1` cannot be resolved: "},
      {"<style data-kestrane-css-base=''>a{}</style>", 5, "kestrane.resource.url",
       "stylesheet base URL `` is invalid: "},
      {"<style data-kestrane-css-base='rel/x.css'></style>", 5, "kestrane.resource.url",
       "stylesheet base URL `rel/x.css` is invalid: "},
  };
  // A limit of n allows n records, so one more fails. CSS url() values overrunning the limit
  // produce their own message.
  for (const Case& c : cases) {
    Document doc = Document::parse(c.html);
    auto r = discover_document_resources_bounded(doc, page(), c.limit);
    ASSERT_FALSE(r) << c.html;
    EXPECT_EQ(r.error().code, c.code) << c.html;
    // Only the prefix is compared, because URL errors append the parser's own explanation after
    // the colon.
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << c.html;
  }
  // Nothing to record costs nothing, even with limit 0.
  Document empty = Document::parse("<img src=' '><svg><use href='#a'/></svg><p style='a:url(#b)'>");
  EXPECT_TRUE(discover_document_resources_bounded(empty, page(), 0));
}

}  // namespace
}  // namespace kestrane::document
