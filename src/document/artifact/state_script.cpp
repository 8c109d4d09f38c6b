#include "document/artifact/state_script.hpp"

// The text is embedded from state_restoration.js at build time.

namespace kestrane::document {

const base::Sha256Digest& state_restoration_script_sha256() {
  static const base::Sha256Digest digest = base::sha256(state_restoration_script());
  return digest;
}

}  // namespace kestrane::document
