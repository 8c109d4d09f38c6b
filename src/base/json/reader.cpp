// The stepwise pull reader over JSON text: every fault is reported with its exact message and position.
#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/scan.hpp"
#include "base/utf8.hpp"

namespace kestrane::base::json {

using base::err;
using detail::is_ws;
using detail::kStringClass;
using detail::plain_run;
using detail::utf8_sequence;

// The variant index follows Number's order: 0 is u64, 1 is i64 and 2 is double, so the default
// branch only ever takes the double.
Value Number::to_value() const {
  switch (v.index()) {
    case 0: return Value(std::get<0>(v));
    case 1: return Value(std::get<1>(v));
    default: return Value(std::get<2>(v));
  }
}

std::string Number::describe(bool concealed) const {
  // When concealed, only the kind is kept, so a secret read into the wrong field never shows its
  // digits; integers of either sign read "integer".
  if (concealed) return v.index() == 2 ? "floating point" : "integer";
  switch (v.index()) {
    case 0: return describe_integer(std::get<0>(v));
    case 1: return describe_integer(std::get<1>(v));
    default: return describe_float(std::get<2>(v));
  }
}

namespace {

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

std::string_view kind_phrase(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::number: return "a number";
    case Kind::string: return "a string";
    // Arrays and objects are named as a sequence and a map, matching the describe_* wording.
    case Kind::array: return "a sequence";
    default: return "a map";
  }
}

}  // namespace

Reader::Reader(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  return Error(std::string(message), position_of(text_, offset));
}
Error Reader::error_here(std::string_view message) const { return error_at(pos_, message); }
Error Reader::error_peek(std::string_view message) const { return error_at(std::min(text_.size(), pos_ + 1), message); }

std::optional<Position> Reader::position() const { return position_of(text_, pos_); }

std::optional<Position> Reader::peek_position() {
  // Whitespace is skipped first, so the position is that of the byte the next read will look at.
  skip_ws();
  return position_of(text_, std::min(text_.size(), pos_ + 1));
}

bool Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // Returns true when a byte remains after the whitespace; callers treat false as the EOF fault of
  // their context.
  return pos_ < text_.size();
}

Read<void> Reader::prepare() {
  // Every read passes through here first, so whatever follows a key consumes its ':'. Text that
  // ends before the colon is reported as an EOF inside an object.
  if (colon_pending_) {
    if (!skip_ws()) return err(error_peek(syntax::eof_object));
    if (text_[pos_] != ':') return err(error_peek(syntax::expected_colon));
    ++pos_;
    colon_pending_ = false;
  }
  return {};
}

Read<Kind> Reader::peek_prepared() {
  if (!skip_ws()) return err(error_peek(syntax::eof_value));
  switch (text_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      // Any other byte, such as '+' or '.', starts no value; scan_number checks a number's full
      // grammar later.
      if (text_[pos_] == '-' || is_ascii_digit(text_[pos_])) return Kind::number;
      return err(error_peek(syntax::expected_value));
  }
}

Read<Kind> Reader::peek() {
  KESTRANE_TRY(prepare());
  return peek_prepared();
}

Read<void> Reader::expect_literal(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return err(error_here(syntax::eof_value));
    // The byte is consumed before it is compared, so error_here places "nulx" at column 4, right
    // after the wrong 'x'.
    if (text_[pos_++] != c) return err(error_here(syntax::expected_ident));
  }
  return {};
}

Read<void> Reader::read_null() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  // Kind mismatches carry no position here; read_text adds the reader's position through
  // positioned().
  if (k != Kind::null) return err(Error(std::string("expected null, found ") + std::string(kind_phrase(k))));
  // peek has already seen the 'n', so only the rest of the word is compared.
  ++pos_;
  return expect_literal("ull");
}

Read<bool> Reader::read_bool() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::boolean) return err(Error(std::string("expected a boolean, found ") + std::string(kind_phrase(k))));
  if (text_[pos_++] == 't') {
    KESTRANE_TRY(expect_literal("rue"));
    return true;
  }
  KESTRANE_TRY(expect_literal("alse"));
  return false;
}

