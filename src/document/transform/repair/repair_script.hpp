// The structural repair program embedded in artifacts whose parsed markup differs from the captured
// element structure. Its exact text is part of the artifact format: the manifest's repair digest and
// the content security policy's hash are computed from it, and the verifier compares it byte for byte.
//
// The program (structural_repair.js, embedded at build time without the file's final newline) rebuilds the
// recorded structure from the parsed elements (found by their "data-kestrane-node" marks), keeps the
// artifact's own head elements, then removes the marks; raw-text elements keep their parsed children. Taking
// the options out of a select makes the browser select each next one in turn, so options put back leave the
// last one selected: the program reads each option's selectedness back from its attribute, where the
// collector wrote the live state. It must never contain "</script" or "<!--" (structural_repair_test.mjs
// checks).
//
// New artifacts carry the current program. Artifacts written earlier carry an earlier one, kept byte for
// byte in structural_repair_v<N>.js (never edit those), and verify as they did.
//
// Thread safety: immutable constants.
#pragma once

#include <span>
#include <string_view>

#include "base/bytes/sha256.hpp"

namespace kestrane::document {

// The current program, which new artifacts carry.
std::string_view structural_repair_script() noexcept;
const base::Sha256Digest& structural_repair_script_sha256();

struct RepairProgram {
  std::string_view text;
  base::Sha256Digest sha256;
};

// Every program an artifact may carry, the current one first.
std::span<const RepairProgram> structural_repair_programs();

// The program whose text has this digest, or null when no artifact was ever written with it.
const RepairProgram* structural_repair_program(const base::Sha256Digest& sha256);

}  // namespace kestrane::document
