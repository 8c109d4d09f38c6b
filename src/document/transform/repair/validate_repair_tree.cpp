/*
 * Walks a parsed repair tree with an explicit stack instead of recursion and rejects it on the
 * first broken rule.
 */
#include "document/transform/repair/validate_repair_tree.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "document/document.hpp"

namespace kestrane::document {

namespace {

constexpr std::uint64_t kNodeLimit = 1'000'000;

model::KestraneError repair_error(std::string message) {
  return model::KestraneError("kestrane.transform.structural_repair", model::ErrorStage::Transform,
                              std::move(message));
}

// Accepts 1 to 20 ASCII digits; leading zeros are allowed, so "007" and "7" are different markers.
bool valid_marker(const std::string& marker) {
  if (marker.empty() || marker.size() > 20) return false;
  for (char c : marker) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

model::Result<void> validate_repair_tree(const model::repair::StructuralRepairTree& tree) {
  using model::repair::RepairElement;
  using model::repair::RepairNode;
  const auto* root = std::get_if<RepairElement>(&tree.document_element.value);
  if (root == nullptr) return base::err(repair_error("structural repair root must be an HTML element"));
  if (root->marker != "0" || root->name != "html" || root->namespace_uri != namespace_uri(Namespace::Html)) {
    return base::err(repair_error("structural repair root does not identify the captured HTML element"));
  }
  // Markers are kept as views into the tree's own strings, which outlive this call; the root's "0"
  // enters the set too, so no other element may reuse it.
  std::vector<const RepairNode*> stack{&tree.document_element};
  std::unordered_set<std::string_view> markers;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    // The check runs before each pop, so exactly 1,000,000 nodes pass: with the root plus 999,999
    // children, count reaches the limit only once the stack is empty. One node more reports
    // attempted 1,000,001.
    if (count >= kNodeLimit) {
      return base::err(repair_error("structural repair data exceeds the node limit")
                           .with_detail("attempted", kNodeLimit + 1)
                           .with_detail("limit", kNodeLimit));
    }
    const RepairNode* node = stack.back();
    stack.pop_back();
    ++count;
    const auto* element = std::get_if<RepairElement>(&node->value);
    // Text nodes count toward the limit but have no marker, name or shadow mode to check.
    if (element == nullptr) continue;
    if (!valid_marker(element->marker) || !markers.insert(element->marker).second) {
      return base::err(repair_error("structural repair markers must be unique decimal identifiers"));
    }
    if (element->namespace_uri.empty() || element->namespace_uri.size() > 256 || element->name.empty() ||
        element->name.size() > 256) {
      return base::err(repair_error("structural repair element identity is invalid"));
    }
    // Compared case-sensitively, so "Open" fails.
    if (element->shadow_mode && *element->shadow_mode != "open" && *element->shadow_mode != "closed") {
      return base::err(repair_error("structural repair shadow mode is invalid"));
    }
    for (const RepairNode& child : element->children) stack.push_back(&child);
    for (const RepairNode& child : element->template_content) stack.push_back(&child);
  }
  return {};
}

}  // namespace kestrane::document
