/*
 * Builds the wording of every reading fault. Each factory formats one fixed message shape into an
 * Error without a position, and the describe_* helpers supply the found-value phrases those
 * messages embed. one_of joins expected names into the lists used by the unknown-field and
 * unknown-variant messages. Only too_large marks its fault as awaiting a key, which name_key later
 * puts in front once. text() appends a position only when the reader has set one.
 */
#include "base/json/error.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"

namespace kestrane::base::json {

std::string Error::text() const {
  // Faults raised while reading a Value never receive a position, so their text is the bare
  // message.
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

void Error::name_key(std::string_view key) {
  // Only a fault from too_large awaits a key, and it takes one key at most: once "`id` " is put in
  // front, outer records calling name_key again leave the message unchanged.
  if (!awaits_key_) return;
  message_ = fmt::format("`{}` {}", key, message_);
  awaits_key_ = false;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0: return out;
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    // With three names or more the list has no "or": {a, b, c} gives "one of `a`, `b`, `c`".
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
  }
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // An empty expected list gets its own wording, instead of "expected " followed by the empty text
  // one_of returns for zero names.
  if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", name));
  return Error(fmt::format("unknown field `{}`, expected {}", name, one_of(expected)));
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", word));
  return Error(fmt::format("unknown variant `{}`, expected {}", word, one_of(expected)));
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::uint64_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error too_large(std::string_view found, std::string_view expected) {
  Error e(fmt::format("{} is too large, expected {}", found, expected));
  // Set through friendship, since only this fault waits for the key of the field being read.
  e.awaits_key_ = true;
  return e;
}

Error untagged_no_match(std::string_view name) {
  return Error(fmt::format("data did not match any variant of untagged enum {}", name));
}

Error custom(std::string message) { return Error(std::move(message)); }

std::string describe_null() { return "null"; }
std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string describe_integer(std::int64_t n) { return fmt::format("integer `{}`", n); }
std::string describe_float(double d) { return fmt::format("floating point `{}`", format_double(d)); }
std::string describe_sequence() { return "sequence"; }
std::string describe_map() { return "map"; }

namespace {

// Decodes one UTF-8 sequence at `i` (input already validated by the reader, but be tolerant).
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte's high bits (0xxxxxxx, 110xxxxx, 1110xxxx,
  // 11110xxx). A continuation byte, any other lead byte or a sequence cut off by the end is taken
  // as the single byte itself.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each following byte adds its low six bits to the code point.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

// Quoted the way a debugging display quotes text: \" \\ \n \r \t \0 escaped, other control characters as
// \u{..}, everything else as itself.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 10);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = decode_at(s, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Everything else is copied as the original bytes of its sequence, not re-encoded from
          // c.
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrane::base::json
