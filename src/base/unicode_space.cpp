/*
 * Classifies code points as Unicode white space and trims them from both ends of UTF-8 text. The
 * front is decoded forward and the back is stepped over one code point at a time, and each side
 * stops at the first code point that is not white space or is ill-formed.
 */
#include "base/unicode_space.hpp"

#include "base/utf8.hpp"

namespace kestrane::base {

bool is_unicode_white_space(char32_t c) {
  // Below 0x21 only the space and 0x09 through 0x0D count, so the other C0 controls are kept.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t c = utf8_decode_one(text, next);
    if (c == kReplacementCharacter || !is_unicode_white_space(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t next = start;
    char32_t c = utf8_decode_one(text, next);
    // If decoding does not end exactly at `end`, the last bytes are not one complete code point,
    // so they stay.
    if (next != end || c == kReplacementCharacter || !is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kestrane::base
