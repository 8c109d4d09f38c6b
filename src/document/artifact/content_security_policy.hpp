// The content security policy of an HTML artifact: everything 'none' or embedded-only, and scripts
// admitted only by the hashes of the artifact's own programs.
//
// Thread safety: pure function; any thread.
#pragma once

#include <string>

#include "model/manifest/manifest.hpp"

namespace kestrane::document {

// With `state_restoration` the state script's hash comes first; the manifest's repair script digest
// follows when present; no hash gives "script-src 'none'".
std::string content_security_policy_with_state_restoration(const model::ArtifactManifest& manifest,
                                                           bool state_restoration);

}  // namespace kestrane::document
