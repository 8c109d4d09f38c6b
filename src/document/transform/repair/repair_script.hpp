// The structural repair program embedded in artifacts whose parsed markup differs from the captured
// element structure. Its exact text is part of the artifact format: the manifest's repair digest and
// the content security policy's hash are computed from it, and the verifier compares it byte for byte.
//
// The program (structural_repair.js, embedded at build time without the file's final newline) rebuilds the
// recorded structure from the parsed elements (found by their "data-kestrane-node" marks), keeps the
// artifact's own head elements, then removes the marks; raw-text elements keep their parsed children. It
// must never contain "</script" or "<!--" (structural_repair_test.mjs checks).
//
// Thread safety: immutable constants.
#pragma once

#include <string_view>

#include "base/bytes/sha256.hpp"

namespace kestrane::document {

std::string_view structural_repair_script() noexcept;
const base::Sha256Digest& structural_repair_script_sha256();

}  // namespace kestrane::document
