/*
 * Generates, prints and parses ULIDs and the capture IDs built on them. A Ulid holds 16 bytes: a
 * 48-bit big-endian millisecond stamp, then 10 random bytes. to_string writes 26 characters of the
 * alphabet below, five bits each, and parse inverts that case-insensitively through a 256-entry
 * table built at compile time. A CaptureId stores the prefix and the re-rendered ULID text, so
 * lowercase input comes back uppercase. JSON reads report failures at the source position.
 */
#include "model/id/capture_id.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <ostream>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kUlidLength = 26;

// Crockford value of one character, or -1.
constexpr int decode_char(unsigned char c) {
  // Lowercase letters fold to uppercase, so "a" and "A" decode alike.
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    if (kAlphabet[i] == c) return static_cast<int>(i);
  }
  return -1;
}

// Entries are -1 for bytes outside the alphabet, so parse needs a single lookup per character.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<std::int8_t>(decode_char(static_cast<unsigned char>(c)));
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

Ulid Ulid::generate(std::chrono::system_clock::time_point now) {
  Ulid ulid;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Times before the epoch clamp to 0. The mask keeps the low 48 bits, so a millisecond count past
  // 2^48 wraps.
  const std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & 0xFFFF'FFFF'FFFFull;
  // Byte 0 takes the highest stamp byte, so the bytes sort in time order.
  for (int i = 0; i < 6; ++i) ulid.bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (5 - i)));
  // Without randomness identifiers could collide; there is no sound fallback.
  if (RAND_bytes(ulid.bytes.data() + 6, 10) != 1) std::abort();
  return ulid;
}

std::string Ulid::to_string() const {
  // 130 bits of text over 128 bits of value: the first character carries the top 3 bits.
  std::string text(kUlidLength, '0');
  // Character 0 covers bits 0 to 4, and bits 0 and 1 are padding, so its value is the top three
  // bits of byte 0 and at most 7.
  std::size_t bit = 0;  // bit offset into a virtual 130-bit value with two leading zero bits
  for (std::size_t i = 0; i < kUlidLength; ++i, bit += 5) {
    unsigned value = 0;
    for (std::size_t b = bit; b < bit + 5; ++b) {
      value <<= 1;
      if (b >= 2) {
        const std::size_t v = b - 2;
        // Value bit v is bit 7 - v % 8 of byte v / 8, so the most significant bit comes first.
        value |= (bytes[v / 8] >> (7 - v % 8)) & 1u;
      }
    }
    text[i] = kAlphabet[value];
  }
  return text;
}

base::Result<Ulid, std::string> Ulid::parse(std::string_view text) {
  if (text.size() != kUlidLength) return base::err(std::string("invalid length"));
  Ulid ulid;
  for (std::size_t i = 0; i < kUlidLength; ++i) {
    const int value = kDecode[static_cast<unsigned char>(text[i])];
    if (value < 0) return base::err(std::string("invalid character"));
    for (int b = 4; b >= 0; --b) {
      const std::size_t vbit = i * 5 + static_cast<std::size_t>(4 - b);
      // Character 0's two leading bits are padding and are skipped, which makes the check below
      // necessary.
      if (vbit < 2) continue;
      const std::size_t v = vbit - 2;
      if ((value >> b) & 1) ulid.bytes[v / 8] |= static_cast<std::uint8_t>(0x80u >> (v % 8));
    }
  }
  // Refused rather than truncated, so that the canonical text always equals the input.
  if (kDecode[static_cast<unsigned char>(text[0])] > 7) return base::err(std::string("ULID value exceeds 128 bits"));
  return ulid;
}

// The stored text is always canonical uppercase, whatever the case of the parsed input.
CaptureId::CaptureId(const Ulid& ulid) : text_(std::string(kPrefix) + ulid.to_string()) {}

CaptureId CaptureId::generate(std::chrono::system_clock::time_point now) { return CaptureId(Ulid::generate(now)); }

base::Result<CaptureId, std::string> CaptureId::from_str(std::string_view text) {
  // Checks the length before comparing, so input shorter than the prefix is refused instead of
  // compared short.
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return base::err(std::string("capture ID must start with `cap_`"));
  }
  auto ulid = Ulid::parse(text.substr(kPrefix.size()));
  if (!ulid) return base::err(std::move(ulid).error());
  return CaptureId(*ulid);
}

std::ostream& operator<<(std::ostream& out, const CaptureId& id) {
  // The identifier is shown exactly: a field width is not applied.
  out.width(0);
  return out.write(id.str().data(), static_cast<std::streamsize>(id.str().size()));
}

void write_json(base::json::Writer& writer, const CaptureId& id) { writer.string_value(id.str()); }

base::json::Read<CaptureId> read_capture_id(base::json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, base::json::read_string(in));
  auto id = CaptureId::from_str(text);
  // The parse message is wrapped as a custom error at the reader's current position.
  if (!id) return base::err(in.positioned(base::json::custom(std::move(id).error())));
  return std::move(id).value();
}

}  // namespace kestrane::model
