// Reading faults of the JSON reader and the record toolkit, worded as the records' callers expect.
//
//   Error e = json::missing_field("url");        // message "missing field `url`"
//   e.text()                                      // "missing field `url` at line 3 column 1" once positioned
//
// A fault raised while reading text carries the line (from 1) and column (bytes since the last line feed)
// where it was found; a fault raised while reading a dynamic Value has no position and its text is the
// message alone. Callers put `text()` into their own error records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrane::base::json {

struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  void set_position(Position p) { position_ = p; }
  // The message followed by " at line L column C" when the fault has a position.
  std::string text() const;

  // A fault about a value that only its key makes plain (see too_large): the record reading the field
  // puts "`key` " in front of the message; later records leave it alone.
  void name_key(std::string_view key);

 private:
  friend Error too_large(std::string_view found, std::string_view expected);
  std::string message_;
  std::optional<Position> position_;
  bool awaits_key_ = false;
};

// Fault messages (no position yet). `expected` texts are e.g. "u32", "a string", "struct BrowserInfo",
// "variant identifier"; `found` texts come from `describe_*` below.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "unknown field `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`",
// "... there are no fields".
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
// Same list forms: "unknown variant `x`, expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view word, std::span<const std::string_view> expected);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::uint64_t length, std::string_view expected);
// "18446744073709551616 is too large, expected u64 (at most 18446744073709551615)": a whole number past
// what the expected type holds, which awaits its field's key (name_key).
Error too_large(std::string_view found, std::string_view expected);
// "data did not match any variant of untagged enum <name>".
Error untagged_no_match(std::string_view name);
// Free text (e.g. a nested parser's message such as "SHA-256 digest must contain 64 hexadecimal characters").
Error custom(std::string message);

// The list forms used by unknown_field / unknown_variant: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Descriptions of a found value inside "invalid type" / "invalid value" messages.
std::string describe_null();                      // "null"
std::string describe_bool(bool b);                // "boolean `true`"
std::string describe_integer(std::uint64_t n);    // "integer `5`"
std::string describe_integer(std::int64_t n);     // "integer `-5`"
std::string describe_float(double d);             // "floating point `1.0`" (shortest form, ".0" kept)
std::string describe_string(std::string_view s);  // "string \"a\\\"b\"" (quoted, escaped for display)
std::string describe_sequence();                  // "sequence"
std::string describe_map();                       // "map"

// Syntax fault messages of the text reader, exposed so tests and callers can compare.
namespace syntax {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

}  // namespace kestrane::base::json
