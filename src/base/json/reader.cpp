#include "base/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "base/bytes/large_buffer.hpp"
#include "base/json/record.hpp"
#include "base/utf8.hpp"

namespace kestrane::base::json {

using base::err;

Value Number::to_value() const {
  switch (v.index()) {
    case 0: return Value(std::get<0>(v));
    case 1: return Value(std::get<1>(v));
    default: return Value(std::get<2>(v));
  }
}

std::string Number::describe(bool concealed) const {
  if (concealed) return v.index() == 2 ? "floating point" : "integer";
  switch (v.index()) {
    case 0: return describe_integer(std::get<0>(v));
    case 1: return describe_integer(std::get<1>(v));
    default: return describe_float(std::get<2>(v));
  }
}

namespace {

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash, 3 control, 4 non-ASCII lead or stray.
constexpr std::array<std::uint8_t, 256> make_string_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
constexpr auto kStringClass = make_string_table();

// Offset of the first byte at or after `i` that is not plain ASCII inside a string (quote, backslash,
// control or non-ASCII), or text.size(). Sixteen bytes at a time where SSE2 is there: base64 bodies and
// URLs are long runs of plain bytes.
std::size_t plain_run(std::string_view text, std::size_t i) {
  const char* p = text.data() + i;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80..0xFF are negative, so "< 0x20" catches them along with controls.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return static_cast<std::size_t>(p - text.data()) + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p != end && kStringClass[static_cast<unsigned char>(*p)] == 0) ++p;
  return static_cast<std::size_t>(p - text.data());
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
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

// Length of a valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    if (!cont(b1) || !cont(at(2))) return 0;
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    if (!cont(b1) || !cont(at(2)) || !cont(at(3))) return 0;
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

std::string_view kind_phrase(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::number: return "a number";
    case Kind::string: return "a string";
    case Kind::array: return "a sequence";
    default: return "a map";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  return Error(std::string(message), position_of(text_, offset));
}
Error Reader::error_here(std::string_view message) const { return error_at(pos_, message); }
Error Reader::error_peek(std::string_view message) const {
  return error_at(std::min(text_.size(), pos_ + 1), message);
}

std::optional<Position> Reader::position() const { return position_of(text_, pos_); }

std::optional<Position> Reader::peek_position() {
  skip_ws();
  return position_of(text_, std::min(text_.size(), pos_ + 1));
}

bool Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size();
}

Read<void> Reader::prepare() {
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
    if (text_[pos_++] != c) return err(error_here(syntax::expected_ident));
  }
  return {};
}

Read<void> Reader::read_null() {
  KESTRANE_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::null) return err(Error(std::string("expected null, found ") + std::string(kind_phrase(k))));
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
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) return err(error_here(syntax::eof_value));
    if (!is_ascii_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
  }
  const std::size_t int_start = pos_;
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
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (!negative) return Number{magnitude};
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
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses both overflow and underflow; underflow reads as zero of the sign given.
    std::string copy(first, last);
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
    switch (kStringClass[static_cast<unsigned char>(text_[pos_])]) {
      case 1: {  // closing quote
        std::size_t end = pos_++;
        if (!escaped) return text_.substr(start, end - start);
        if (!keep) return std::string_view();
        scratch_.append(text_.data() + run, end - run);
        return std::string_view(scratch_);
      }
      case 3:
        ++pos_;
        return err(error_here(syntax::control_character));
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
        if (!escaped) {
          escaped = true;
          scratch_.clear();
        }
        if (keep) scratch_.append(text_.data() + run, pos_ - run);
        ++pos_;
        if (pos_ >= n) return err(error_here(syntax::eof_string));
        char e = text_[pos_++];
        switch (e) {
          case '"': if (keep) scratch_ += '"'; break;
          case '\\': if (keep) scratch_ += '\\'; break;
          case '/': if (keep) scratch_ += '/'; break;
          case 'b': if (keep) scratch_ += '\b'; break;
          case 'f': if (keep) scratch_ += '\f'; break;
          case 'n': if (keep) scratch_ += '\n'; break;
          case 'r': if (keep) scratch_ += '\r'; break;
          case 't': if (keep) scratch_ += '\t'; break;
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
            KESTRANE_TRY_ASSIGN(char32_t c, hex4());
            if (c >= 0xDC00 && c <= 0xDFFF) return err(error_here(syntax::lone_leading_surrogate));
            if (c >= 0xD800 && c <= 0xDBFF) {
              if (n - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return err(error_here(syntax::lone_leading_surrogate));
              }
              pos_ += 2;
              KESTRANE_TRY_ASSIGN(char32_t low, hex4());
              if (low < 0xDC00 || low > 0xDFFF) return err(error_here(syntax::lone_leading_surrogate));
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            }
            if (keep) append_utf8(scratch_, c);
            break;
          }
          default:
            return err(error_here(syntax::invalid_escape));
        }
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
  if (depth_ >= kMaxDepth) return err(error_peek(syntax::recursion_limit));
  ++pos_;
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
    if (!consume_end) return err(error_peek(syntax::trailing_characters));
    return true;
  }
  if (c != ',') return err(error_peek(syntax::expected_list_comma_or_end));
  ++pos_;
  if (!skip_ws()) return err(error_peek(syntax::eof_value));
  if (text_[pos_] == ']') return err(error_peek(syntax::trailing_comma));
  if (!consume_end) return err(error_peek(syntax::trailing_characters));
  return true;
}

