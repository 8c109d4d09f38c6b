/*
 * Writes a safe static document to an artifact sink as one HTML file. encode_artifact_to first
 * settles the repair record and checks the resource summary. It then edits a copy of the document:
 * it detaches any earlier policy, manifest and state-script elements, sets the scroll marks, puts
 * a fresh policy meta first in head, appends the manifest JSON, and appends the state script last.
 * Only then is the copy serialized. Every refusal happens before the first byte is written, and
 * the manifest returned is the one embedded.
 */
#include "document/artifact/encoder.hpp"

#include <vector>

#include "document/artifact/content_security_policy.hpp"
#include "document/artifact/layout.hpp"
#include "document/artifact/script_data.hpp"
#include "document/artifact/state_script.hpp"
#include "document/serialize.hpp"
#include "document/transform/repair/repair_script.hpp"
#include "document/transform/safe_static_policy.hpp"
#include "document/transform/scroll_state.hpp"

namespace kestrane::document {

namespace {

using model::KestraneError;

KestraneError no_head() {
  return KestraneError("kestrane.artifact.head", "captured document has no HTML head element");
}

// Matches on tag and id alone, with no type check. Removal therefore also catches stray elements
// that reuse the manifest id with another type, or that sit outside head.
bool is_html_script_with_id(const Node& node, std::string_view id) {
  const ElementData* e = node.element();
  if (e == nullptr || !e->name.is_html("script")) return false;
  auto value = attribute_value(e->attrs, "id");
  return value && *value == id;
}

// A new HTML element with the attributes and, when given, one text child; appended to `parent`.
model::Result<NodeId> append_element(Document& doc, NodeId parent, std::string_view name, std::vector<Attribute> attrs,
                                     std::optional<std::string_view> text) {
  ElementData element;
  element.name = QualifiedName::html(name);
  element.attrs = std::move(attrs);
  // The text child is attached to the new element before the element joins `parent`. On success
  // the caller sees the finished subtree.
  KESTRANE_TRY_ASSIGN(NodeId id, doc.create_node(std::move(element)));
  if (text) {
    KESTRANE_TRY_ASSIGN(NodeId text_id, doc.create_node(TextData{Text(*text)}));
    KESTRANE_TRY(doc.append_child(id, text_id));
  }
  KESTRANE_TRY(doc.append_child(parent, id));
  return id;
}

}  // namespace

Attribute html_attribute(std::string_view local_name, std::string_view value) {
  return Attribute{QualifiedName::plain(local_name), Text(value)};
}

// Ids are collected during the walk and detached afterwards, so the tree does not change under the
// walk.
void remove_existing_artifact_metadata(Document& doc) {
  std::vector<NodeId> found;
  for (NodeId id : doc.walk()) {
    // The walk may yield ids the document no longer holds; those are skipped rather than read.
    if (!doc.contains(id)) continue;
    const Node& node = doc.nodes[id];
    if (is_html_script_with_id(node, kManifestId)) {
      found.push_back(id);
    } else if (const ElementData* e = node.element();
               e != nullptr && SafeStaticPolicy::is_meta_content_security_policy(e->name, e->attrs)) {
      found.push_back(id);
    }
  }
  for (NodeId id : found) doc.detach(id);
}

model::Result<void> apply_state_restoration(Document& doc) {
  std::vector<NodeId> found;
  for (NodeId id : doc.walk()) {
    if (doc.contains(id) && is_html_script_with_id(doc.nodes[id], kStateScriptId)) found.push_back(id);
  }
  // Old state scripts are dropped wherever they are, including outside head. After this step
  // exactly one remains: the one appended below.
  for (NodeId id : found) doc.detach(id);
  auto head = doc.find_html_element("head");
  // The head lookup comes after detaching, so a document without head has already lost its old
  // state scripts when the error is returned.
  if (!head) return base::err(no_head());
  std::vector<Attribute> attrs{html_attribute("id", kStateScriptId)};
  KESTRANE_TRY(append_element(doc, *head, "script", std::move(attrs), state_restoration_script()));
  return {};
}

model::Result<model::ArtifactManifest> encode_artifact_to(const SafeStaticDocument& input,
                                                          model::ArtifactManifest manifest, ArtifactSink& sink) {
  // 1. The repair record always follows the document, whatever the caller put there.
  manifest.structural_repair.applied = input.structural_repair_applied;
  // The caller's repair fields are overwritten from the document. An applied repair gets the
  // current program's digest and no repair clears the digest, so applied and digest always agree,
  // as validate_manifest requires.
  if (input.structural_repair_applied) {
    manifest.structural_repair.script_sha256 = model::ContentDigest(structural_repair_script_sha256());
  } else {
    manifest.structural_repair.script_sha256.reset();
  }
  // 2.
  const model::ResourceSummary& r = manifest.resources;
  // The four outcome counts must add up to discovered. For example, 1 embedded + 0 external + 1
  // omitted + 0 failed against 3 discovered is refused here, before the sink is touched.
  if (static_cast<std::uint32_t>(r.embedded + r.external + r.omitted + r.failed) != r.discovered) {
    return base::err(KestraneError("kestrane.artifact.resource_summary",
                                   "manifest resource summary must account for every discovered reference"));
  }
  // 3.-5.
  Document doc = input.document;
  // Clearing earlier metadata first is what makes encoding an existing artifact leave one policy
  // and one manifest, rather than adding a second of each.
  remove_existing_artifact_metadata(doc);
  KESTRANE_TRY(set_document_scroll_state(doc, manifest.view_state.scroll_x, manifest.view_state.scroll_y));
  // 6.-7. The policy goes first in head, before anything the browser could act on.
  auto head = doc.find_html_element("head");
  if (!head) return base::err(no_head());
  {
    ElementData meta;
    meta.name = QualifiedName::html("meta");
    meta.attrs = {html_attribute("id", kCspId), html_attribute("http-equiv", kCspHttpEquiv),
                  html_attribute("content", content_security_policy_with_state_restoration(manifest, true))};
    KESTRANE_TRY_ASSIGN(NodeId meta_id, doc.create_node(std::move(meta)));
    // Prepending puts the policy before any element already in head, such as title.
    KESTRANE_TRY(doc.prepend_child(*head, meta_id));
  }
  // 8.
  {
    // The manifest is written after step 1, so the embedded JSON carries the corrected repair
    // record and equals the manifest returned at the end.
    const std::string json = model::write_artifact_manifest(manifest);
    std::vector<Attribute> attrs{html_attribute("id", kManifestId), html_attribute("type", kManifestType)};
    KESTRANE_TRY(append_element(doc, *head, "script", std::move(attrs), escape_script_data(json)));
  }
  // 9.
  KESTRANE_TRY(apply_state_restoration(doc));
  // 10.
  base::BufferedSink buffered(sink, 64 * 1024);
  if (!serialize_children(doc, doc.root, nullptr, buffered) || !buffered.flush()) {
    auto failure = sink.failure();
    // A writer that stopped on its byte limit maps to kestrane.artifact.size; every other writer
    // failure maps to kestrane.artifact.serialize. The writer's own message is appended when it
    // gave one.
    const bool limit = failure && failure->byte_limit;
    std::string message = "failed to serialize the HTML artifact: ";
    message += failure ? failure->message : std::string("the artifact writer failed");
    const model::CatalogCode code =
        limit ? model::CatalogCode("kestrane.artifact.size") : model::CatalogCode("kestrane.artifact.serialize");
    return base::err(KestraneError(code, std::move(message)));
  }
  return manifest;
}

}  // namespace kestrane::document
