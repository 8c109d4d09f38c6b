// Incompressible filler for benchmark fixtures (a fixed-seed LCG: the same bytes every run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}
