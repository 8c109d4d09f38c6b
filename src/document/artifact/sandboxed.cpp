/*
 * Turns a normal artifact into its sandboxed form. The input is verified with state restoration,
 * and a manifest with structural repair is refused. Every state-restoration script is then
 * detached, and the content of the first policy meta is replaced with the policy built without
 * state restoration. The edited tree is serialized and must pass the sandboxed verifier before it
 * is returned.
 */
#include "document/artifact/sandboxed.hpp"

#include <vector>

#include "document/artifact/content_security_policy.hpp"
#include "document/artifact/layout.hpp"
#include "document/artifact/verify.hpp"
#include "document/serialize.hpp"

namespace kestrane::document {

namespace {}  // namespace

model::Result<std::string> encode_sandboxed_html(std::string_view artifact) {
  // Verification yields the parsed tree, and that tree is edited in place.
  KESTRANE_TRY_ASSIGN(VerifiedHtml verified, verify_html_with_state_restoration(artifact, true));
  if (verified.proof.manifest.structural_repair.applied) {
    return base::err(model::KestraneError("kestrane.artifact.sandbox",
                                          "sandboxed HTML cannot apply the artifact structural repair program"));
  }
  Document& doc = verified.document;
  std::vector<NodeId> state_scripts;
  std::optional<NodeId> policy;
  // Matches are collected during the walk and changed after it, so detaching nodes does not
  // disturb the iteration. Only the first policy meta is kept.
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id)) continue;
    const Node& node = doc.nodes[id];
    const ElementData* e = node.element();
    if (e == nullptr) continue;
    auto element_id = attribute_value(e->attrs, "id");
    if (node.is_html_element("script") && element_id == kStateScriptId) state_scripts.push_back(id);
    if (!policy && node.is_html_element("meta") && element_id == kCspId) policy = id;
  }
  for (NodeId id : state_scripts) doc.detach(id);
  const std::string text = content_security_policy_with_state_restoration(verified.proof.manifest, false);
  if (!policy)
    return base::err(
        model::KestraneError("kestrane.artifact.sandbox", "sandboxed HTML has no Kestrane content security policy"));
  bool replaced = false;
  for (Attribute& a : doc.nodes[*policy].element()->attrs) {
    if (a.name.ns == Namespace::None && a.name.local_name == "content") {
      a.value = Text(text);
      replaced = true;
      break;
    }
  }
  if (!replaced)
    return base::err(
        model::KestraneError("kestrane.artifact.sandbox", "sandboxed HTML content security policy has no content"));
  std::string out = serialize_document(doc);
  // Any leftover script or policy mismatch in the rebuilt bytes surfaces here as an error and is
  // not returned.
  KESTRANE_TRY(verify_static_sandboxed(out));
  return out;
}

}  // namespace kestrane::document