Read<bool> Reader::next_element() {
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
  if (c != '"') return err(error_peek(syntax::key_must_be_string));
  KESTRANE_TRY_ASSIGN(std::string_view key, scan_string());
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

Read<void> Reader::skip_value() {
  const std::size_t base = depth_;
  while (true) {
    KESTRANE_TRY_ASSIGN(Kind k, peek());
    switch (k) {
      case Kind::null: KESTRANE_TRY(read_null()); break;
      case Kind::boolean: KESTRANE_TRY(read_bool()); break;
      case Kind::number: KESTRANE_TRY(scan_number()); break;
      case Kind::string: KESTRANE_TRY(skip_string()); break;
      case Kind::array: KESTRANE_TRY(enter(false)); break;
      case Kind::object: KESTRANE_TRY(enter(true)); break;
    }
    // Find the next value to skip, or return once the value is complete.
    while (depth_ > base) {
      if (frames_[depth_ - 1].object) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (key) break;
      } else {
        KESTRANE_TRY_ASSIGN(bool more, next_element());
        if (more) break;
      }
    }
    if (depth_ == base) return {};
  }
}

namespace {

// Parsed values wait on these stacks until their container closes; the container is then allocated once
// at its final size and the values are moved into it. The stacks belong to the thread and are reused by
// every parse on it, so a parse allocates only the values themselves.
struct BuildFrame {
  bool object = false;
  std::size_t start = 0;    // first slot of this container on its stack
  std::size_t pending = 0;  // object: index of the member whose value is being read
  // Object with many members: open-addressed member slots (offset + 1, 0 = empty) for duplicate lookup.
  bool indexed = false;
  std::vector<std::uint32_t> table;
};

struct BuildStacks {
  std::vector<Value> values;
  std::vector<Object::Member> members;
  std::vector<BuildFrame> frames;  // frames[0, depth) are open; the rest keep their table capacity
  std::size_t depth = 0;
};

// Objects up to this many members are searched linearly for duplicates.
constexpr std::size_t kIndexFrom = 16;
// A thread keeps at most this much stack capacity between parses.
constexpr std::size_t kKeepBytes = 256 * 1024;

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>()(key); }

void index_insert(BuildFrame& f, const std::vector<Object::Member>& members, std::size_t offset) {
  const std::size_t mask = f.table.size() - 1;
  std::size_t i = key_hash(members[f.start + offset].first) & mask;
  while (f.table[i] != 0) i = (i + 1) & mask;
  f.table[i] = static_cast<std::uint32_t>(offset + 1);
}

void index_build(BuildFrame& f, const std::vector<Object::Member>& members) {
  const std::size_t count = members.size() - f.start;
  std::size_t size = 64;
  while (size < count * 2 + 2) size *= 2;
  f.table.assign(size, 0);
  f.indexed = true;
  for (std::size_t k = 0; k < count; ++k) index_insert(f, members, k);
}

