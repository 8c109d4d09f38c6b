// Reading an artifact's embedded manifest: exactly one manifest script, a direct child of head with
// only its id and type, whose JSON reads as a manifest that is consistent in itself.
//
//   auto manifest = inspect_html(bytes);   // model::Result<ArtifactManifest>
//
// Artifacts are untrusted: the walk is iterative, and nothing but the manifest text is copied.
// Thread safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "document/document.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::document {

model::Result<model::ArtifactManifest> inspect_html(std::string_view bytes);
model::Result<model::ArtifactManifest> inspect_document(const Document& doc);
model::Result<void> validate_manifest(const model::ArtifactManifest& manifest);

// A finite decimal number within +-1e9 (the words inf and nan parse, then fail the range).
model::Result<double> parse_scroll_coordinate(std::string_view text);

// The node's direct text children, concatenated; empty for an id that names no node.
std::string text_contents(const Document& doc, NodeId id);

// An HTML script with id "kestrane-manifest" and type "application/vnd.kestrane.manifest+json".
bool is_manifest_element(const Node& node);

}  // namespace kestrane::document