Read<Number> Reader::read_number() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::number) return err(Error(std::string("expected a number, found ") + std::string(kind_phrase(k))));
  return scan_number();
}

Read<Number> Reader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  // The grammar is checked byte by byte first. Only then is a value computed, from the digits
  // between int_start and int_end, with the sign, fraction and exponent left out.
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) return err(error_here(syntax::eof_value));
    if (!is_ascii_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
  }
  const std::size_t int_start = pos_;
  // A leading zero may not be followed by another digit: "01" fails with "invalid number" at the
  // '1'.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_ascii_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
  } else {
    while (pos_ < n && is_ascii_digit(text_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    // A '.' at the very end of the text is an EOF fault, while a non-digit after it is an invalid
    // number: "1." hits EOF and "1.x" is invalid. The exponent follows the same rule.
    if (pos_ >= n) return err(error_here(syntax::eof_value));
    if (!is_ascii_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
    while (pos_ < n && is_ascii_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return err(error_here(syntax::eof_value));
    if (!is_ascii_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
    while (pos_ < n && is_ascii_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      // Overflow is tested before multiplying, because magnitude*10+digit exceeds the u64 maximum
      // exactly when magnitude > (max-digit)/10. So 18446744073709551616 stops at its last digit
      // and is read as the double 1.8446744073709552e19.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (!negative) return Number{magnitude};
      // A negative integer fits i64 when its magnitude is at most 2^63, and 2^63 itself maps to
      // min() directly. "-0" becomes the double -0.0, and any larger magnitude falls through to a
      // double.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude == 0) return Number{-0.0};
      if (magnitude < kMinMagnitude) return Number{-static_cast<std::int64_t>(magnitude)};
      if (magnitude == kMinMagnitude) return Number{std::numeric_limits<std::int64_t>::min()};
    }
    // Beyond both integer ranges: held as a double, like any other number that is no integer.
  }
  double d = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // The whole lexeme, sign included, is converted from start, so integers that overflowed are
  // rounded the same way as written floats.
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses both overflow and underflow; underflow reads as zero of the sign given.
    std::string copy(first, last);
    // strtod needs a terminated copy. Overflow to infinity is refused and underflow is kept:
    // "1e400" fails with "number out of range", while "1e-400" reads as zero.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return err(error_here(syntax::number_out_of_range));
  } else if (res.ec != std::errc() || res.ptr != last) {
    return err(error_here(syntax::invalid_number));
  }
  return Number{d};
}

Read<std::string_view> Reader::read_string() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::string) return err(Error(std::string("expected a string, found ") + std::string(kind_phrase(k))));
  return scan_string();
}

// pos_ stands on the opening quote. Returns a view into the text when the string has no escapes, else
// into scratch_.
Read<std::string_view> Reader::scan_string(bool keep) {
  const std::size_t n = text_.size();
  ++pos_;
  const std::size_t start = pos_;
  bool escaped = false;
  std::size_t run = start;  // start of the bytes not yet copied to scratch_ (escaped strings only)
  while (true) {
    pos_ = plain_run(text_, pos_);
    if (pos_ >= n) return err(error_here(syntax::eof_string));
    // Plain bytes are passed over in runs by plain_run, and each stop is classified by
    // kStringClass. Class 3 is refused as a control character, class 4 is measured by
    // utf8_sequence (0 meaning invalid), and the remaining class is a backslash.
    switch (kStringClass[static_cast<unsigned char>(text_[pos_])]) {
      case 1: {  // closing quote
        std::size_t end = pos_++;
        // Without escapes the view points into the input itself. With escapes it points into
        // scratch_, which the next escaped string clears.
        if (!escaped) return text_.substr(start, end - start);
        // A skipped string (keep false) never fills scratch_, so it returns only an empty view.
        if (!keep) return std::string_view();
        scratch_.append(text_.data() + run, end - run);
        return std::string_view(scratch_);
      }
      case 3: ++pos_; return err(error_here(syntax::control_character));
      case 4: {
        std::size_t len = utf8_sequence(text_, pos_);
        if (len == 0) {
          ++pos_;
          return err(error_here(syntax::invalid_code_point));
        }
        pos_ += len;
        break;
      }
      default: {  // backslash
        // scratch_ is cleared only at a string's first escape, so it holds this string's text
        // alone. The plain bytes since run are copied before each escape is decoded.
        if (!escaped) {
          escaped = true;
          scratch_.clear();
        }
        if (keep) scratch_.append(text_.data() + run, pos_ - run);
        ++pos_;
        if (pos_ >= n) return err(error_here(syntax::eof_string));
        char e = text_[pos_++];
        switch (e) {
          case '"':
            if (keep) scratch_ += '"';
            break;
          case '\\':
            if (keep) scratch_ += '\\';
            break;
          case '/':
            if (keep) scratch_ += '/';
            break;
          case 'b':
            if (keep) scratch_ += '\b';
            break;
          case 'f':
            if (keep) scratch_ += '\f';
            break;
          case 'n':
            if (keep) scratch_ += '\n';
            break;
          case 'r':
            if (keep) scratch_ += '\r';
            break;
          case 't':
            if (keep) scratch_ += '\t';
            break;
          case 'u': {
            auto hex4 = [&]() -> Read<char32_t> {
              if (n - pos_ < 4) {
                pos_ = n;
                return err(error_here(syntax::eof_string));
              }
              char32_t v = 0;
              for (int i = 0; i < 4; ++i) {
                int h = hex_digit_value(text_[pos_++]);
                if (h < 0) return err(error_here(syntax::invalid_escape));
                v = (v << 4) | static_cast<char32_t>(h);
              }
              return v;
            };
            const bool replace = options_.lone_surrogates == LoneSurrogates::replace;
            KESTRANE_TRY_ASSIGN(char32_t c, hex4());
            // A high surrogate's partner is the next escape; one that is not a low surrogate is taken on its
            // own once the lone one is replaced.
            for (;;) {
              const bool leading = c >= 0xD800 && c <= 0xDBFF;
              if (!leading && !(c >= 0xDC00 && c <= 0xDFFF)) break;
              if (!leading || n - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                if (!replace) return err(error_here(syntax::lone_leading_surrogate));
                c = 0xFFFD;
                break;
              }
              pos_ += 2;
              KESTRANE_TRY_ASSIGN(char32_t low, hex4());
              if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                break;
              }
              if (!replace) return err(error_here(syntax::lone_leading_surrogate));
              if (keep) append_utf8(scratch_, 0xFFFD);
              c = low;
            }
            if (keep) append_utf8(scratch_, c);
            break;
          }
          default: return err(error_here(syntax::invalid_escape));
        }
        // The bytes after this escape start the next run to copy.
        run = pos_;
      }
    }
  }
}

