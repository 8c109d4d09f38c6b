// Deterministic inputs for benchmarks: the same bytes on every run and machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrane::bench {

// xorshift64; `s` must not start at zero.
struct Rng {
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[below(N)];
  }
};

}  // namespace kestrane::bench
