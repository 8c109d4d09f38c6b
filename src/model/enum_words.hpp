// Enumerations spelled as fixed JSON words, the words listed in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/record.hpp"

namespace kestrane::model {

template <class E, std::size_t N>
std::string_view enum_word(const std::array<std::string_view, N>& words, E value) {
  return words[static_cast<std::size_t>(value)];
}

// A word as a JSON string or a one-key object {"word": null}; other words fail with "unknown variant".
template <class E, std::size_t N>
base::json::Read<E> read_enum_word(base::json::Source& in, const std::array<std::string_view, N>& words) {
  KESTRANE_TRY_ASSIGN(std::size_t index, base::json::read_variant(in, words));
  return static_cast<E>(index);
}

}  // namespace kestrane::model
