// Enumerations spelled as fixed JSON words, the words listed in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace kestrane::model {

// The entry of `value` in a list held in declaration order. A value outside the list (a cast, or a list shorter
// than its enumeration) is a programming fault: the process stops, saying so, rather than read past the list.
template <class T, class E, std::size_t N>
const T& enum_entry(const std::array<T, N>& entries, E value) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= N) base::result_detail::misuse("enumeration value outside its word list: ", std::to_string(index));
  return entries[index];
}

template <class E, std::size_t N>
std::string_view enum_word(const std::array<std::string_view, N>& words, E value) {
  return enum_entry(words, value);
}

// A word as a JSON string or a one-key object {"word": null}; other words fail with "unknown variant".
template <class E, std::size_t N>
base::json::Read<E> read_enum_word(base::json::Source& in, const std::array<std::string_view, N>& words) {
  KESTRANE_TRY_ASSIGN(std::size_t index, base::json::read_variant(in, words));
  return static_cast<E>(index);
}

}  // namespace kestrane::model
