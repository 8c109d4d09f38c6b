/*
 * Encodes bytes as lower-case hex pairs and decodes hex text back into bytes. One decoding
 * template serves both decoders; it is given a per-digit function that either accepts both cases
 * or rejects upper case.
 */
#include "base/bytes/hex.hpp"

namespace kestrane::base {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Upper-case A-F is turned away before the shared digit function is called, so only 0-9 and a-f
// decode.
int lower_hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c); }

int any_hex_value(char c) { return hex_digit_value(c); }

template <int (*Value)(char)>
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = Value(text[2 * i]);
    int lo = Value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high one: "ab" gives 10 << 4 | 11 = 0xab.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first, then the low one, so 0xab becomes 'a' then 'b'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text) {
  return decode<lower_hex_value>(text);
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) { return decode<any_hex_value>(text); }

}  // namespace kestrane::base
