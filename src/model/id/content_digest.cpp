/*
 * Turns text or bytes into a SHA-256 ContentDigest, parses 64 hexadecimal characters back into the
 * 32 bytes, and writes lower-case hexadecimal for streams and JSON. A parse failure names the
 * first bad byte through char_literal, and the JSON reader attaches the source position to that
 * message.
 */
#include "model/id/content_digest.hpp"

#include <ostream>

#include "base/bytes/hex.hpp"
#include "base/bytes/sha256.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"

namespace kestrane::model {
namespace {

// 32 bytes at two hexadecimal digits each.
constexpr std::size_t kHexLength = 64;

// The byte shown as a quoted character literal: the character whose code point is the byte value.
std::string char_literal(unsigned char byte) {
  std::string out = "'";
  switch (byte) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (byte < 0x20 || (byte >= 0x7F && byte <= 0xA0) || byte == 0xAD) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += "\\u{";
        if (byte >= 0x10) out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
        out += '}';
      } else if (byte < 0x80) {
        out += static_cast<char>(byte);
      } else {
        // Any other byte from 0x80 up becomes its code point in UTF-8, two bytes long, so a lone
        // 0xC3 is shown as the character U+00C3.
        base::append_utf8(out, byte);
      }
  }
  out += '\'';
  return out;
}

}  // namespace

ContentDigest ContentDigest::sha256(std::string_view text) {
  // Both overloads hash the same bytes, so sha256("abc") equals sha256 of the bytes 'a', 'b', 'c'.
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ContentDigest ContentDigest::sha256(std::span<const std::uint8_t> bytes) { return ContentDigest(base::sha256(bytes)); }

base::Result<ContentDigest, std::string> ContentDigest::from_str(std::string_view text) {
  // The length is counted in bytes, so a multi-byte character counts once per byte.
  if (text.size() != kHexLength) {
    return base::err("SHA-256 digest must contain " + std::to_string(kHexLength) + " hexadecimal characters");
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < kHexLength; ++i) {
    const int v = base::hex_digit_value(text[i]);
    if (v < 0) {
      // The position is the byte offset of the first non-hexadecimal byte; later bad bytes go
      // unreported.
      return base::err("Invalid character " + char_literal(static_cast<unsigned char>(text[i])) + " at position " +
                       std::to_string(i));
    }
    // Even offsets fill the high nibble and odd offsets the low one: "ba" gives 0xB << 4 | 0xA =
    // 0xBA. The zero-filled array is what makes the OR correct.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return ContentDigest(bytes);
}

std::string ContentDigest::to_hex() const { return base::hex_encode(std::span<const std::uint8_t>(bytes_)); }

std::ostream& operator<<(std::ostream& out, const ContentDigest& digest) { return out << digest.to_hex(); }

void write_json(base::json::Writer& writer, const ContentDigest& digest) { writer.string_value(digest.to_hex()); }

base::json::Read<ContentDigest> read_content_digest(base::json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, base::json::read_string(in));
  auto digest = ContentDigest::from_str(text);
  // The parse text becomes a custom error, positioned at the source's current place.
  if (!digest) return base::err(in.positioned(base::json::custom(std::move(digest).error())));
  return *digest;
}

}  // namespace kestrane::model
