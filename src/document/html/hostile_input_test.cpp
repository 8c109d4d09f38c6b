// Hostile documents and stylesheets through discovery, rewriting, sanitising and the transform: deep
// nesting is walked without recursion, oversized inputs stop at their limit.
#include <gtest/gtest.h>

#include "document/css/references.hpp"
#include "document/transform/discover.hpp"
#include "document/transform/sanitize.hpp"
#include "document/transform/transform.hpp"

namespace kestrane::document {
namespace {

const base::Url& page() {
  static const base::Url url = *base::Url::parse("https://example.com/");
  return url;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(HostileInput, MillionNestedElements) {
  std::string html = repeat("<div style='background:url(x.png)'>", 1'000'000) + "<img src=deep.png onload=x()>";
  Document doc = Document::parse(html);
  auto found = discover_document_resources_bounded(doc, page(), 2'000'000);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->resources.size(), 1'000'001u);
  auto limited = discover_document_resources_bounded(doc, page(), 1000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "kestrane.resource.limit");

  ASSERT_TRUE(found->rewrite(doc, {{1'000'000, "data:,img"}}));
  auto result = transform_parsed_document(std::move(doc));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->structural_repair_applied);
}

TEST(HostileInput, HugeAttributesStopAtTheirLimit) {
  // Ten million srcset candidates are refused before any of them is stored.
  Document doc = Document::parse("<img srcset='" + repeat("a 1x,", 10'000'000) + "'>");
  auto r = discover_document_resources_bounded(doc, page(), 100'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.resource.limit");
  EXPECT_EQ(r.error().message, "document resource count exceeds the configured limit");

  Document style = Document::parse("<p style='" + repeat("b:url(u);", 1'000'000) + "'>");
  auto css = discover_document_resources_bounded(style, page(), 100'000);
  ASSERT_FALSE(css);
  EXPECT_EQ(css.error().message, "CSS resource count exceeds the configured limit");
}

TEST(HostileInput, MalformedStylesheets) {
  const std::string cases[] = {
      "a{b:url(" + repeat("x", 8'000'000),   // unclosed url
      "/*" + repeat("*", 8'000'000),         // unclosed comment
      "a{b:'" + repeat("\\", 8'000'001),     // escapes up to the end
      repeat("{[(", 2'000'000) + "url(x)",   // unclosed blocks, deeper than the strict parser takes
      repeat("url(a b) url('c\n", 200'000),  // bad urls and strings
  };
  for (const std::string& css : cases) {
    auto sheet = css::discover_css_resources_bounded(css, page(), 1'000'000);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->typed_dependencies_differ);
  }
}

}  // namespace
}  // namespace kestrane::document
