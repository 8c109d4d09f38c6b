/*
 * Places a style element marked "data-kestrane-freeze" and holding kFreezeRules. It goes under the
 * document's head, or its html element when there is no head, and under each declarative shadow
 * root's contents. Presence is checked among direct children only, so a repeated call adds nothing
 * where one already is.
 */
#include "document/transform/freeze_styles.hpp"

#include <vector>

namespace kestrane::document {
namespace {

// Looks only at direct children, so a marked style nested deeper does not count.
bool has_freeze_style(const Document& doc, NodeId container) {
  for (NodeId child : doc.nodes[container].children) {
    if (!doc.contains(child)) continue;
    const ElementData* e = doc.nodes[child].element();
    if (e && e->name.is_html("style") && attribute_value(e->attrs, "data-kestrane-freeze")) return true;
  }
  return false;
}

}  // namespace

model::Result<void> append_freeze_style(Document& doc, NodeId container) {
  ElementData style{QualifiedName::html("style"),
                    {Attribute{QualifiedName::plain("data-kestrane-freeze"), Text()}},
                    std::nullopt,
                    false};
  KESTRANE_TRY_ASSIGN(NodeId element, doc.create_node(std::move(style)));
  // The text is attached before the style element joins the container.
  KESTRANE_TRY_ASSIGN(NodeId text, doc.create_node(TextData{Text(kFreezeRules)}));
  KESTRANE_TRY(doc.append_child(element, text));
  KESTRANE_TRY(doc.append_child(container, element));
  return {};
}

model::Result<void> ensure_render_freeze_styles(Document& doc) {
  auto container = doc.find_html_element("head");
  // Falls back to the html element when there is no head; with neither, nothing is added and an
  // error is returned.
  if (!container) container = doc.find_html_element("html");
  if (!container) {
    return base::err(model::KestraneError("kestrane.transform.document",
                                          "captured document has no HTML root for rendering freeze rules"));
  }
  if (!has_freeze_style(doc, *container)) KESTRANE_TRY(append_freeze_style(doc, *container));

  // Shadow roots are collected first and appended to afterwards, so nodes are never added during
  // the walk.
  std::vector<NodeId> shadow_roots;
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id)) continue;
    const ElementData* e = doc.nodes[id].element();
    if (e && e->name.is_html("template") && e->template_contents && attribute_value(e->attrs, "shadowrootmode") &&
        doc.contains(*e->template_contents)) {
      shadow_roots.push_back(*e->template_contents);
    }
  }
  for (NodeId contents : shadow_roots) {
    if (!has_freeze_style(doc, contents)) KESTRANE_TRY(append_freeze_style(doc, contents));
  }
  return {};
}

}  // namespace kestrane::document
