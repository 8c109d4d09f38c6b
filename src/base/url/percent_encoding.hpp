// Percent-encoding and decoding with the URL Standard's encode sets.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::base {

// Each set contains the one before it (form-urlencoded contains component, and so on), except that
// special-query and path both extend query independently.
enum class PercentEncodeSet : unsigned char {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};

// True when the byte must be escaped in `set`; bytes of 0x80 and above are in every set.
bool in_percent_encode_set(PercentEncodeSet set, unsigned char byte);

// Appends `text` (UTF-8) to `out`, writing every byte of `set` as "%XX" (upper-case hexadecimal).
// With `space_as_plus`, a space becomes "+" instead.
void percent_encode_append(std::string& out, std::string_view text, PercentEncodeSet set, bool space_as_plus = false);
std::string percent_encode(std::string_view text, PercentEncodeSet set, bool space_as_plus = false);

// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits is kept as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace kestrane::base
