/*
 * Implements tree edits and lookups on the node arena. Nodes are appended to Document::nodes and
 * addressed by index, and links are kept on both sides: the parent on the child and the child in
 * the parent's list. append_child and prepend_child first unlink the child from its old parent.
 * Lookups use DocumentWalk, a pre-order traversal with an explicit stack that also descends into
 * template contents.
 */
#include "document/document.hpp"

#include <algorithm>

namespace kestrane::document {

std::string_view namespace_uri(Namespace ns) {
  switch (ns) {
    case Namespace::None: return "";
    case Namespace::Html: return "http://www.w3.org/1999/xhtml";
    case Namespace::Svg: return "http://www.w3.org/2000/svg";
    case Namespace::MathMl: return "http://www.w3.org/1998/Math/MathML";
    case Namespace::XLink: return "http://www.w3.org/1999/xlink";
    case Namespace::Xml: return "http://www.w3.org/XML/1998/namespace";
    case Namespace::Xmlns: return "http://www.w3.org/2000/xmlns/";
  }
  return "";
}

// Only attributes without a namespace are matched, and the first match wins.
std::optional<std::string_view> attribute_value(const std::vector<Attribute>& attrs, std::string_view local_name) {
  for (const Attribute& a : attrs) {
    if (a.name.ns == Namespace::None && a.name.local_name == local_name) return a.value.view();
  }
  return std::nullopt;
}

DocumentWalk::DocumentWalk(const Document& doc, NodeId start) : doc_(&doc) { stack_.push_back(start); }

// Children are pushed in reverse so the first child pops first, and the template contents are
// pushed last so they are visited before the children. An id outside the arena is still returned
// but not expanded, which is why the callers below check contains.
std::optional<NodeId> DocumentWalk::next() {
  if (stack_.empty()) return std::nullopt;
  NodeId id = stack_.back();
  stack_.pop_back();
  if (doc_->contains(id)) {
    const Node& n = doc_->nodes[id];
    stack_.insert(stack_.end(), n.children.rbegin(), n.children.rend());
    if (const ElementData* e = n.element(); e && e->template_contents) stack_.push_back(*e->template_contents);
  }
  return id;
}

model::Result<NodeId> Document::create_node(NodeData data) {
  // The limit is checked before the push, so on failure the arena is unchanged.
  if (nodes.size() >= node_limit_) {
    return base::err(
        model::KestraneError("kestrane.transform.node_limit", "document exceeds the supported node identifier range")
            .with_detail("reason", "out of range integral type conversion attempted"));
  }
  NodeId id = static_cast<NodeId>(nodes.size());
  nodes.push_back(Node{std::nullopt, {}, std::move(data)});
  return id;
}

// Expects an id inside the arena, since nodes[id] is not checked here. It erases every occurrence
// of id from the old parent's list, and a parent id outside the arena is simply dropped.
void Document::remove_from_parent(NodeId id) {
  Node& n = nodes[id];
  if (n.parent && contains(*n.parent)) {
    auto& siblings = nodes[*n.parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
  }
  n.parent.reset();
}

model::Result<void> Document::append_child(NodeId parent, NodeId child) {
  if (!contains(parent) || !contains(child)) {
    return base::err(model::KestraneError("kestrane.transform.node", "document append references an unknown node"));
  }
  // Unlinking first means appending a child to its current parent moves it to the end instead of
  // listing it twice.
  remove_from_parent(child);
  nodes[child].parent = parent;
  nodes[parent].children.push_back(child);
  return {};
}

model::Result<void> Document::prepend_child(NodeId parent, NodeId child) {
  if (!contains(parent) || !contains(child)) {
    return base::err(model::KestraneError("kestrane.transform.node", "document prepend references an unknown node"));
  }
  remove_from_parent(child);
  nodes[child].parent = parent;
  auto& c = nodes[parent].children;
  c.insert(c.begin(), child);
  return {};
}

void Document::detach(NodeId id) {
  // Ids outside the arena are ignored.
  if (contains(id)) remove_from_parent(id);
}

std::optional<NodeId> Document::find_html_element(std::string_view local_name) const {
  // Returns the first match in walk order, template contents included.
  for (NodeId id : walk()) {
    if (contains(id) && nodes[id].is_html_element(local_name)) return id;
  }
  return std::nullopt;
}

std::optional<NodeId> Document::find_svg_root() const {
  for (NodeId id : walk()) {
    if (!contains(id)) continue;
    const ElementData* e = nodes[id].element();
    if (e && e->name.ns == Namespace::Svg && e->name.local_name == "svg") return id;
  }
  return std::nullopt;
}

}  // namespace kestrane::document
