// The static verifier's document checks: the content security policy exactly as the encoder writes it,
// first in head; and a walk over the top document and every embedded frame document (taken from the
// "srcdoc" of each captured frame, with an explicit stack) checking marks, structural repair records,
// the state-restoration program, scroll state, active content, frames and embedded resources, with the
// totals compared to the manifest at the end.
//
// Thread safety: pure functions; any thread. The caller's document is not changed.
#pragma once

#include "document/document.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::document {

model::Result<void> validate_csp(const Document& doc, const model::ArtifactManifest& manifest, bool state_restoration);
model::Result<void> validate_artifact_documents(const Document& doc, const model::ArtifactManifest& manifest,
                                                bool state_restoration);
// The document has a head, the id names a node, and that node's parent is the head.
bool is_direct_head_child(const Document& doc, NodeId id);

}  // namespace kestrane::document
