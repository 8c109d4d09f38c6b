// White space by the Unicode definition (the White_Space property), for trimming texts that the URL
// and CSS rules take from documents.
// Thread safety: pure functions; call from any thread.
#pragma once

#include <string_view>

namespace kestrane::base {

bool is_unicode_white_space(char32_t c);
// `text` without leading and trailing Unicode white space (ill-formed UTF-8 is never white space).
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace kestrane::base
