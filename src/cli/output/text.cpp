#include "cli/output/text.hpp"

#include <cstdint>

#include "base/url/url.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::cli::output {

std::string label(std::string_view name, std::string_view sgr, bool color) {
  if (!color) return std::string(name);
  std::string out = "\x1b[";
  out.append(sgr).append("m").append(name).append("\x1b[0m");
  return out;
}

std::string labelled_line(std::string_view name, std::string_view sgr, bool color, std::string_view text) {
  std::string out = label(name, sgr, color);
  out.append(": ").append(text).push_back('\n');
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void hex_escape(std::string& out, std::string_view prefix, std::uint32_t value, std::string_view suffix) {
  out.append(prefix);
  out.push_back(kHex[(value >> 4) & 0xf]);
  out.push_back(kHex[value & 0xf]);
  out.append(suffix);
}

// Length of the valid UTF-8 sequence at `i` (0 when invalid) and its code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return n;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      hex_escape(out, "\\x", c, "");
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      std::uint32_t cp = 0;
      std::size_t n = utf8_sequence(text, i, cp);
      if (n == 0) {
        hex_escape(out, "\\x", c, "");
        ++i;
      } else if (cp >= 0x80 && cp <= 0x9f) {
        hex_escape(out, "\\u{", cp, "}");
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

std::string display_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return terminal_safe(url);
  static const model::RedactionPolicy policy;
  return terminal_safe(policy.redact(*parsed).str());
}

}  // namespace kestrane::cli::output
