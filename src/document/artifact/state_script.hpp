// The state-restoration program embedded in every normal artifact: on open it restores the captured
// scroll positions of the top document, of marked elements, of open shadow roots and of every
// reachable frame document. Its exact text is part of the artifact format (the policy lists its hash;
// the verifier compares it byte for byte).
//
// Thread safety: immutable constants.
#pragma once

#include <string_view>

#include "base/bytes/sha256.hpp"

namespace kestrane::document {

std::string_view state_restoration_script();
const base::Sha256Digest& state_restoration_script_sha256();

}  // namespace kestrane::document
