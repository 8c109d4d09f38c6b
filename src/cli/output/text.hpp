// Pieces of human lines: coloured labels, and the escaping of text that comes from pages, browsers or
// artifacts, so that a hostile value cannot drive the user's terminal.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::cli::output {

// SGR colour codes of the labels.
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kCyan = "36";

// "label" or ESC "[" code "m" label ESC "[0m".
std::string label(std::string_view name, std::string_view sgr, bool color);
// label, ": ", text, line feed.
std::string labelled_line(std::string_view name, std::string_view sgr, bool color, std::string_view text);

// `text` with every control character written as a visible escape: C0 bytes, DEL and bytes that are
// not part of valid UTF-8 as "\xNN", C1 code points as "\u{NN}"; a backslash stays as it is.
std::string terminal_safe(std::string_view text);

// A URL for a progress line: parsed and redacted with the default redaction policy, then made
// terminal-safe; text that does not parse as a URL is only made terminal-safe.
std::string display_url(std::string_view url);

}  // namespace kestrane::cli::output
