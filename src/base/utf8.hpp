// UTF-8 validation with the offset of the first ill-formed byte, and lossy decoding that replaces
// each maximal subpart of an ill-formed sequence with U+FFFD (the Unicode and WHATWG Encoding practice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::base {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct Utf8Error {
  std::size_t offset;  // first byte that is not part of a well-formed sequence
  std::size_t length;  // bytes of its maximal subpart (1 to 3), replaced by one U+FFFD when decoding
  // The subpart runs to the end of the text: more bytes could still complete the sequence.
  bool truncated;
  // "ill-formed UTF-8 sequence of 2 bytes at byte offset 5", "incomplete UTF-8 sequence at byte offset 5"
  std::string message() const;
};

// nullopt when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
std::optional<Utf8Error> utf8_validate(std::string_view text);
inline bool is_utf8(std::string_view text) { return !utf8_validate(text).has_value(); }

// Decodes the code point at `pos` (which must be < text.size()) and moves `pos` past it; an ill-formed
// maximal subpart gives U+FFFD and `pos` moves past the subpart.
char32_t utf8_decode_one(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `text` with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string utf8_decode_lossy(std::string_view text);

// The same over a text that arrives in pieces: a sequence split between pieces decodes as if whole.
class Utf8LossyDecoder {
 public:
  void feed(std::string_view piece, std::string& out);
  // Ends the text: an incomplete sequence left over becomes U+FFFD.
  void finish(std::string& out);

 private:
  char pending_[4] = {};
  std::size_t pending_size_ = 0;
};

}  // namespace kestrane::base
