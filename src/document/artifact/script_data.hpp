// JSON made safe for an HTML script data block: no end tag, comment opener or line terminator can
// appear, and the text is still JSON with the same value.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::document {

// "<", ">", "&", U+2028 and U+2029 become "\u003c", "\u003e", "\u0026", "\u2028" and "\u2029".
std::string escape_script_data(std::string_view json);

}  // namespace kestrane::document
