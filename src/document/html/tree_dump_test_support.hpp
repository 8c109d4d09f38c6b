// Test-only: the "| <html>" tree dump format of the html5lib tree-construction suite.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "document/document.hpp"

namespace kestrane::document::testing {

// Namespaced attributes show a prefix word, a space and the local name, so an XLink href shows as
// "xlink href". All others show only the local name.
inline std::string attribute_display_name(const QualifiedName& n) {
  switch (n.ns) {
    case Namespace::XLink: return "xlink " + n.local_name.str();
    case Namespace::Xml: return "xml " + n.local_name.str();
    case Namespace::Xmlns: return "xmlns " + n.local_name.str();
    default: return n.local_name.str();
  }
}

// An iterative preorder walk: children are pushed in reverse so they pop in document order. Each
// line is "| " plus two spaces per depth level.
inline std::string dump_tree(const Document& doc) {
  std::string out;
  // (node, depth); the content holder of a template is written as "content" one level down.
  std::vector<std::pair<NodeId, int>> stack;
  const auto& root_kids = doc.nodes[doc.root].children;
  for (auto it = root_kids.rbegin(); it != root_kids.rend(); ++it) stack.emplace_back(*it, 0);
  auto line = [&](int depth) -> std::string& {
    out += "| ";
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    return out;
  };
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    const Node& n = doc.nodes[id];
    if (const auto* e = n.element()) {
      std::string prefix = e->name.ns == Namespace::Svg ? "svg " : e->name.ns == Namespace::MathMl ? "math " : "";
      line(depth) += "<" + prefix + e->name.local_name.str() + ">\n";
      std::vector<std::pair<std::string, std::string>> attrs;
      for (const auto& a : e->attrs) attrs.emplace_back(attribute_display_name(a.name), a.value.str());
      // Sorting the pairs orders attributes by display name, then by value.
      std::sort(attrs.begin(), attrs.end());
      for (const auto& [k, v] : attrs) line(depth + 1) += k + "=\"" + v + "\"\n";
      std::vector<std::pair<NodeId, int>> next;
      // Marker depth is -(depth + 1) - 1, so a template at depth 1 gets children at 2 and marker
      // -3, which decodes to 2. It is pushed ahead of the children, so "content" prints first.
      if (e->template_contents) {
        // Marker entry for "content": the holder id with negative depth encodes it.
        next.emplace_back(*e->template_contents, -(depth + 1) - 1);
      }
      for (NodeId c : n.children) next.emplace_back(c, depth + 1);
      for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
      continue;
    }
    // This runs only after the element branch, so the holder prints as "content" only when it is
    // not an element node.
    if (depth < 0) {  // template content holder
      const int d = -depth - 1;
      line(d) += "content\n";
      const auto& kids = n.children;
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, d + 1);
      continue;
    }
    if (const auto* t = std::get_if<TextData>(&n.data)) {
      line(depth) += "\"" + t->contents.str() + "\"\n";
    } else if (const auto* c = std::get_if<CommentData>(&n.data)) {
      line(depth) += "<!-- " + c->contents.str() + " -->\n";
    } else if (const auto* d = std::get_if<DoctypeData>(&n.data)) {
      std::string s = "<!DOCTYPE " + d->name.str();
      // Ids appear only if either is non-empty, and then both are quoted, even an empty one.
      if (!d->public_id.empty() || !d->system_id.empty()) {
        s += " \"" + d->public_id.str() + "\" \"" + d->system_id.str() + "\"";
      }
      line(depth) += s + ">\n";
    } else if (const auto* p = std::get_if<ProcessingInstructionData>(&n.data)) {
      line(depth) += "<?" + p->target.str() + " " + p->contents.str() + ">\n";
    }
  }
  return out;
}

}  // namespace kestrane::document::testing
