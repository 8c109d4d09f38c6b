/*
 * Tests the repair-tree reader on a well-formed record with keys in mixed order, on malformed
 * records with their exact error messages, and at the nesting limit. element and chain build
 * nested div elements as JSON text.
 */
#include "model/repair/repair_tree.hpp"

#include <gtest/gtest.h>

#include "base/json/error.hpp"

namespace kestrane::model::repair {
namespace {

constexpr std::string_view kHtml = "http://www.w3.org/1999/xhtml";

std::string element(int marker, const std::string& children) {
  return R"({"kind":"element","marker":")" + std::to_string(marker) +
         R"(","namespace":"http://www.w3.org/1999/xhtml",)"
         R"("name":"div","children":[)" +
         children + R"(],"templateContent":[]})";
}

// The root element with a chain of `depth` elements below it.
std::string chain(int depth) {
  // The innermost element is built first with marker `depth`, then wrapped by markers depth-1 down
  // to 0, so chain(2) gives markers 0, 1, 2 from root to leaf.
  std::string node = element(depth, "");
  for (int d = depth - 1; d >= 0; --d) node = element(d, node);
  return R"({"documentElement":)" + node + "}";
}

TEST(RepairTree, ReadsNodes) {
  // Covers leading and trailing whitespace and a skipped top-level key. It also covers children
  // given before "kind" (so read from held values), unknown keys in every variant, a null
  // shadowMode, and an escaped value that must read as </script>.
  auto tree = read_structural_repair_tree(
      R"( {"extra":[1,{"a":null}],"documentElement":{"children":[{"value":"\u003c/script\u003e","kind":"text"},)"
      R"({"kind":"comment","value":"c","other":true}],"name":"template","kind":"element","marker":"0",)"
      R"("namespace":"http://www.w3.org/1999/xhtml","shadowMode":"open","templateContent":[{"kind":"element",)"
      R"("marker":"1","namespace":"","name":"p","shadowMode":null,"extra":1}]}} )"
      "\r\n");
  ASSERT_TRUE(tree) << tree.error().text();
  RepairElement p{"1", "", "p", {}, {}, std::nullopt};
  RepairElement root{"0",
                     std::string(kHtml),
                     "template",
                     {RepairNode{RepairText{"</script>"}}, RepairNode{RepairComment{"c"}}},
                     {RepairNode{p}},
                     "open"};
  EXPECT_EQ(tree->document_element, RepairNode{root});

  // The root need not be an element.
  auto text_root = read_structural_repair_tree(R"({"documentElement":{"kind":"text","value":"x"}})");
  ASSERT_TRUE(text_root);
  EXPECT_EQ(text_root->document_element, RepairNode{RepairText{"x"}});
}

TEST(RepairTree, RefusesMalformedRecords) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Duplicate and null-children cases come in pairs, with keys before and after "kind", because
  // held and live keys take separate paths.
  const Case cases[] = {
      {"{}", "missing field `documentElement`"},
      {R"({"documentElement":{"kind":"doctype"}})",
       "unknown variant `doctype`, expected one of `element`, `text`, `comment`"},
      {R"({"documentElement":{"kind":"element","namespace":"n","name":"a"}})", "missing field `marker`"},
      {R"({"documentElement":{"name":"a","kind":"element","marker":"0","namespace":"n","name":"b"}})",
       "duplicate field `name`"},
      {R"({"documentElement":{"name":"a","name":"b","kind":"element","marker":"0","namespace":"n"}})",
       "duplicate field `name`"},
      {R"({"documentElement":{"kind":"element","marker":"0","namespace":"n","name":"a","children":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"documentElement":{"children":null,"kind":"element","marker":"0","namespace":"n","name":"a"}})",
       "invalid type: null, expected a sequence"},
      {R"({"documentElement":{"kind":"text","value":"x","kind":"text"}})", "duplicate field `kind`"},
      {R"({"documentElement":{"value":"x"}})", "missing field `kind`"},
      {R"({"documentElement":{"kind":"comment"}})", "missing field `value`"},
      {R"({"documentElement":{"kind":"text","value":"x"},"documentElement":1})", "duplicate field `documentElement`"},
      {R"({"documentElement":{"kind":"text","value":"x"}} x)", "trailing characters"},
      {R"({"documentElement":[]})", "invalid type: sequence, expected internally tagged enum RepairNode"},
      {chain(63), std::string(base::json::syntax::recursion_limit)},
  };
  for (const auto& c : cases) {
    auto r = read_structural_repair_tree(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // Every refusal must report a position, even one found only after the whole object was read,
    // such as a missing field.
    EXPECT_TRUE(r.error().position());
  }
}

TEST(RepairTree, NestingLimit) {
  // The wrapper object sits at JSON depth 1, and each tree level adds an object and an array. The
  // leaf of chain(62) is therefore an object at depth 126 with its empty arrays at 127, the limit.
  // chain(63) reaches 128 and is refused above.
  auto deepest = read_structural_repair_tree(chain(62));
  ASSERT_TRUE(deepest) << deepest.error().text();
  const RepairNode* node = &deepest->document_element;
  int depth = 0;
  while (!std::get<RepairElement>(node->value).children.empty()) {
    node = &std::get<RepairElement>(node->value).children.front();
    ++depth;
  }
  EXPECT_EQ(depth, 62);
  EXPECT_EQ(std::get<RepairElement>(node->value).marker, "62");
  // Far beyond the limit the reader still refuses cleanly (no recursion over the input).
  std::string deep(100000, '[');
  // "skip" follows "kind", so its value goes through skip_value on the live source; only failure
  // is checked, as the text is also never closed.
  EXPECT_FALSE(read_structural_repair_tree(R"({"documentElement":{"kind":"text","value":"x","skip":)" + deep));
}

}  // namespace
}  // namespace kestrane::model::repair
