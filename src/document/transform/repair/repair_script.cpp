#include "document/transform/repair/repair_script.hpp"

// The text is embedded from structural_repair.js at build time.

namespace kestrane::document {

const base::Sha256Digest& structural_repair_script_sha256() {
  static const base::Sha256Digest digest = base::sha256(structural_repair_script());
  return digest;
}

}  // namespace kestrane::document