Read<void> Reader::skip_string() {
  KESTRANE_TRY(scan_string(false));
  return {};
}

Read<void> Reader::enter(bool object) {
  // The depth limit is tested before the '[' or '{' is consumed, so with 127 containers open the
  // 128th fails at its bracket.
  if (depth_ >= kMaxDepth) return err(error_peek(syntax::recursion_limit));
  ++pos_;
  // first stays true until the first element or key has been seen; it decides whether a comma is
  // required before the next one.
  frames_[depth_++] = Frame{object, true};
  return {};
}

Read<void> Reader::begin_array() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::array) return err(Error(std::string("expected a sequence, found ") + std::string(kind_phrase(k))));
  return enter(false);
}

Read<void> Reader::begin_object() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::object) return err(Error(std::string("expected a map, found ") + std::string(kind_phrase(k))));
  return enter(true);
}

Read<bool> Reader::step_array(bool consume_end) {
  Frame& f = frames_[depth_ - 1];
  if (!skip_ws()) return err(error_peek(syntax::eof_list));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (f.first) {
    f.first = false;
    // end_array (consume_end false) refuses any element that remains, whether it is the first one
    // or one after a comma.
    if (!consume_end) return err(error_peek(syntax::trailing_characters));
    return true;
  }
  if (c != ',') return err(error_peek(syntax::expected_list_comma_or_end));
  ++pos_;
  if (!skip_ws()) return err(error_peek(syntax::eof_value));
  // A comma directly before ']' is refused as a trailing comma, as in "[1,]".
  if (text_[pos_] == ']') return err(error_peek(syntax::trailing_comma));
  if (!consume_end) return err(error_peek(syntax::trailing_characters));
  return true;
}

