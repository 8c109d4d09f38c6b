/*
 * Checks every element of one document in walk order and returns the first active-content error it
 * finds. It flags executable scripts, owned ids on the wrong element shape, event handlers,
 * JavaScript URLs, base elements, meta refresh and prohibited link relations.
 * validate_unowned_content runs the same checks first and then rejects any owned id at all.
 */
#include "document/artifact/verify_active_content.hpp"

#include "document/artifact/layout.hpp"
#include "document/transform/safe_static_policy.hpp"

namespace kestrane::document {

namespace {

model::Result<void> active(std::string message) {
  return base::err(model::KestraneError("kestrane.verification.active_content", std::move(message)));
}

// The CSP id belongs on a policy meta, the manifest and repair-data ids on HTML scripts with
// exactly their type, and the two program ids on any HTML script. Any other element carrying an
// owned id fails.
bool has_owned_shape(const ElementData& e, std::string_view id) {
  if (id == kCspId) return SafeStaticPolicy::is_meta_content_security_policy(e.name, e.attrs);
  if (!e.name.is_html("script")) return false;
  if (id == kManifestId) return attribute_value(e.attrs, "type") == kManifestType;
  if (id == kRepairDataId) return attribute_value(e.attrs, "type") == kRepairDataType;
  return true;  // the state and repair scripts: any HTML script
}

}  // namespace

model::Result<void> validate_active_content(const Document& doc) {
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id)) continue;
    const ElementData* e = doc.nodes[id].element();
    if (e == nullptr) continue;
    const auto element_id = attribute_value(e->attrs, "id");
    // Matching on the local name alone also catches SVG scripts. An HTML script passes only as one
    // of the two owned programs or as structured metadata.
    if (e->name.local_name == "script") {
      const bool owned_program = e->name.ns == Namespace::Html && element_id &&
                                 (*element_id == kStateScriptId || *element_id == kRepairScriptId);
      if (e->name.ns == Namespace::Svg || (e->name.ns == Namespace::Html && !owned_program &&
                                           !SafeStaticPolicy::is_structured_metadata_script(e->attrs))) {
        return active("artifact contains an executable script element");
      }
    }
    if (element_id && is_owned_id(*element_id) && !has_owned_shape(*e, *element_id)) {
      return active("artifact reserves its owned element identifiers");
    }
    // Every attribute is tested for an event handler before any is tested for a JavaScript URL, so
    // an element with both reports the event handler.
    for (const Attribute& a : e->attrs) {
      if (SafeStaticPolicy::is_event_attribute(a)) return active("artifact contains an event handler attribute");
    }
    for (const Attribute& a : e->attrs) {
      if (SafeStaticPolicy::is_javascript_url_attribute(a)) return active("artifact contains a JavaScript URL");
    }
    if (e->name.is_html("base")) return active("artifact contains a base URL element");
    if (SafeStaticPolicy::is_meta_refresh(e->name, e->attrs)) return active("artifact contains a meta refresh");
    if (e->name.is_html("link")) {
      auto rel = attribute_value(e->attrs, "rel");
      // A link without rel is not rejected here.
      if (rel && SafeStaticPolicy::classify_link_rel(*rel) == LinkRelClass::Prohibited) {
        return active("artifact contains a request-triggering link element");
      }
    }
  }
  return {};
}

model::Result<void> validate_unowned_content(const Document& doc) {
  KESTRANE_TRY(validate_active_content(doc));
  // This second walk runs only after the shared checks pass. Here an owned id fails even on its
  // correct shape.
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id)) continue;
    const ElementData* e = doc.nodes[id].element();
    if (e == nullptr) continue;
    if (auto element_id = attribute_value(e->attrs, "id"); element_id && is_owned_id(*element_id)) {
      return active("embedded content cannot define artifact-owned elements");
    }
  }
  return {};
}

}  // namespace kestrane::document
