/*
 * Strips active and fetching content from one document in place, leaving every decision to
 * SafeStaticPolicy.
 */
#include "document/transform/sanitize.hpp"

#include <algorithm>

#include "document/transform/safe_static_policy.hpp"

namespace kestrane::document {
namespace {

// SVG scripts are removed whatever their type; only HTML scripts can survive as JSON data.
bool removes_element(const ElementData& e) {
  const QualifiedName& n = e.name;
  if (n.ns == Namespace::Svg && n.local_name == "script") return true;
  if (n.is_html("script")) return !SafeStaticPolicy::is_structured_metadata_script(e.attrs);
  if (n.is_html("base")) return true;
  if (SafeStaticPolicy::is_meta_refresh(n, e.attrs)) return true;
  if (SafeStaticPolicy::is_meta_content_security_policy(n, e.attrs)) return true;
  if (n.is_html("link")) {
    auto rel = attribute_value(e.attrs, "rel");
    return rel && SafeStaticPolicy::classify_link_rel(*rel) == LinkRelClass::Prohibited;
  }
  return false;
}

}  // namespace

void sanitize_safe_static(Document& doc) {
  // Ids are collected before any change, so detaching cannot disturb the walk. The contains check
  // then skips entries that an earlier detach left outside the document.
  std::vector<NodeId> snapshot;
  for (NodeId id : doc.walk()) snapshot.push_back(id);
  for (NodeId id : snapshot) {
    if (!doc.contains(id)) continue;
    ElementData* e = doc.nodes[id].element();
    if (e == nullptr) continue;
    if (removes_element(*e)) {
      doc.detach(id);
      continue;
    }
    std::erase_if(e->attrs, [](const Attribute& a) {
      return SafeStaticPolicy::is_event_attribute(a) || SafeStaticPolicy::is_javascript_url_attribute(a);
    });
  }
}

}  // namespace kestrane::document
