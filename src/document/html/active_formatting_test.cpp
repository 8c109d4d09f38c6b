// The list of active formatting elements: the three-equal-entries rule per marker level, markers, and the
// lookups the adoption agency relies on.
#include "document/html/active_formatting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrane::document::detail {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

NodeId element(Document& doc, std::string_view name, const Attrs& attrs) {
  ElementData e{QualifiedName::html(name), {}, std::nullopt, false};
  for (const auto& [n, v] : attrs) e.attrs.push_back(Attribute{QualifiedName::plain(n), Text(v)});
  return *doc.create_node(std::move(e));
}

std::vector<NodeId> entries(const ActiveFormatting& list) {
  std::vector<NodeId> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

constexpr NodeId M = ActiveFormatting::kMarker;

TEST(ActiveFormatting, AtMostThreeEqualEntriesAfterTheLastMarker) {
  Document doc;
  ActiveFormatting list(doc);
  // Equal: same name and the same attributes in any order. Not equal: another value or another name.
  const NodeId b1 = element(doc, "b", {{"a", "1"}, {"c", "2"}});
  const NodeId b2 = element(doc, "b", {{"c", "2"}, {"a", "1"}});
  const NodeId other_value = element(doc, "b", {{"a", "1"}, {"c", "3"}});
  const NodeId other_name = element(doc, "i", {{"a", "1"}, {"c", "2"}});
  const NodeId b3 = element(doc, "b", {{"a", "1"}, {"c", "2"}});
  const NodeId b4 = element(doc, "b", {{"c", "2"}, {"a", "1"}});
  for (NodeId id : {b1, b2, other_value, other_name, b3}) list.push(id);
  EXPECT_EQ(entries(list), (std::vector<NodeId>{b1, b2, other_value, other_name, b3}));
  list.push(b4);  // the earliest of the three equal ones goes
  EXPECT_EQ(entries(list), (std::vector<NodeId>{b2, other_value, other_name, b3, b4}));
  EXPECT_FALSE(list.contains(b1));

  // Entries before a marker are not counted after it, and clearing to the marker restores them.
  list.push_marker();
  const NodeId c1 = element(doc, "b", {{"a", "1"}, {"c", "2"}});
  const NodeId c2 = element(doc, "b", {{"a", "1"}, {"c", "2"}});
  const NodeId c3 = element(doc, "b", {{"a", "1"}, {"c", "2"}});
  for (NodeId id : {c1, c2, c3}) list.push(id);
  EXPECT_EQ(entries(list), (std::vector<NodeId>{b2, other_value, other_name, b3, b4, M, c1, c2, c3}));
  list.clear_to_marker();
  EXPECT_EQ(entries(list), (std::vector<NodeId>{b2, other_value, other_name, b3, b4}));
  EXPECT_FALSE(list.contains(c1));
  const NodeId b5 = element(doc, "b", {{"a", "1"}, {"c", "2"}});
  list.push(b5);
  EXPECT_EQ(entries(list), (std::vector<NodeId>{other_value, other_name, b3, b4, b5}));
  list.clear_to_marker();  // no marker: everything goes
  EXPECT_TRUE(list.empty());
}

TEST(ActiveFormatting, EditsKeepLookupsAndCountsRight) {
  Document doc;
  ActiveFormatting list(doc);
  const NodeId a = element(doc, "a", {{"href", "x"}});
  const NodeId b = element(doc, "b", {});
  const NodeId clone = element(doc, "b", {});
  list.push(a);
  list.push_marker();
  list.push(b);
  EXPECT_EQ(list.index_of(b), 2u);
  EXPECT_EQ(list.index_of(clone), ActiveFormatting::kNone);
  list.replace(2, clone);  // a clone takes the entry: the original is no longer listed
  EXPECT_FALSE(list.contains(b));
  EXPECT_EQ(list.index_of(clone), 2u);
  list.insert(1, b);  // the adoption agency's bookmark may put an element before a marker
  EXPECT_EQ(entries(list), (std::vector<NodeId>{a, b, M, clone}));
  list.erase(0);
  EXPECT_EQ(entries(list), (std::vector<NodeId>{b, M, clone}));
  EXPECT_EQ(list.index_of(a), ActiveFormatting::kNone);
  // Equal entries after the marker still count as three after these edits.
  const NodeId more[] = {element(doc, "b", {}), element(doc, "b", {}), element(doc, "b", {})};
  for (NodeId id : more) list.push(id);
  EXPECT_EQ(entries(list), (std::vector<NodeId>{b, M, more[0], more[1], more[2]}));
}

TEST(ActiveFormatting, ManyAttributesCompareInLinearWork) {
  // Equal elements with their attributes in reverse order: the comparison sorts instead of searching.
  auto comparisons = [](std::size_t attrs) {
    Document doc;
    ActiveFormatting list(doc);
    Attrs forward, backward;
    for (std::size_t i = 0; i < attrs; ++i) forward.emplace_back("a" + std::to_string(i), "v");
    backward.assign(forward.rbegin(), forward.rend());
    for (int k = 0; k < 6; ++k) list.push(element(doc, "b", k % 2 ? backward : forward));
    EXPECT_EQ(list.size(), 3u);
    return list.attribute_comparisons();
  };
  const std::uint64_t small = comparisons(2'000), big = comparisons(4'000);
  EXPECT_GT(small, 0u);
  EXPECT_LE(big, 3 * small) << small << " then " << big;
}

}  // namespace
}  // namespace kestrane::document::detail
