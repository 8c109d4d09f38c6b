// Escaping for the inside of a double-quoted CSS string.
// Thread safety: pure function; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::document::css {

// NUL becomes U+FFFD; LF, FF and CR become "\a ", "\c ", "\d "; quotation mark and backslash are
// backslash-escaped; other C0 controls and U+007F..U+009F become "\<hex> "; everything else is kept.
std::string escape_css_string(std::string_view text);

}  // namespace kestrane::document::css
