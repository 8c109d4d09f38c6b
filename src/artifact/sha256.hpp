// Digest vocabulary of the artifact writers.
#pragma once

#include "base/bytes/sha256.hpp"

namespace kestrane::artifact {

using Digest = base::Sha256Digest;
using base::Sha256;

inline std::string digest_hex(const Digest& d) { return base::to_hex(d); }
inline Digest sha256_of(std::span<const std::uint8_t> bytes) { return base::sha256(bytes); }

}  // namespace kestrane::artifact