// Index on the members stack of the open object's member named `key`, or npos.
std::size_t find_member(BuildFrame& f, const std::vector<Object::Member>& members, std::string_view key) {
  const std::size_t count = members.size() - f.start;
  if (!f.indexed) {
    if (count < kIndexFrom) {
      for (std::size_t i = f.start; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return std::string_view::npos;
    }
    index_build(f, members);
  }
  const std::size_t mask = f.table.size() - 1;
  for (std::size_t i = key_hash(key) & mask; f.table[i] != 0; i = (i + 1) & mask) {
    const std::size_t at = f.start + f.table[i] - 1;
    if (members[at].first == key) return at;
  }
  return std::string_view::npos;
}

void add_member(BuildFrame& f, std::vector<Object::Member>& members, std::string_view key) {
  members.emplace_back(std::string(key), Value());
  f.pending = members.size() - 1;
  if (f.indexed) {
    const std::size_t count = members.size() - f.start;
    if (count * 2 + 2 > f.table.size()) {
      index_build(f, members);
    } else {
      index_insert(f, members, count - 1);
    }
  }
}

BuildStacks& build_stacks() {
  thread_local BuildStacks stacks;
  return stacks;
}

// Restores the stacks to their size at the start of a read_value (after a fault the open containers'
// values are dropped), and lets go of capacity beyond kKeepBytes once the outermost read ends.
class StacksScope {
 public:
  explicit StacksScope(BuildStacks& s) : s_(s), values_(s.values.size()), members_(s.members.size()), depth_(s.depth) {}
  ~StacksScope() {
    s_.values.resize(values_);
    s_.members.resize(members_);
    s_.depth = depth_;
    if (depth_ == 0) {
      if (s_.values.capacity() * sizeof(Value) > kKeepBytes) std::vector<Value>().swap(s_.values);
      if (s_.members.capacity() * sizeof(Object::Member) > kKeepBytes) std::vector<Object::Member>().swap(s_.members);
      for (BuildFrame& f : s_.frames) {
        if (f.table.capacity() * sizeof(std::uint32_t) > kKeepBytes) std::vector<std::uint32_t>().swap(f.table);
      }
    }
  }
  StacksScope(const StacksScope&) = delete;
  StacksScope& operator=(const StacksScope&) = delete;

 private:
  BuildStacks& s_;
  std::size_t values_;
  std::size_t members_;
  std::size_t depth_;
};

}  // namespace

Read<Value> Reader::read_value() {
  BuildStacks& s = build_stacks();
  const StacksScope scope(s);
  const std::size_t base = s.depth;
  Value top_level;
  // Where the next finished value goes: the open array's next slot, the pending member, or the result.
  auto slot_for = [&]() -> Value& {
    if (s.depth == base) return top_level;
    const BuildFrame& parent = s.frames[s.depth - 1];
    return parent.object ? s.members[parent.pending].second : s.values.emplace_back();
  };
  while (true) {
    KESTRANE_TRY_ASSIGN(Kind k, peek());
    switch (k) {
      case Kind::null:
        KESTRANE_TRY(read_null());
        slot_for().v_.emplace<std::nullptr_t>();
        break;
      case Kind::boolean: {
        KESTRANE_TRY_ASSIGN(bool b, read_bool());
        slot_for().v_.emplace<bool>(b);
        break;
      }
      case Kind::number: {
        KESTRANE_TRY_ASSIGN(Number num, scan_number());
        Value& slot = slot_for();
        switch (num.v.index()) {
          case 0: slot.v_.emplace<std::uint64_t>(std::get<0>(num.v)); break;
          case 1: slot.v_.emplace<std::int64_t>(std::get<1>(num.v)); break;
          default: slot.v_.emplace<double>(std::get<2>(num.v)); break;
        }
        break;
      }
      case Kind::string: {
        KESTRANE_TRY_ASSIGN(std::string_view str, scan_string());
        if (!str.empty() && str.data() == scratch_.data()) {
          slot_for().v_.emplace<std::string>(std::move(scratch_));  // an unescaped copy already: hand it over
          scratch_ = std::string();
        } else if (str.size() >= kLargeBuffer) {
          slot_for().v_.emplace<std::string>(copy_large(str));
        } else {
          slot_for().v_.emplace<std::string>(str);
        }
        break;
      }
      case Kind::array:
      case Kind::object: {
        const bool object = k == Kind::object;
        KESTRANE_TRY(enter(object));
        if (s.depth == s.frames.size()) s.frames.emplace_back();
        BuildFrame& f = s.frames[s.depth++];
        f.object = object;
        f.start = object ? s.members.size() : s.values.size();
        f.indexed = false;
        break;
      }
    }
    // Close finished containers into their slots and find the next value to read.
    while (true) {
      if (s.depth == base) return top_level;
      BuildFrame& top = s.frames[s.depth - 1];
      if (top.object) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (key) {
          const std::size_t existing = find_member(top, s.members, *key);
          if (existing == std::string_view::npos) {
            add_member(top, s.members, *key);
          } else {
            if (options_.duplicate_keys == DuplicateKeys::refuse) return err(error_here(duplicate_field(*key).message()));
            top.pending = existing;  // last one wins, in the first one's place
          }
          break;
        }
        const std::size_t start = top.start;
        --s.depth;
        Object& o = slot_for().v_.emplace<Object>();
        auto first = s.members.begin() + static_cast<std::ptrdiff_t>(start);
        o.members_.assign(std::make_move_iterator(first), std::make_move_iterator(s.members.end()));
        s.members.erase(first, s.members.end());
        continue;
      }
      KESTRANE_TRY_ASSIGN(bool more, next_element());
      if (more) break;
      const std::size_t start = top.start;
      --s.depth;
      // The elements leave the values stack before the array takes its slot there.
      auto first = s.values.begin() + static_cast<std::ptrdiff_t>(start);
      Array a(std::make_move_iterator(first), std::make_move_iterator(s.values.end()));
      s.values.erase(first, s.values.end());
      slot_for().v_.emplace<Array>(std::move(a));
    }
  }
}

