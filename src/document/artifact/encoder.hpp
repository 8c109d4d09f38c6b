// The HTML artifact encoder: writes a safe, static document as one self-contained HTML file with the
// artifact's content security policy first in head, the manifest as escaped JSON, and the
// state-restoration program last in head (the layout the verifier checks).
//
//   auto manifest = encode_artifact_to(transformed, std::move(manifest), sink);
//   // the sink now holds the artifact; `manifest` is exactly the embedded one
//
// The caller's document is not changed (the encoder works on a copy). Nothing reaches the sink before
// every check has passed; a failure while writing leaves partial output for the caller to discard.
//
// Thread safety: pure functions over values owned by the call; any thread.
#pragma once

#include <string_view>

#include "document/artifact/artifact_sink.hpp"
#include "document/artifact/safe_static_document.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::document {

model::Result<model::ArtifactManifest> encode_artifact_to(const SafeStaticDocument& document,
                                                          model::ArtifactManifest manifest, ArtifactSink& sink);

// Detaches every HTML script with id "kestrane-manifest" and every HTML meta whose http-equiv is
// "content-security-policy" (any case).
void remove_existing_artifact_metadata(Document& doc);
// Detaches every earlier state-restoration script and appends a fresh one as the last child of head.
model::Result<void> apply_state_restoration(Document& doc);

// An attribute in no namespace, without prefix.
Attribute html_attribute(std::string_view local_name, std::string_view value);

}  // namespace kestrane::document
