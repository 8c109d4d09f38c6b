// The structural repair program embedded in artifacts whose parsed markup differs from the captured
// element structure. Its exact text is part of the artifact format: the manifest's repair digest and
// the content security policy's hash are computed from it, and the verifier compares it byte for byte.
//
// Thread safety: immutable constants.
#pragma once

#include <string_view>

#include "base/bytes/sha256.hpp"

namespace kestrane::document {

std::string_view structural_repair_script();
const base::Sha256Digest& structural_repair_script_sha256();

}  // namespace kestrane::document
