// Small text helpers shared by the browser-acquisition code.
#pragma once

#include <string_view>

#include "base/utf8.hpp"

namespace kestrane::chromium {

// The Unicode White_Space property.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without Unicode white space at either end.
inline std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(base::utf8_decode_one(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    if (!is_unicode_space(base::utf8_decode_one(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kestrane::chromium
