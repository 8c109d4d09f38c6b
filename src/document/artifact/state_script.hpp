// The state-restoration program embedded in every normal artifact: on open it restores the captured
// scroll positions of the top document, of marked elements, of open shadow roots and of every
// reachable frame document. Its exact text is part of the artifact format (the policy lists its hash;
// the verifier compares it byte for byte).
//
// The program is state_restoration.js, embedded at build time without the file's final newline. Budgets
// bound the work a hostile artifact can cause per pass. It must never contain "</script" or "<!--"
// (state_restoration_test.mjs checks).
//
// Thread safety: immutable constants.
#pragma once

#include <string_view>

#include "base/bytes/sha256.hpp"

namespace kestrane::document {

std::string_view state_restoration_script() noexcept;
const base::Sha256Digest& state_restoration_script_sha256();

}  // namespace kestrane::document
