// Byte-range replacement in one text: the single way references are rewritten, in documents and
// stylesheets alike (stylesheets are never reprinted).
// Thread safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/css/references.hpp"
#include "model/result.hpp"

namespace kestrane::document {

using Replacement = std::pair<ByteRange, std::string>;

// Texts the document stores are at most this long.
inline constexpr std::size_t kMaxRewrittenText = 0xFFFFFFFF;

// Applies the replacements (ordered by start, stably) in one pass into a buffer of the exact final size.
// Ranges may touch and may be empty (insertions); overlapping, reversed, out-of-range or mid-character
// ranges fail with "kestrane.resource.rewrite" before anything is copied.
model::Result<std::string> rewrite_ranges(std::string_view text, std::vector<Replacement> replacements);

// url("...") around the escaped URL: the text that replaces a CSS reference.
std::string css_url_replacement(std::string_view url);

}  // namespace kestrane::document
