/*
 * Tests the token scan, resource discovery, the strict parser and string escaping through their
 * public functions. values() runs the bounded scan with a default limit of 1000, fails the test if
 * the scan errors and returns only the values.
 */
#include "document/css/references.hpp"

#include <gtest/gtest.h>

#include "document/css/escape.hpp"
#include "document/css/strict_parser.hpp"

namespace kestrane::document::css {
namespace {

std::vector<std::string> values(std::string_view css, std::uint64_t limit = 1000) {
  auto refs = css_references_bounded(css, limit);
  EXPECT_TRUE(refs) << css;
  std::vector<std::string> out;
  if (refs) {
    for (const Reference& r : *refs) out.push_back(r.value);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(CssReferences, WhatTheScanRecords) {
  // Each case lists the scan's values in document order; the unterminated string and bad url cases
  // check that the scan still records url(ok) in a later rule.
  struct Case {
    std::string_view css;
    V want;
  } cases[] = {
      {"@import 'a.css';", {"a.css"}},
      {"@import url(a.css);", {"a.css"}},
      {"@IMPORT \"x.css\";", {"x.css"}},
      {"@import /* c */ 'a.css';", {"a.css"}},
      {"@import screen 'a.css';", {}},
      {"a{background: url('b.png')}", {"b.png"}},
      {"a{background: URL( \"b.png\" )}", {"b.png"}},
      {"@font-face{src: url(f.woff2) format('woff2')}", {"f.woff2"}},
      {"a{b:image-set('c.png' 1x, url(d.png) 2x)}", {"c.png", "d.png"}},
      {"a{b:-webkit-image-set('c.png' 1x)}", {"c.png"}},
      {"a{b:image-set(('c.png') 1x)}", {"c.png"}},
      {"@charset 'utf-8'; a{content:'x'; font-family:'Serif Name'}", {}},
      {"a{b:url(var(--x))}", {}},
      {"a{b:url('a' 'b')} c{d:url(e)}", {"a", "e"}},
      {"@media screen{@supports (x:y){a{b:url(n.png)}}}", {"n.png"}},
      {"a{mask:url(#clip)}", {"#clip"}},
      {"a{b:url(bad url)} c{d:url(ok)}", {"ok"}},
      {"a{b:'unterminated\n} c{d:url(ok)}", {"ok"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(values(c.css), c.want) << c.css;
}

TEST(CssReferences, RangesAreBytesOverTheSourceText) {
  // The escape \20 with its terminating space becomes one space in the value, while the range [4,
  // 19) spans url( through the closing parenthesis in the raw bytes.
  auto refs = css_references_bounded("a{b:url(a\\20 b.png)}", 10);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].value, "a b.png");
  EXPECT_EQ((*refs)[0].range, (ByteRange{4, 19}));

  std::string css = "/* \xC3\xA9\xC3\xA9 */a{b:url(\"x\") }";
  refs = css_references_bounded(css, 10);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ(css.substr((*refs)[0].range.start, (*refs)[0].range.end - (*refs)[0].range.start), "url(\"x\")");
  EXPECT_EQ((*refs)[0].range.start, 14u);  // 12 characters, 14 bytes
}

TEST(CssReferences, LimitCountsOnlyRealReferences) {
  // '#f' and a blank value are not counted, so limit 1 leaves room for x; two real values exceed
  // it, and limit 0 refuses the first.
  EXPECT_TRUE(css_references_bounded("a{b:url(#f);c:url(x)}", 1));
  EXPECT_TRUE(css_references_bounded("a{b:url('  ');c:url(x)}", 1));
  auto two = css_references_bounded("a{b:url(y);c:url(x)}", 1);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, "kestrane.resource.limit");
  EXPECT_EQ(two.error().message, "CSS resource count exceeds the configured limit");
  EXPECT_FALSE(css_references_bounded("a{b:url(y)}", 0));
}

TEST(CssReferences, DeepNestingIsWalkedWithoutRecursion) {
  // A million unclosed parentheses leave a million levels open, and the url token inside is still
  // recorded.
  std::string css(1'000'000, '(');
  css += "url(deep)";
  EXPECT_EQ(values(css), V{"deep"});
  std::string funcs;
  for (int i = 0; i < 200'000; ++i) funcs += "f(";
  funcs += "url('x')";
  EXPECT_EQ(values(funcs), V{"x"});
}

TEST(CssDiscovery, ResolvesCountsAndCrossChecks) {
  auto base = base::Url::parse("https://example.com/css/site.css");
  ASSERT_TRUE(base);
  // #c is skipped, so a.css, " img/b.png " and img/b.png get ids 0, 1 and 2, the two b.png
  // references kept apart. Range [40, 60): 17 bytes of @import line and newline, 13 of
  // "a{background:", 7 of url(#c), 3 of " , ".
  auto sheet = discover_css_resources_bounded(
      "@import 'a.css';\na{background:url(#c) , url( ' img/b.png ' )}\nb{x:url(img/b.png)}", *base, 100);
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->resources.size(), 3u);
  EXPECT_EQ(sheet->resources[0].url, "https://example.com/css/a.css");
  EXPECT_EQ(sheet->resources[1].reference, " img/b.png ");
  EXPECT_EQ(sheet->resources[1].url, "https://example.com/css/img/b.png");
  EXPECT_EQ(sheet->resources[2].id, 2u);
  EXPECT_EQ(sheet->ranges.at(1), (ByteRange{40, 60}));
  EXPECT_FALSE(sheet->typed_dependencies_differ);

  // An empty sheet succeeds even with limit 0, since nothing is counted.
  auto empty = discover_css_resources_bounded("", *base, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->resources.empty());
  EXPECT_FALSE(empty->typed_dependencies_differ);

  // A sheet the strict parser refuses keeps the scan's resources and raises the flag.
  auto broken = discover_css_resources_bounded("a{b:url(x.png)} }", *base, 10);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->resources.size(), 1u);
  EXPECT_TRUE(broken->typed_dependencies_differ);

  // The unclosed IPv6 bracket makes resolution fail; rfind at 0 checks only the message prefix.
  auto bad = discover_css_resources_bounded("a{b:url(http://[::1)}", *base, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "kestrane.resource.url");
  EXPECT_EQ(bad.error().message.rfind("CSS resource URL `http://[::1` cannot be resolved: ", 0), 0u);
}

TEST(CssStrictParser, RefusesWhatARecoveringParserWouldRepair) {
  // "a{color:}" fails for an empty non-custom value, "@import foo;" for a target that is no string
  // or url, and "@import 'a' {}" for an @import with a block.
  struct Case {
    std::string_view css;
    bool parses;
  } cases[] = {
      {"a{color:red}", true},
      {"a{color:red;;}", true},
      {"@media print{a{b:c}}@font-face{src:url(x)}", true},
      {"@keyframes k{from{opacity:0}50%{opacity:1}}", true},
      {"a{&:hover{b:c} d:e}", true},
      {"a{--empty:;}", true},
      {"a{color:}", false},
      {"a{color:red", false},
      {"a{b:'x\n'}", false},
      {"a{b:url(x y)}", false},
      {"a{b:c}}", false},
      {"a", false},
      {"@import foo;", false},
      {"@import 'a' {}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_css_dependencies(c.css).has_value(), c.parses) << c.css;
  // The typed list keeps document order: the import target, then the url token, then the image-set
  // string.
  auto deps = typed_css_dependencies("@import url('i.css') screen; a{b:url(u.png) image-set('s.png' 1x)}");
  ASSERT_TRUE(deps);
  EXPECT_EQ(*deps, (V{"i.css", "u.png", "s.png"}));
}

TEST(CssEscape, EscapesForADoubleQuotedString) {
  EXPECT_EQ(escape_css_string("a\"b\\c\nd"), "a\\\"b\\\\c\\a d");
  EXPECT_EQ(escape_css_string(std::string("\t\f\r\x7f", 4)), "\\9 \\c \\d \\7f ");
  EXPECT_EQ(escape_css_string(std::string("x\0y", 3)), "x\xEF\xBF\xBDy");
  // U+0085 (C2 85) becomes "\85 ", whose space sits beside the original space; the apostrophe and
  // é are copied unchanged.
  EXPECT_EQ(escape_css_string("\xC2\x85 it's \xC3\xA9"), "\\85  it's \xC3\xA9");
}

}  // namespace
}  // namespace kestrane::document::css
