// The installed repair program rebuilds, in a real browser, structure that the HTML parser cannot produce
// from markup, and removes its marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document/serialize.hpp"
#include "document/transform/transform.hpp"
#include "testing/dump_dom.hpp"

namespace kestrane::document {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StructuralRepairBrowser, RebuildsWhatTheParserMoved) {
  // Captured from a live DOM: a div inside a table (markup would foster-parent it before the table) and a
  // paragraph inside another paragraph (markup would close the first).
  constexpr std::string_view kHtmlNs = "http://www.w3.org/1999/xhtml";
  auto element = [&](std::string_view name, std::string_view marker, std::string children) {
    return R"({"kind":"element","name":")" + std::string(name) + R"(","namespace":")" + std::string(kHtmlNs) +
           R"(","marker":")" + std::string(marker) + R"(","children":[)" + children + R"(],"templateContent":[]})";
  };
  auto text = [](std::string_view value) { return R"({"kind":"text","value":")" + std::string(value) + "\"}"; };
  std::string record =
      R"({"documentElement":)" +
      element("html", "0",
              element("head", "1", "") + "," +
                  element("body", "2",
                          element("table", "3", element("div", "4", text("in table"))) + "," +
                              element("p", "5", text("outer") + "," + element("p", "6", text("inner"))))) +
      "}";
  std::string captured =
      "<html data-kestrane-node=0><head data-kestrane-node=1><script id=kestrane-repair-data "
      "type=application/vnd.kestrane.repair+json>" +
      record +
      "</script></head><body data-kestrane-node=2>"
      "<table data-kestrane-node=3><div data-kestrane-node=4>in table</div></table>"
      "<p data-kestrane-node=5>outer<p data-kestrane-node=6>inner</p></p></body></html>";

  auto safe = transform_document(captured);
  ASSERT_TRUE(safe) << safe.error().to_string();
  ASSERT_TRUE(safe->structural_repair_applied);
  auto dom = testing::dump_dom(serialize_document(safe->document));
  ASSERT_TRUE(dom) << dom.error();
  // The program's own text names the mark; the page after it must not carry it.
  std::string body = dom->substr(dom->find("</head>"));
  EXPECT_EQ(body, "</head><body><table><div>in table</div></table><p>outer<p>inner</p></p></body></html>\n");
  EXPECT_THAT(dom->substr(0, dom->find("<script id=\"kestrane-repair-script\">")),
              Not(HasSubstr("data-kestrane-node=")));
}

}  // namespace
}  // namespace kestrane::document
