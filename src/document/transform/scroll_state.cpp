/*
 * Records scroll coordinates as plain attributes on the root html element, replacing any earlier
 * values.
 */
#include "document/transform/scroll_state.hpp"

namespace kestrane::document {

void set_attribute(std::vector<Attribute>& attrs, std::string_view local_name, std::string_view value) {
  std::erase_if(attrs,
                [&](const Attribute& a) { return a.name.ns == Namespace::None && a.name.local_name == local_name; });
  // The new attribute always goes last, so rewriting an existing one moves it to the end of the
  // list.
  attrs.push_back(Attribute{QualifiedName::plain(local_name), Text(value)});
}

model::Result<void> set_document_scroll_state(Document& doc, std::string_view x, std::string_view y) {
  auto html = doc.find_html_element("html");
  if (!html) {
    return base::err(
        model::KestraneError("kestrane.transform.document", "captured document has no HTML root for scroll state"));
  }
  auto& attrs = doc.nodes[*html].element()->attrs;
  set_attribute(attrs, "data-kestrane-scroll-x", x);
  set_attribute(attrs, "data-kestrane-scroll-y", y);
  return {};
}

}  // namespace kestrane::document
