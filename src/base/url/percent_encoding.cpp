/*
 * Precomputes, at compile time, a 256-entry table in which bit s of entry c says whether byte c
 * belongs to the encode set whose enumerator value is s. Membership tests and encoding then cost
 * one lookup per byte instead of the comparison chains in is_in_set. Encoding copies runs of
 * unchanged bytes in bulk and writes each escaped byte as upper-case "%XX". Decoding turns each
 * well-formed "%XX" back into a byte and copies every other character unchanged.
 */
#include "base/url/percent_encoding.hpp"

#include <array>
#include <cstdint>

#include "base/bytes/hex.hpp"

namespace kestrane::base {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr bool is_in_set(PercentEncodeSet set, unsigned char c) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls, DEL and non-ASCII
  // Wider sets call this function for a narrower one and add characters. The ranges cover
  // neighbours: '[' to '^' is [, \, ] and ^, '$' to '&' is $, % and &, and '\'' to ')' is ', ( and
  // ).
  switch (set) {
    case PercentEncodeSet::C0Control: return false;
    case PercentEncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case PercentEncodeSet::SpecialQuery: return is_in_set(PercentEncodeSet::Query, c) || c == '\'';
    case PercentEncodeSet::Path:
      return is_in_set(PercentEncodeSet::Query, c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case PercentEncodeSet::Userinfo:
      return is_in_set(PercentEncodeSet::Path, c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case PercentEncodeSet::Component:
      return is_in_set(PercentEncodeSet::Userinfo, c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case PercentEncodeSet::FormUrlencoded:
      return is_in_set(PercentEncodeSet::Component, c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  // Reached only for a value outside the eight enumerators, which is then treated as escaping
  // everything.
  return true;
}

// Each enumerator's value is its bit position, so this must equal the enumerator count, and eight
// sets fill the uint8_t exactly.
constexpr std::size_t kSetCount = 8;

// One bit per set for every byte value.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    for (std::size_t s = 0; s < kSetCount; ++s) {
      if (is_in_set(static_cast<PercentEncodeSet>(s), static_cast<unsigned char>(c))) {
        // Example: '"' is in every set except C0Control, so its entry has bits 1 to 7 set, which
        // is 0xFE.
        table[c] = static_cast<std::uint8_t>(table[c] | (1u << s));
      }
    }
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

bool in_percent_encode_set(PercentEncodeSet set, unsigned char byte) {
  // For '"' and Query (value 2), 0xFE >> 2 is 0x3F, whose low bit is 1.
  return (kTable[byte] >> static_cast<unsigned>(set)) & 1u;
}

void percent_encode_append(std::string& out, std::string_view text, PercentEncodeSet set, bool space_as_plus) {
  const unsigned bit = 1u << static_cast<unsigned>(set);
  const char* run = text.data();  // start of the bytes not yet appended
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // The space test comes before the table, so a space becomes '+' even under C0Control, which
    // would otherwise leave it as it is.
    const bool plus = space_as_plus && c == ' ';
    if (!plus && !(kTable[c] & bit)) continue;
    // Nothing is appended while bytes pass unchanged; the pending run is flushed only when a byte
    // has to be rewritten.
    out.append(run, static_cast<std::size_t>(p - run));
    if (plus) {
      out.push_back('+');
    } else {
      const char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0x0f]};
      out.append(escape, 3);
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

std::string percent_encode(std::string_view text, PercentEncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  percent_encode_append(out, text, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    // i + 2 < n guarantees two more characters, so a "%" in the last two positions is copied as it
    // is. A decoded byte is never examined again, so "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < n) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace kestrane::base
