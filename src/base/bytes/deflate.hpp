// Deflate compression and bounded decompression (zlib), raw or in a gzip member.
//
//   auto packed = deflate_compress(text, {.level = 6, .container = DeflateContainer::raw});
//   auto back = inflate_bounded(*packed, DeflateContainer::raw, limit);   // at most limit + 1 bytes
//
// The gzip header written carries no time, name, comment or extra field, and the given operating-system
// byte (zlib would write the build platform's); its extra-flags byte follows the level (2 for level 9).
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrane::base {

enum class DeflateContainer { raw, gzip };

struct DeflateOptions {
  int level = 6;
  DeflateContainer container = DeflateContainer::raw;
  int window_bits = 15;
  int memory_level = 8;
  std::uint8_t gzip_os = 0xFF;  // "unknown"
};

// The failure is zlib's message text.
Result<std::string, std::string> deflate_compress(std::string_view data, const DeflateOptions& options);

struct InflateResult {
  std::string bytes;         // at most limit + 1 bytes
  bool over_limit = false;   // more than `limit` bytes would come out; `bytes` holds the first limit + 1
  std::size_t consumed = 0;  // input bytes read (the whole stream when it ended within the limit)
};

// Inflates one stream (a gzip member: header and trailer checked) with a 2^15 window, stopping as soon as
// more than `limit` bytes came out. A corrupt or truncated stream fails with zlib's text.
Result<InflateResult, std::string> inflate_bounded(std::string_view data, DeflateContainer container,
                                                   std::uint64_t limit);

}  // namespace kestrane::base
