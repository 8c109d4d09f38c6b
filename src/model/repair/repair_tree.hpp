// The structural repair tree: a document's true element, text and comment structure, written by the
// in-page collector into the "kestrane-repair-data" script element and read back here.
//
//   auto tree = repair::read_structural_repair_tree(script_text);   // json::Read<StructuralRepairTree>
//   if (!tree) fail("structural repair data is malformed: " + tree.error().text());
//
// The reader walks the text with an explicit stack; the JSON reader's limit of 127 nested arrays and
// objects bounds the tree (the root element sits at depth 0, the deepest readable node at depth 62).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"

namespace kestrane::model::repair {

struct RepairNode;

struct RepairElement {
  std::string marker;
  std::string namespace_uri;
  std::string name;
  std::vector<RepairNode> children;
  std::vector<RepairNode> template_content;
  std::optional<std::string> shadow_mode;
};

struct RepairText {
  std::string value;
};

struct RepairComment {
  std::string value;
};

struct RepairNode {
  std::variant<RepairElement, RepairText, RepairComment> value;
};

bool operator==(const RepairElement& a, const RepairElement& b);
bool operator==(const RepairText& a, const RepairText& b);
bool operator==(const RepairComment& a, const RepairComment& b);
bool operator==(const RepairNode& a, const RepairNode& b);

struct StructuralRepairTree {
  RepairNode document_element;
  friend bool operator==(const StructuralRepairTree&, const StructuralRepairTree&) = default;
};

// The whole text must be the record, optionally surrounded by whitespace. Nodes are objects whose "kind"
// ("element", "text", "comment") may stand anywhere among their keys; keys a node does not know are ignored.
base::json::Read<StructuralRepairTree> read_structural_repair_tree(std::string_view text);

}  // namespace kestrane::model::repair
