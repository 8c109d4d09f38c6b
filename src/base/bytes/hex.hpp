// Lower-case hexadecimal encoding and strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::base {

// The value of one hexadecimal digit of either case, or -1 for anything else (any code unit or code point).
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
constexpr int hex_digit_value(char c) { return hex_digit_value(static_cast<char32_t>(static_cast<unsigned char>(c))); }

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts only an even number of lower-case hexadecimal digits.
std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text);
// Accepts only an even number of hexadecimal digits of either case.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kestrane::base
