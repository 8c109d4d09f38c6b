/*
 * Installs the structural repair program: finds the single repair record script, joins its text
 * children, parses and validates the record, and only then replaces any earlier repair-script
 * elements with one new script at the end of head. matching_scripts serves both the record lookup
 * and the removal of old copies.
 */
#include "document/transform/repair/apply_structural_repair.hpp"

#include "document/transform/repair/repair_script.hpp"
#include "document/transform/repair/validate_repair_tree.hpp"
#include "model/repair/repair_tree.hpp"

namespace kestrane::document {
namespace {}  // namespace

std::vector<NodeId> matching_scripts(const Document& doc, std::string_view id, std::optional<std::string_view> type) {
  std::vector<NodeId> out;
  for (NodeId n : doc.walk()) {
    // Ids the document no longer contains, and non-element nodes, are skipped.
    const ElementData* e = doc.contains(n) ? doc.nodes[n].element() : nullptr;
    if (e == nullptr || !e->name.is_html("script")) continue;
    if (attribute_value(e->attrs, "id") != id) continue;
    if (type && attribute_value(e->attrs, "type") != *type) continue;
    out.push_back(n);
  }
  return out;
}

model::Result<bool> apply_structural_repair(Document& doc) {
  // A record must match both id and type exactly; a script with the right id but another type is
  // ignored.
  std::vector<NodeId> records = matching_scripts(doc, "kestrane-repair-data", "application/vnd.kestrane.repair+json");
  if (records.empty()) return false;
  if (records.size() > 1) {
    return base::err(model::KestraneError("kestrane.transform.structural_repair",
                                          "a captured document contains more than one structural repair record"));
  }
  std::string text;
  // Only direct text children are joined, in order; other child nodes add nothing to the parsed
  // text.
  for (NodeId child : doc.nodes[records.front()].children) {
    if (!doc.contains(child)) continue;
    if (const auto* t = std::get_if<TextData>(&doc.nodes[child].data)) text.append(t->contents.view());
  }
  auto tree = model::repair::read_structural_repair_tree(text);
  if (!tree)
    return base::err(model::KestraneError("kestrane.transform.structural_repair",
                                          "structural repair data is malformed: " + tree.error().text()));
  KESTRANE_TRY(validate_repair_tree(*tree));

  // Checked before the old program is taken out, so a failure changes nothing.
  auto head = doc.find_html_element("head");
  if (!head)
    return base::err(model::KestraneError("kestrane.transform.structural_repair",
                                          "structural repair requires an HTML head element"));
  // Every script with this id goes, whatever its type, so repeated runs leave a single copy.
  for (NodeId old : matching_scripts(doc, "kestrane-repair-script", std::nullopt)) doc.detach(old);

  ElementData script{QualifiedName::html("script"),
                     {Attribute{QualifiedName::plain("id"), Text("kestrane-repair-script")}},
                     std::nullopt,
                     false};
  KESTRANE_TRY_ASSIGN(NodeId element, doc.create_node(std::move(script)));
  KESTRANE_TRY_ASSIGN(NodeId body, doc.create_node(TextData{Text(structural_repair_script())}));
  // The text is attached to the new script before the script becomes the last child of head.
  KESTRANE_TRY(doc.append_child(element, body));
  KESTRANE_TRY(doc.append_child(*head, element));
  return true;
}

}  // namespace kestrane::document
