/*
 * Escapes text for the inside of a double-quoted CSS string, decoding one code point at a time and
 * copying each code point it leaves alone as its original bytes.
 */
#include "document/css/escape.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace kestrane::document::css {

std::string escape_css_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = base::utf8_decode_one(text, pos);
    if (c == 0 || c == base::kReplacementCharacter) {
      base::append_utf8(out, base::kReplacementCharacter);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buf[8];
      // The trailing space ends the hex escape so that a following hex digit is not read into it;
      // 0x9F gives "\9f ", four bytes plus NUL.
      int n = std::snprintf(buf, sizeof buf, "\\%x ", static_cast<unsigned>(c));
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace kestrane::document::css