Read<void> Reader::finish() {
  if (skip_ws()) return err(error_peek(syntax::trailing_characters));
  return {};
}

// ---------------------------------------------------------------------------------------------------
// ValueReader

ValueReader::ValueReader(const Value& root) : root_(&root), pending_(&root) {}

Read<const Value*> ValueReader::take() {
  if (pending_ == nullptr) return err(Error(std::string(syntax::eof_value)));
  const Value* v = pending_;
  pending_ = nullptr;
  return v;
}

Error ValueReader::mismatch(const Value& found, std::string_view expected) const {
  return invalid_type(describe(found, conceals_values()), expected);
}

Read<Kind> ValueReader::peek() {
  if (pending_ == nullptr) return err(Error(std::string(syntax::eof_value)));
  return pending_->kind();
}

Read<void> ValueReader::read_null() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_null()) return err(mismatch(*v, "null"));
  return {};
}

Read<bool> ValueReader::read_bool() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_bool()) return err(mismatch(*v, "a boolean"));
  return *v->as_bool();
}

Read<Number> ValueReader::read_number() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  switch (v->storage().index()) {
    case 2: return Number{std::get<std::uint64_t>(v->storage())};
    case 3: return Number{std::get<std::int64_t>(v->storage())};
    case 4: return Number{std::get<double>(v->storage())};
    default: return err(mismatch(*v, "a number"));
  }
}

Read<std::string_view> ValueReader::read_string() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_string()) return err(mismatch(*v, "a string"));
  return std::string_view(*v->as_string());
}

Read<void> ValueReader::begin_array() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_array()) return err(mismatch(*v, "a sequence"));
  frames_.push_back(Frame{v, 0});
  return {};
}

Read<bool> ValueReader::next_element() {
  if (frames_.empty() || !frames_.back().container->is_array()) return err(Error("not inside an array"));
  Frame& f = frames_.back();
  const Array& a = *f.container->as_array();
  if (f.next < a.size()) {
    pending_ = &a[f.next++];
    return true;
  }
  frames_.pop_back();
  return false;
}

Read<void> ValueReader::end_array() {
  if (frames_.empty() || !frames_.back().container->is_array()) return err(Error("not inside an array"));
  const Array& a = *frames_.back().container->as_array();
  if (frames_.back().next < a.size()) return err(invalid_length(a.size(), "fewer elements in array"));
  frames_.pop_back();
  return {};
}

Read<void> ValueReader::begin_object() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  if (!v->is_object()) return err(mismatch(*v, "a map"));
  frames_.push_back(Frame{v, 0});
  return {};
}

Read<std::optional<std::string_view>> ValueReader::next_key() {
  if (frames_.empty() || !frames_.back().container->is_object()) return err(Error("not inside an object"));
  Frame& f = frames_.back();
  const Object& o = *f.container->as_object();
  if (f.next < o.size()) {
    const auto& member = *(o.begin() + static_cast<std::ptrdiff_t>(f.next++));
    pending_ = &member.second;
    return std::optional<std::string_view>(member.first);
  }
  frames_.pop_back();
  return std::optional<std::string_view>();
}

Read<void> ValueReader::skip_value() {
  KESTRANE_TRY(take());
  return {};
}

Read<Value> ValueReader::read_value() {
  KESTRANE_TRY_ASSIGN(const Value* v, take());
  return *v;
}

// ---------------------------------------------------------------------------------------------------

Read<Value> parse(std::string_view text, ParseOptions options) {
  Reader in(text, options);
  KESTRANE_TRY_ASSIGN(Value v, in.read_value());
  KESTRANE_TRY(in.finish());
  return v;
}

}  // namespace kestrane::base::json
