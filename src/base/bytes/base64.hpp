// Base64 with the standard alphabet and padding: an encoder, and a strict decoder that accepts only
// the canonical encoding (the one text the encoder would produce).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/sink.hpp"
#include "base/result.hpp"

namespace kestrane::base {

std::size_t base64_encoded_size(std::size_t input_size);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Streams the encoding into `sink` without building it in memory; false when the sink failed.
bool base64_encode_to(ByteSink& sink, std::span<const std::uint8_t> bytes);

struct Base64Error {
  enum class Kind {
    kLength,        // not a multiple of four characters
    kCharacter,     // a character outside the alphabet (white space, '-', '_' included)
    kPadding,       // '=' anywhere but the last one or two places, or a lone '=' before a character
    kTrailingBits,  // the bits after the last whole byte are not zero
    kOutputLimit,   // the decoded bytes would exceed the caller's limit
  };
  Kind kind;
  // Of the offending character; the text's length for kLength; for kOutputLimit the limit.
  std::size_t offset;
  std::string message() const;
};

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// The forgiving decoder of the web (data: URLs, atob): ASCII white space is skipped, one or two final
// "=" may be left out, and the bits after the last whole byte are dropped. Errors are kLength (one
// character too many for whole bytes), kCharacter and kPadding, with offsets into `text`. Decoding stops
// with kOutputLimit as soon as more than `max_output` bytes would be produced, so an oversized text is
// never decoded whole (a fault after that point is not seen).
Result<std::vector<std::uint8_t>, Base64Error> base64_decode_forgiving(std::string_view text,
                                                                       std::size_t max_output = SIZE_MAX);

}  // namespace kestrane::base
