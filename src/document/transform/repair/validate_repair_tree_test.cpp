/*
 * Table-driven checks that each rule in validate_repair_tree produces its own message, plus the
 * exact node-limit boundary.
 */
#include "document/transform/repair/validate_repair_tree.hpp"

#include <gtest/gtest.h>

namespace kestrane::document {
namespace {

using model::repair::RepairElement;
using model::repair::RepairNode;
using model::repair::RepairText;

const std::string kHtml = "http://www.w3.org/1999/xhtml";

// Builds an HTML-namespace element with the given marker; the name defaults to div.
RepairNode element(std::string marker, std::string name = "div", std::vector<RepairNode> children = {}) {
  RepairElement e;
  e.marker = std::move(marker);
  e.namespace_uri = kHtml;
  e.name = std::move(name);
  e.children = std::move(children);
  return RepairNode{std::move(e)};
}

TEST(ValidateRepairTree, RootMarkersIdentityAndShadowMode) {
  // Wraps children under a valid root (html, marker "0") so each case breaks exactly one rule.
  auto tree = [](std::vector<RepairNode> children) {
    return model::repair::StructuralRepairTree{element("0", "html", std::move(children))};
  };
  RepairNode open_template = element("3", "template");
  std::get<RepairElement>(open_template.value).shadow_mode = "open";
  RepairNode capital = element("4", "template");
  std::get<RepairElement>(capital.value).shadow_mode = "Open";
  struct Case {
    const char* name;
    model::repair::StructuralRepairTree tree;
    const char* message;
  };
  // The valid case shows "7" and "007" as distinct markers, an open shadow mode accepted and a
  // text child needing no marker; "zero again" fails because the root already holds "0", and the
  // "HTML" root fails because the name is compared case-sensitively.
  const Case cases[] = {
      {"valid", tree({element("7"), element("007"), open_template, RepairNode{RepairText{"t"}}}), nullptr},
      {"text root", {RepairNode{RepairText{"x"}}}, "structural repair root must be an HTML element"},
      {"HTML root", {element("0", "HTML")}, "structural repair root does not identify the captured HTML element"},
      {"root marker", {element("1", "html")}, "structural repair root does not identify the captured HTML element"},
      {"repeated", tree({element("7"), element("7")}), "structural repair markers must be unique decimal identifiers"},
      {"zero again", tree({element("0")}), "structural repair markers must be unique decimal identifiers"},
      {"letters", tree({element("12a")}), "structural repair markers must be unique decimal identifiers"},
      {"empty", tree({element("")}), "structural repair markers must be unique decimal identifiers"},
      {"21 digits", tree({element(std::string(21, '1'))}),
       "structural repair markers must be unique decimal identifiers"},
      {"long name", tree({element("5", std::string(257, 'a'))}), "structural repair element identity is invalid"},
      {"shadow mode", tree({capital}), "structural repair shadow mode is invalid"},
  };
  for (const Case& c : cases) {
    auto r = validate_repair_tree(c.tree);
    // A null message marks the one case that must pass.
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    // Every failure shares one error code; only the message tells the rules apart.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "kestrane.transform.structural_repair");
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(ValidateRepairTree, NodeLimit) {
  // 999,999 text children plus the root make exactly 1,000,000 nodes, the largest count accepted.
  std::vector<RepairNode> children(999'999, RepairNode{RepairText{""}});
  model::repair::StructuralRepairTree tree{element("0", "html", children)};
  EXPECT_TRUE(validate_repair_tree(tree));
  // One more child brings the total to 1,000,001, which fails with both counts as details.
  std::get<RepairElement>(tree.document_element.value).children.push_back(RepairNode{RepairText{""}});
  auto r = validate_repair_tree(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "structural repair data exceeds the node limit");
  EXPECT_EQ(*r.error().detail("attempted"), base::json::Value(1000001));
  EXPECT_EQ(*r.error().detail("limit"), base::json::Value(1000000));
}

}  // namespace
}  // namespace kestrane::document
