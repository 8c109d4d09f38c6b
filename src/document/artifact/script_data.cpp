/*
 * Copies the JSON in runs. Unchanged bytes are appended in one piece up to each character that
 * needs escaping, then its escape sequence is appended, and the next run starts right after that
 * character.
 */
#include "document/artifact/script_data.hpp"

namespace kestrane::document {

std::string escape_script_data(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t run = 0;
  auto flush = [&](std::size_t i) { out.append(json.data() + run, i - run); };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    const char* replacement = nullptr;
    std::size_t width = 1;
    if (c == '<') {
      replacement = "\\u003c";
    } else if (c == '>') {
      replacement = "\\u003e";
    } else if (c == '&') {
      replacement = "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      replacement = json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The three-byte UTF-8 form of U+2028 or U+2029 is replaced as a whole, so the loop skips
      // its last two bytes.
      width = 3;
    }
    if (replacement == nullptr) continue;
    flush(i);
    out += replacement;
    i += width - 1;
    run = i + 1;
  }
  // Appends the tail after the last escape, or the whole input when nothing needed escaping.
  flush(json.size());
  return out;
}

}  // namespace kestrane::document
