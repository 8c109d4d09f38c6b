/*
 * Parses TOML text into a tree of Values, failing with an Error that carries a line and column.
 * parse runs a Parser, which checks the whole text as UTF-8 and then reads it in one pass by
 * recursive descent: top-level lines through key(), header() and key_value(), values through
 * value() and its helpers for strings, arrays, inline tables, dates and numbers. Tables hold their
 * entries sorted by key, so lookups are binary searches and inserts go to the sorted place. Each
 * table records how it was made (header, implicit, dotted or inline), and that origin decides
 * whether a later header or dotted key may add to it or is a duplicate.
 */
#include "base/toml/toml.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "base/utf8.hpp"

namespace kestrane::base::toml {

namespace {

// Bounds the nesting of arrays and inline tables, which value() reaches by recursion.
constexpr std::size_t kMaxDepth = 128;

bool is_bare_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
// Tab is the only control character allowed; DEL (0x7f) is refused too.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule for the four-digit year of a date.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string Error::text() const {
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

std::string Integer::to_string() const {
  std::string digits;
  unsigned __int128 m = magnitude;
  // Digits come out least significant first and are reversed; the do loop writes "0" for a zero
  // magnitude.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool Integer::fits_i64() const {
  // The negative side holds one more: magnitude 2^63 with negative set is INT64_MIN.
  if (negative) return magnitude <= static_cast<unsigned __int128>(INT64_MAX) + 1;
  return magnitude <= static_cast<unsigned __int128>(INT64_MAX);
}

const Value* Value::find(std::string_view key) const {
  // add_entry keeps entries sorted by key, so a binary search finds one; nullptr when the key is
  // absent.
  auto it =
      std::lower_bound(table_.begin(), table_.end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != table_.end() && it->key == key ? &it->value : nullptr;
}

std::string_view Value::kind_name(Kind kind) {
  switch (kind) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::boolean: return "boolean";
    case Kind::datetime: return "datetime";
    case Kind::array: return "array";
    case Kind::table: return "table";
  }
  // Reached only for a Kind outside the listed ones.
  return "value";
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Read<Value> run() {
    // UTF-8 is checked for the whole document first, so the string readers below copy bytes as
    // they are.
    if (auto bad = utf8_validate(s_)) {
      // Position of the offending byte: count lines up to it.
      std::size_t target = bad->offset;
      // Walks to the bad byte only to count lines, so the error's line and column point at it.
      while (i_ < target) {
        if (s_[i_] == '\n') {
          ++i_;
          ++line_;
          line_start_ = i_;
        } else {
          ++i_;
        }
      }
      return fail("invalid UTF-8");
    }
    // A byte order mark may open the document.
    if (s_.starts_with("\xEF\xBB\xBF")) {
      i_ = 3;
      // Columns on the first line then count from after the mark.
      line_start_ = 3;
    }
    Value root;
    root.kind_ = Kind::table;
    root.origin_ = Value::Origin::header;
    // current is the table that key/value lines go into: the root until a header returns another.
    Value* current = &root;
    while (true) {
      skip_ws();
      if (eof()) break;
      const char c = s_[i_];
      // Blank and comment-only lines.
      if (c == '#' || c == '\n' || c == '\r') {
        KESTRANE_TRY(end_of_line());
        continue;
      }
      if (c == '[') {
        KESTRANE_TRY_ASSIGN(current, header(root));
      } else {
        KESTRANE_TRY(key_value(*current, 0));
      }
      // After a pair or a header, only a comment and a line break may follow on the same line.
      skip_ws();
      KESTRANE_TRY(end_of_line());
    }
    return root;
  }

 private:
  using Parts = std::vector<std::pair<std::string, Position>>;

  bool eof() const { return i_ >= s_.size(); }
  // Returns '\0' past the end, so lookahead tests simply fail there.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  // Column is 1-based and counts bytes from the start of the line, not characters.
  Position pos() const { return {line_, static_cast<std::uint64_t>(i_ - line_start_ + 1)}; }
  base::Err<Error> fail(std::string message) const { return base::err(Error(std::move(message), pos())); }
  base::Err<Error> fail_at(std::string message, Position p) const { return base::err(Error(std::move(message), p)); }

  void skip_ws() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // Consumes a line feed or CR LF, if one is next.
  bool newline() {
    // A lone CR is not consumed and returns false, so the caller reports it.
    if (peek() == '\n') {
      ++i_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
    } else {
      return false;
    }
    ++line_;
    line_start_ = i_;
    return true;
  }

  Read<void> comment() {
    ++i_;  // '#'
    while (!eof() && s_[i_] != '\n') {
      // Stops before CR LF so newline() consumes it; any other CR is a control character and
      // fails.
      if (s_[i_] == '\r' && peek(1) == '\n') break;
      if (is_control(static_cast<unsigned char>(s_[i_]))) return fail("control character in a comment");
      ++i_;
    }
    return {};
  }

  // An optional comment, then a line break or the end of the document.
  Read<void> end_of_line() {
    if (peek() == '#') KESTRANE_TRY(comment());
    if (eof() || newline()) return {};
    return fail("expected a line break after the value");
  }

  // Whitespace, line breaks and comments (inside arrays and inline tables).
  Read<void> skip_blank() {
    while (true) {
      skip_ws();
      if (peek() == '#') {
        KESTRANE_TRY(comment());
        continue;
      }
      if (!newline()) return {};
    }
  }

  Read<Parts> key() {
    // Each part keeps its start position for duplicate-key errors; parts may be bare, basic-quoted
    // or literal-quoted, and spaces around the dots are skipped, so "a . b" reads as two parts.
    Parts parts;
    while (true) {
      skip_ws();
      const Position at = pos();
      std::string part;
      if (s_.substr(i_, 3) == "\"\"\"" || s_.substr(i_, 3) == "'''") return fail("a multi-line string cannot be a key");
      if (peek() == '"') {
        KESTRANE_TRY_ASSIGN(part, basic_string());
      } else if (peek() == '\'') {
        KESTRANE_TRY_ASSIGN(part, literal_string());
      } else {
        const std::size_t start = i_;
        while (!eof() && is_bare_key_char(s_[i_])) ++i_;
        // No key character at all, as in "= 1".
        if (i_ == start) return fail("expected a key");
        part.assign(s_.substr(start, i_ - start));
      }
      parts.emplace_back(std::move(part), at);
      skip_ws();
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  static Entry* find_entry(Value& table, std::string_view key) {
    auto it = std::lower_bound(table.table_.begin(), table.table_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    return it != table.table_.end() && it->key == key ? &*it : nullptr;
  }

  static Entry& add_entry(Value& table, std::string key, Position at, Value value) {
    // Inserts at the sorted place, keeping the order that find and find_entry's binary search rely
    // on.
    auto it = std::lower_bound(table.table_.begin(), table.table_.end(), key,
                               [](const Entry& e, const std::string& k) { return e.key < k; });
    return *table.table_.insert(it, Entry{std::move(key), at, std::move(value)});
  }

  static Value new_table(Value::Origin origin, Position at) {
    Value v;
    v.kind_ = Kind::table;
    v.origin_ = origin;
    v.position_ = at;
    return v;
  }

  static std::string duplicate(std::string_view key) { return fmt::format("duplicate key `{}`", key); }

  // [a.b] or [[a.b]]; returns the table that the following key/value pairs go into.
  Read<Value*> header(Value& root) {
    const Position at = pos();
    ++i_;
    const bool array = peek() == '[';
    if (array) ++i_;
    KESTRANE_TRY_ASSIGN(Parts parts, key());
    if (peek() != ']') return fail("expected `]`");
    ++i_;
    if (array) {
      if (peek() != ']') return fail("expected `]]`");
      ++i_;
    }
    Value* t = &root;
    // Every part but the last walks down: a missing name becomes an implicit table, an array of
    // tables leads into its last element, and a table not written inline is entered; anything else
    // is a duplicate. After "[[a]]", "[a.b]" goes into the latest element of a.
    for (std::size_t n = 0; n + 1 < parts.size(); ++n) {
      Entry* e = find_entry(*t, parts[n].first);
      if (!e) {
        t = &add_entry(*t, parts[n].first, parts[n].second, new_table(Value::Origin::implicit, at)).value;
        continue;
      }
      Value& x = e->value;
      if (x.kind_ == Kind::array && x.array_of_tables_) {
        t = &x.array_.back();
      } else if (x.kind_ == Kind::table && x.origin_ != Value::Origin::inline_table) {
        t = &x;
      } else {
        return fail_at(duplicate(parts[n].first), parts[n].second);
      }
    }
    const auto& [name, name_at] = parts.back();
    Entry* e = find_entry(*t, name);
    // [[name]] creates the array on first use and appends a new table each time; a key already
    // holding anything else is a duplicate.
    if (array) {
      if (!e) {
        Value list;
        list.kind_ = Kind::array;
        list.array_of_tables_ = true;
        list.position_ = at;
        e = &add_entry(*t, name, name_at, std::move(list));
      } else if (e->value.kind_ != Kind::array || !e->value.array_of_tables_) {
        return fail_at(duplicate(name), name_at);
      }
      e->value.array_.push_back(new_table(Value::Origin::header, at));
      return &e->value.array_.back();
    }
    if (!e) return &add_entry(*t, name, name_at, new_table(Value::Origin::header, at)).value;
    // A table made only implicitly by an earlier "[a.b]" may get its own "[a]" header once; its
    // origin then becomes header, so a second "[a]" is a duplicate.
    if (e->value.kind_ == Kind::table && e->value.origin_ == Value::Origin::implicit) {
      e->value.origin_ = Value::Origin::header;
      return &e->value;
    }
    return fail_at(duplicate(name), name_at);
  }

  // key = value, into `table` (dotted keys create or extend tables made by dotted keys only).
  Read<void> key_value(Value& table, std::size_t depth) {
    KESTRANE_TRY_ASSIGN(Parts parts, key());
    if (peek() != '=') return fail("expected `=` after a key");
    ++i_;
    skip_ws();
    // The value is read before the path is walked, so an error inside the value is reported before
    // a duplicate key.
    KESTRANE_TRY_ASSIGN(Value v, value(depth));
    Value* t = &table;
    // Dotted parts create or enter only tables made by dotted keys: "a.b = 1" then "a.c = 2" share
    // a, but a table of any other origin cannot be extended this way.
    for (std::size_t n = 0; n + 1 < parts.size(); ++n) {
      Entry* e = find_entry(*t, parts[n].first);
      if (!e) {
        t = &add_entry(*t, parts[n].first, parts[n].second, new_table(Value::Origin::dotted, parts[n].second)).value;
      } else if (e->value.kind_ == Kind::table && e->value.origin_ == Value::Origin::dotted) {
        t = &e->value;
      } else {
        return fail_at(duplicate(parts[n].first), parts[n].second);
      }
    }
    // The last part must be new in its table, whatever it would hold.
    if (find_entry(*t, parts.back().first)) return fail_at(duplicate(parts.back().first), parts.back().second);
    add_entry(*t, parts.back().first, parts.back().second, std::move(v));
    return {};
  }

  Read<Value> value(std::size_t depth) {
    // depth grows by one per array or inline table, so nesting stops here at 128 levels.
    if (depth >= kMaxDepth) return fail("values nest too deeply");
    Value v;
    v.position_ = pos();
    const char c = peek();
    if (c == '"') {
      v.kind_ = Kind::string;
      KESTRANE_TRY_ASSIGN(v.text_, basic_string());
    } else if (c == '\'') {
      v.kind_ = Kind::string;
      KESTRANE_TRY_ASSIGN(v.text_, literal_string());
    } else if (c == '[') {
      KESTRANE_TRY(array(v, depth));
    } else if (c == '{') {
      KESTRANE_TRY(inline_table(v, depth));
    } else if (s_.substr(i_).starts_with("true") && !is_bare_key_char(peek(4))) {
      v.kind_ = Kind::boolean;
      v.boolean_ = true;
      i_ += 4;
    } else if (s_.substr(i_).starts_with("false") && !is_bare_key_char(peek(5))) {
      v.kind_ = Kind::boolean;
      i_ += 5;
    } else if (looks_like_date() || looks_like_time()) {
      v.kind_ = Kind::datetime;
      KESTRANE_TRY_ASSIGN(v.text_, datetime());
    } else if (c == '+' || c == '-' || is_ascii_digit(c) || c == 'i' || c == 'n') {
      KESTRANE_TRY(number(v));
    } else if (eof() || c == '\n' || c == '\r' || c == '#') {
      return fail("expected a value");
    } else {
      return fail("invalid value");
    }
    return v;
  }

  Read<void> array(Value& v, std::size_t depth) {
    v.kind_ = Kind::array;
    ++i_;
    while (true) {
      KESTRANE_TRY(skip_blank());
      if (peek() == ']') {
        ++i_;
        return {};
      }
      KESTRANE_TRY_ASSIGN(Value element, value(depth + 1));
      v.array_.push_back(std::move(element));
      KESTRANE_TRY(skip_blank());
      // A comma followed by ']' closes the array, so a trailing comma is accepted; elements of
      // different kinds may mix.
      if (peek() == ',') {
        ++i_;
      } else if (peek() == ']') {
        ++i_;
        return {};
      } else {
        return fail("expected `,` or `]` in an array");
      }
    }
  }

  static void freeze(Value& v) {
    // Marks every table inside, through nested tables and arrays, as inline_table, which header()
    // and key_value() refuse to extend.
    if (v.kind_ == Kind::table) {
      v.origin_ = Value::Origin::inline_table;
      for (auto& e : v.table_) freeze(e.value);
    } else if (v.kind_ == Kind::array) {
      for (auto& e : v.array_) freeze(e);
    }
  }

  // { k = v, ... } with line breaks, comments and a trailing comma allowed (TOML 1.1).
  Read<void> inline_table(Value& v, std::size_t depth) {
    v.kind_ = Kind::table;
    v.origin_ = Value::Origin::dotted;  // dotted keys inside may extend it until it is closed
    ++i_;
    while (true) {
      KESTRANE_TRY(skip_blank());
      if (peek() == '}') {
        ++i_;
        break;
      }
      // key_value can build sub-tables here, as in "{a.b = 1, a.c = 2}", because this table is
      // still dotted until freeze.
      KESTRANE_TRY(key_value(v, depth + 1));
      KESTRANE_TRY(skip_blank());
      if (peek() == ',') {
        ++i_;
      } else if (peek() == '}') {
        ++i_;
        break;
      } else {
        return fail("expected `,` or `}` in an inline table");
      }
    }
    freeze(v);
    return {};
  }

  Read<void> escape(std::string& out) {
    ++i_;  // '\'
    const char c = peek();
    // Steps past the letter first; the default steps back so the error points at the letter. At
    // the end of the text peek() gives '\0', which falls to the default.
    ++i_;
    switch (c) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case 'e': out += '\x1b'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'x': return hex_escape(out, 2);
      case 'u': return hex_escape(out, 4);
      case 'U': return hex_escape(out, 8);
      default: --i_; return fail("invalid escape sequence");
    }
  }

  Read<void> hex_escape(std::string& out, int digits) {
    std::uint32_t code = 0;
    for (int n = 0; n < digits; ++n) {
      const int d = hex_digit_value(peek());
      if (d < 0) return fail("invalid escape sequence");
      code = code * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return fail("escape is not a Unicode scalar value");
    append_utf8(out, static_cast<char32_t>(code));
    return {};
  }

  Read<std::string> basic_string() {
    if (s_.substr(i_).starts_with("\"\"\"")) return multiline_basic();
    ++i_;
    std::string out;
    while (true) {
      // A single-line basic string may not cross a line break.
      if (eof() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        KESTRANE_TRY(escape(out));
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) return fail("control character in a string");
      out += c;
      ++i_;
    }
  }

  // After the closing delimiter of a multi-line string, one or two more quotes belong to the content.
  void trailing_quotes(std::string& out, char quote) {
    // With content x followed by four quotes, the first three close the string and the remaining
    // one is appended, giving x and one quote.
    for (int n = 0; n < 2 && peek() == quote; ++n) {
      out += quote;
      ++i_;
    }
  }

  Read<std::string> multiline_basic() {
    i_ += 3;
    // A line break right after the opening delimiter is not part of the content.
    newline();
    std::string out;
    while (true) {
      if (eof()) return fail("unterminated string");
      if (s_.substr(i_).starts_with("\"\"\"")) {
        i_ += 3;
        trailing_quotes(out, '"');
        return out;
      }
      const char c = peek();
      if (c == '\\') {
        // A backslash at the end of a line joins it to the next non-blank text.
        std::size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        // Only when the backslash is followed by optional spaces and a line break; then the break
        // and every following whitespace-only line are skipped.
        if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
          i_ = j;
          while (true) {
            skip_ws();
            if (!newline()) break;
          }
          continue;
        }
        KESTRANE_TRY(escape(out));
        continue;
      }
      // CR LF and LF both become "\n"; a lone CR fails.
      if (c == '\n' || c == '\r') {
        if (!newline()) return fail("control character in a string");
        out += '\n';
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) return fail("control character in a string");
      out += c;
      ++i_;
    }
  }

  Read<std::string> literal_string() {
    // Literal strings have no escapes; the multi-line form keeps the same line and
    // control-character rules as the basic one.
    if (s_.substr(i_).starts_with("'''")) {
      i_ += 3;
      newline();
      std::string out;
      while (true) {
        if (eof()) return fail("unterminated string");
        if (s_.substr(i_).starts_with("'''")) {
          i_ += 3;
          trailing_quotes(out, '\'');
          return out;
        }
        const char c = peek();
        if (c == '\n' || c == '\r') {
          if (!newline()) return fail("control character in a string");
          out += '\n';
          continue;
        }
        if (is_control(static_cast<unsigned char>(c))) return fail("control character in a string");
        out += c;
        ++i_;
      }
    }
    ++i_;
    const std::size_t start = i_;
    while (true) {
      if (eof() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      if (peek() == '\'') break;
      if (is_control(static_cast<unsigned char>(peek()))) return fail("control character in a string");
      ++i_;
    }
    // The single-line form is copied straight from the text.
    std::string out(s_.substr(start, i_ - start));
    ++i_;
    return out;
  }

  bool digits_at(std::size_t at, std::size_t count) const {
    for (std::size_t n = 0; n < count; ++n) {
      if (at + n >= s_.size() || !is_ascii_digit(s_[at + n])) return false;
    }
    return true;
  }
  // "YYYY-MM" or "HH:" at the cursor marks a date or time; digits_at checks bounds, so short text
  // just fails to match.
  bool looks_like_date() const { return digits_at(i_, 4) && peek(4) == '-' && digits_at(i_ + 5, 2); }
  bool looks_like_time() const { return digits_at(i_, 2) && peek(2) == ':'; }

  int two_digits(std::size_t at) const { return (s_[at] - '0') * 10 + (s_[at + 1] - '0'); }

  // HH:MM[:SS[.fraction]]
  Read<void> time_part() {
    // Seconds are optional, a fraction of any length is consumed without its value, and second 60
    // is accepted; this only validates, datetime() keeps the text.
    if (!looks_like_time() || !digits_at(i_ + 3, 2)) return fail("invalid time");
    const int hour = two_digits(i_), minute = two_digits(i_ + 3);
    i_ += 5;
    int second = 0;
    if (peek() == ':') {
      if (!digits_at(i_ + 1, 2)) return fail("invalid time");
      second = two_digits(i_ + 1);
      i_ += 3;
      if (peek() == '.') {
        ++i_;
        if (!is_ascii_digit(peek())) return fail("invalid time");
        while (is_ascii_digit(peek())) ++i_;
      }
    }
    if (hour > 23 || minute > 59 || second > 60) return fail("invalid time");
    return {};
  }

  Read<std::string> datetime() {
    const std::size_t start = i_;
    const Position at = pos();
    // The value is kept as its source text, checked but not converted: a local time, a local date,
    // a date with time, or a date with time and offset.
    if (looks_like_time()) {
      KESTRANE_TRY(time_part());
      return std::string(s_.substr(start, i_ - start));
    }
    // looks_like_date has checked the first seven characters; this adds the '-' and the day
    // digits.
    if (!digits_at(i_ + 8, 2) || peek(7) != '-') return fail("invalid date");
    const int year = std::atoi(std::string(s_.substr(i_, 4)).c_str());
    const int month = two_digits(i_ + 5), day = two_digits(i_ + 8);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return fail_at("invalid date", at);
    i_ += 10;
    const char sep = peek();
    // A space separates date and time only when "HH:" follows it, so "1979-05-27 # note" stays a
    // date.
    if (sep == 'T' || sep == 't' || (sep == ' ' && digits_at(i_ + 1, 2) && peek(3) == ':')) {
      ++i_;
      KESTRANE_TRY(time_part());
      if (peek() == 'Z' || peek() == 'z') {
        ++i_;
      } else if (peek() == '+' || peek() == '-') {
        // The offset must be "+HH:MM" or "-HH:MM" with the hour up to 23 and the minute up to 59.
        if (!digits_at(i_ + 1, 2) || peek(3) != ':' || !digits_at(i_ + 4, 2) || two_digits(i_ + 1) > 23 ||
            two_digits(i_ + 4) > 59) {
          return fail("invalid time offset");
        }
        i_ += 6;
      }
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // Digits of `base` with single underscores between them; appends the digits without underscores.
  static bool digit_run(std::string_view text, int base, std::string& out) {
    // Underscores must sit between digits: "1_000" gives "1000", while "_1", "1__0" and "1_" fail.
    // hex_digit_value serves every base, and d >= base turns away letters or digits outside it.
    if (text.empty()) return false;
    bool last_digit = false;
    for (const char c : text) {
      if (c == '_') {
        if (!last_digit) return false;
        last_digit = false;
        continue;
      }
      const int d = hex_digit_value(c);
      if (d < 0 || d >= base) return false;
      out += c;
      last_digit = true;
    }
    return last_digit;
  }

  Read<void> number(Value& v) {
    const Position at = pos();
    const std::size_t start = i_;
    // The token takes bare key characters, '+' and '.'; a sign ends it unless it opens the token
    // or follows e or E, so "1e-5" is one token.
    while (!eof() && (is_bare_key_char(peek()) || peek() == '+' || peek() == '.')) {
      // A sign only opens the literal or follows an exponent letter.
      if ((peek() == '+' || peek() == '-') && i_ > start && s_[i_ - 1] != 'e' && s_[i_ - 1] != 'E') break;
      ++i_;
    }
    std::string_view token = s_.substr(start, i_ - start);
    const auto invalid = [&] { return fail_at("invalid number", at); };
    bool negative = false;
    std::string_view body = token;
    const bool signed_literal = !body.empty() && (body[0] == '+' || body[0] == '-');
    if (signed_literal) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    // "inf" and "nan" with or without a sign are floats; the sign is applied afterwards.
    if (body == "inf" || body == "nan") {
      v.kind_ = Kind::floating;
      v.floating_ = body == "inf" ? HUGE_VAL : std::nan("");
      if (negative) v.floating_ = -v.floating_;
      return {};
    }
    int base = 10;
    // "0x", "0o" and "0b" set the base and may not be signed.
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_literal) return invalid();
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
    }
    // Only decimal text can be a float, so "0xE" stays a hex integer.
    const bool is_float = base == 10 && body.find_first_of(".eE") != std::string_view::npos;
    if (is_float) {
      // int-part [. digits] [e [sign] digits]
      const std::size_t exp = body.find_first_of("eE");
      std::string_view mantissa = body.substr(0, exp);
      std::string_view exponent = exp == std::string_view::npos ? std::string_view() : body.substr(exp + 1);
      const std::size_t dot = mantissa.find('.');
      std::string_view int_part = mantissa.substr(0, dot);
      std::string clean(negative ? "-" : "");
      if (!digit_run(int_part, 10, clean)) return invalid();
      // A leading zero in the integer part, as in "01.5", is refused; "0.5" is allowed.
      if (int_part.size() > 1 && int_part[0] == '0') return invalid();
      if (dot != std::string_view::npos) {
        clean += '.';
        if (!digit_run(mantissa.substr(dot + 1), 10, clean)) return invalid();
      }
      if (exp != std::string_view::npos) {
        clean += 'e';
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
          clean += exponent[0];
          exponent.remove_prefix(1);
        }
        if (!digit_run(exponent, 10, clean)) return invalid();
      }
      errno = 0;
      // strtod gets the literal without underscores; a result that overflows to infinity is
      // refused.
      const double d = std::strtod(clean.c_str(), nullptr);
      if (std::isinf(d)) return fail_at("floating-point number overflowed", at);
      v.kind_ = Kind::floating;
      v.floating_ = d;
      return {};
    }
    std::string digits;
    if (!digit_run(body, base, digits)) return invalid();
    // "00" or "012" in decimal is refused; a single "0" is allowed.
    if (base == 10 && digits.size() > 1 && digits[0] == '0') return invalid();
    unsigned __int128 magnitude = 0;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (const char c : digits) {
      const int d = hex_digit_value(c);
      // magnitude * base + d stays within 128 bits exactly when magnitude <= (max - d) / base, so
      // overflow is caught before the multiplication.
      if (magnitude > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
        return fail_at("integer number overflowed", at);
      }
      magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // A negative value may reach 2^127, one beyond the positive range of a signed 128-bit count.
    if (negative && magnitude > (static_cast<unsigned __int128>(1) << 127)) {
      return fail_at("integer number overflowed", at);
    }
    v.kind_ = Kind::integer;
    // "-0" is stored as a non-negative zero.
    v.integer_ = Integer{magnitude, negative && magnitude != 0};
    return {};
  }

  std::string_view s_;
  // i_ is the byte offset of the cursor; line_ is 1-based and line_start_ is the offset where the
  // current line begins, from which pos() derives the column.
  std::size_t i_ = 0;
  std::uint64_t line_ = 1;
  std::size_t line_start_ = 0;
};

Read<Value> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace kestrane::base::toml