Read<bool> Reader::next_element() {
  // The innermost open frame must be an array; a call inside an object or outside any container
  // fails without a position.
  if (depth_ == 0 || frames_[depth_ - 1].object) return err(Error("not inside an array"));
  return step_array(true);
}

Read<void> Reader::end_array() {
  if (depth_ == 0 || frames_[depth_ - 1].object) return err(Error("not inside an array"));
  KESTRANE_TRY(step_array(false));
  return {};
}

Read<std::optional<std::string_view>> Reader::next_key() {
  if (depth_ == 0 || !frames_[depth_ - 1].object) return err(Error("not inside an object"));
  KESTRANE_TRY(prepare());
  Frame& f = frames_[depth_ - 1];
  if (!skip_ws()) return err(error_peek(syntax::eof_object));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string_view>();
  }
  if (f.first) {
    f.first = false;
  } else {
    if (c != ',') return err(error_peek(syntax::expected_object_comma_or_end));
    ++pos_;
    if (!skip_ws()) return err(error_peek(syntax::eof_value));
    c = text_[pos_];
    if (c == '}') return err(error_peek(syntax::trailing_comma));
  }
  // Object keys must be strings: "{1:2}" fails with "key must be a string".
  if (c != '"') return err(error_peek(syntax::key_must_be_string));
  KESTRANE_TRY_ASSIGN(std::string_view key, scan_string());
  // The ':' is left for the next read, so a caller that rejects the key gets a position right
  // after it.
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

Read<void> Reader::skip_value() {
  // Nested values are skipped without recursion. Containers open frames through enter(), and the
  // inner loop walks keys and elements until the depth returns to base, so skipped values obey the
  // same 127-level limit.
  const std::size_t base = depth_;
  while (true) {
    KESTRANE_TRY_ASSIGN(Kind k, peek());
    switch (k) {
      case Kind::null: KESTRANE_TRY(read_null()); break;
      case Kind::boolean: KESTRANE_TRY(read_bool()); break;
      // Scalars go through the same scanners as reads, so a skipped value is still fully checked.
      case Kind::number: KESTRANE_TRY(scan_number()); break;
      case Kind::string: KESTRANE_TRY(skip_string()); break;
      case Kind::array: KESTRANE_TRY(enter(false)); break;
      case Kind::object: KESTRANE_TRY(enter(true)); break;
    }
    // Find the next value to skip, or return once the value is complete.
    while (depth_ > base) {
      if (frames_[depth_ - 1].object) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        // A key or element means another value to skip. nullopt or false means a container just
        // closed, so the walk continues outward.
        if (key) break;
      } else {
        KESTRANE_TRY_ASSIGN(bool more, next_element());
        if (more) break;
      }
    }
    // Once the depth is back to base, the whole value, whether scalar or container, has been
    // consumed.
    if (depth_ == base) return {};
  }
}

Read<void> Reader::finish() {
  // skip_ws returns true when a byte remains after the whitespace, and that byte is the first
  // trailing character.
  if (skip_ws()) return err(error_peek(syntax::trailing_characters));
  return {};
}

}  // namespace kestrane::base::json
