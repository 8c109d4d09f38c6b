// Lower-case hexadecimal encoding and strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::base {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts only an even number of lower-case hexadecimal digits.
std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text);
// Accepts only an even number of hexadecimal digits of either case.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kestrane::base
