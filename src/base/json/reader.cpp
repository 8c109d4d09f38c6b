#include "base/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"
#include "base/json/arena.hpp"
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

using detail::Rep;
using detail::Tag;

// An object member while its object is open.
struct MemberRep {
  Rep key;
  Rep value;
};
static_assert(sizeof(MemberRep) == sizeof(Member));

std::string_view rep_text(const Rep& r) {
  if (r.tag == Tag::short_string) return {reinterpret_cast<const char*>(&r) + 2, r.small};
  return {static_cast<const char*>(r.w.p), r.size};
}

// A stack of representations moved in and out bitwise; it never destroys what it holds.
template <class T>
class RawStack {
 public:
  RawStack() = default;
  RawStack(const RawStack&) = delete;
  RawStack& operator=(const RawStack&) = delete;
  ~RawStack() { std::free(data_); }
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  std::size_t size() const { return size_; }
  T& push() {
    if (size_ == capacity_) grow();
    return data_[size_++];
  }
  void truncate(std::size_t n) { size_ = n; }
  // Lets go of the memory once it holds more than `keep` bytes (the stack must be empty).
  void trim(std::size_t keep) {
    if (capacity_ * sizeof(T) <= keep) return;
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    void* p = std::realloc(data_, capacity * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Parsed values wait on these stacks until their container closes; the container's block is then taken
// from the parse's arena at its final size and the values are moved into it. The stacks belong to the
// thread and are reused by every parse on it.
struct BuildFrame {
  bool object = false;
  std::size_t start = 0;    // first slot of this container on its stack
  std::size_t pending = 0;  // object: index of the member whose value is being read
  // Object with many members: open-addressed member slots (offset + 1, 0 = empty) for duplicate lookup.
  bool indexed = false;
  std::vector<std::uint32_t> table;
};

struct BuildStacks {
  RawStack<Rep> values;
  RawStack<MemberRep> members;
  std::vector<BuildFrame> frames;  // frames[0, depth) are open; the rest keep their table capacity
  std::size_t depth = 0;
};

// Objects up to this many members are searched linearly for duplicates.
constexpr std::size_t kIndexFrom = 16;
// A thread keeps at most this much stack capacity between parses.
constexpr std::size_t kKeepBytes = 256 * 1024;

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>()(key); }

void index_insert(BuildFrame& f, RawStack<MemberRep>& members, std::size_t offset) {
  const std::size_t mask = f.table.size() - 1;
  std::size_t i = key_hash(rep_text(members[f.start + offset].key)) & mask;
  while (f.table[i] != 0) i = (i + 1) & mask;
  f.table[i] = static_cast<std::uint32_t>(offset + 1);
}

void index_build(BuildFrame& f, RawStack<MemberRep>& members) {
  const std::size_t count = members.size() - f.start;
  std::size_t size = 64;
  while (size < count * 2 + 2) size *= 2;
  f.table.assign(size, 0);
  f.indexed = true;
  for (std::size_t k = 0; k < count; ++k) index_insert(f, members, k);
}

// Index on the members stack of the open object's member named `key`, or npos.
std::size_t find_member(BuildFrame& f, RawStack<MemberRep>& members, std::string_view key) {
  const std::size_t count = members.size() - f.start;
  if (!f.indexed) {
    if (count < kIndexFrom) {
      for (std::size_t i = f.start; i < members.size(); ++i) {
        if (rep_text(members[i].key) == key) return i;
      }
      return std::string_view::npos;
    }
    index_build(f, members);
  }
  const std::size_t mask = f.table.size() - 1;
  for (std::size_t i = key_hash(key) & mask; f.table[i] != 0; i = (i + 1) & mask) {
    const std::size_t at = f.start + f.table[i] - 1;
    if (rep_text(members[at].key) == key) return at;
  }
  return std::string_view::npos;
}

void index_added(BuildFrame& f, RawStack<MemberRep>& members) {
  if (!f.indexed) return;
  const std::size_t count = members.size() - f.start;
  if (count * 2 + 2 > f.table.size()) {
    index_build(f, members);
  } else {
    index_insert(f, members, count - 1);
  }
}

BuildStacks& build_stacks() {
  thread_local BuildStacks stacks;
  return stacks;
}

}  // namespace

// Counts the blocks a read_value hands out and gives them to the arena when it ends; on a fault, the
// values still on the stacks are destroyed (after the count, so the arena stays balanced) and the stacks
// return to their size at the start. The outermost read lets go of capacity beyond kKeepBytes.
class Reader::BuildScope {
 public:
  BuildScope(Reader& reader, BuildStacks& s)
      : reader_(reader), s_(s), values_(s.values.size()), members_(s.members.size()), depth_(s.depth) {}
  ~BuildScope() {
    reader_.flush_refs();
    for (std::size_t i = values_; i < s_.values.size(); ++i) {
      if (detail::owns_block(s_.values[i])) detail::destroy(s_.values[i]);
    }
    for (std::size_t i = members_; i < s_.members.size(); ++i) {
      if (detail::owns_block(s_.members[i].key)) detail::destroy(s_.members[i].key);
      if (detail::owns_block(s_.members[i].value)) detail::destroy(s_.members[i].value);
    }
    s_.values.truncate(values_);
    s_.members.truncate(members_);
    s_.depth = depth_;
    if (depth_ == 0) {
      s_.values.trim(kKeepBytes);
      s_.members.trim(kKeepBytes);
      for (BuildFrame& f : s_.frames) {
        if (f.table.capacity() * sizeof(std::uint32_t) > kKeepBytes) std::vector<std::uint32_t>().swap(f.table);
      }
    }
  }
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

  // Builds the next value straight from the text, with every check the stepwise reader makes but no fault
  // reports: false on any fault, and the caller reads the value again step by step for the exact message.
  // On success the reader stands after the value.
  bool build(Rep& result);

 private:
  bool string(const char*& p, Rep& out);
  bool number(const char*& p, Rep& out);
  // The next member of the innermost object: `p` stands on its key's opening quote.
  bool member(const char*& p);

  Reader& reader_;
  BuildStacks& s_;
  std::size_t values_;
  std::size_t members_;
  std::size_t depth_;
};

Reader::~Reader() {
  if (arena_ != nullptr) arena_->release(1);
}

void Reader::flush_refs() {
  if (pending_refs_ != 0) arena_->add_refs(pending_refs_);
  pending_refs_ = 0;
}

void* Reader::block(std::size_t header, std::size_t payload) {
  if (arena_ == nullptr) arena_ = detail::Arena::create(text_.size() - pos_);
  ++pending_refs_;
  return detail::allocate_block(arena_, header, payload);
}

Rep Reader::string_rep(std::string_view text) {
  String s;
  if (text.size() <= detail::kInlineChars) {
    s.assign_rep(text, nullptr);
  } else {
    if (arena_ == nullptr) arena_ = detail::Arena::create(text_.size() - pos_);
    s.assign_rep(text, arena_);
    ++pending_refs_;
  }
  const Rep r = s.r_;
  s.clear_rep();
  return r;
}

Rep Reader::container_rep(Tag tag, const void* items, std::size_t count, std::size_t item_size) {
  Rep r{};
  r.tag = tag;
  if (count == 0) return r;
  void* p = block(detail::kContainerHeader, count * item_size);
  *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16) = count;
  std::memcpy(p, items, count * item_size);
  r.size = static_cast<std::uint32_t>(count);
  r.w.p = p;
  return r;
}

namespace {

const char* skip_space(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
  return p;
}

#if defined(__SSE2__)
// Masks keeping the first n bytes of 16.
struct KeepMasks {
  alignas(16) std::uint8_t bytes[17][16];
  constexpr KeepMasks() : bytes{} {
    for (int n = 0; n <= 16; ++n) {
      for (int i = 0; i < n; ++i) bytes[n][i] = 0xFF;
    }
  }
};
constexpr KeepMasks kKeep;
#endif

// Exact powers of ten as doubles: a decimal with at most 15 significant digits scaled by one of these is
// rounded once, as the full conversion would round it.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

Rep number_rep(const Number& n) {
  Rep r{};
  switch (n.v.index()) {
    case 0:
      r.tag = Tag::u64;
      r.w.u = std::get<0>(n.v);
      break;
    case 1:
      r.tag = Tag::i64;
      r.w.i = std::get<1>(n.v);
      break;
    default:
      r.tag = Tag::dbl;
      r.w.d = std::get<2>(n.v);
      break;
  }
  return r;
}

bool same_key(const Rep& a, const Rep& b) {
  if (b.tag == Tag::short_string) return std::memcmp(&a, &b, sizeof(Rep)) == 0;
  return a.tag == Tag::long_string && a.size == b.size && std::memcmp(a.w.p, b.w.p, b.size) == 0;
}

}  // namespace

// `p` stands after the opening quote.
bool Reader::BuildScope::string(const char*& p, Rep& out) {
  const char* const begin = reader_.text_.data();
  const char* const end = begin + reader_.text_.size();
  const char* q = p;
#if defined(__SSE2__)
  if (end - p >= 16) {
    // Most keys and many values: the closing quote within 14 bytes and nothing special before it. The
    // value is the loaded bytes moved up past the tag and length, cut after the text.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int special = _mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
    if (special == 0) {
      q = p + 16;
    } else {
      const auto n = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(special)));
      if (p[n] == '"' && n <= detail::kInlineChars) {
        __m128i r = _mm_and_si128(_mm_slli_si128(v, 2), _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.bytes[n + 2])));
        r = _mm_or_si128(r, _mm_cvtsi32_si128(static_cast<int>(static_cast<unsigned>(Tag::short_string) | (n << 8))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&out), r);
        p += n + 1;
        return true;
      }
      q = p + n;
    }
  }
#endif
  while (true) {
    q = begin + plain_run(reader_.text_, static_cast<std::size_t>(q - begin));
    if (q == end) return false;
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      reader_.pos_ = static_cast<std::size_t>(q - begin);  // sizes the arena by what is left to read
      out = reader_.string_rep(std::string_view(p, static_cast<std::size_t>(q - p)));
      p = q + 1;
      return true;
    }
    if (c == '\\') {
      // Escapes: the stepwise scanner unescapes into the reader's scratch text.
      reader_.pos_ = static_cast<std::size_t>(p - 1 - begin);
      auto text = reader_.scan_string();
      if (!text) return false;
      out = reader_.string_rep(*text);
      p = begin + reader_.pos_;
      return true;
    }
    if (c < 0x80) return false;  // a control character
    const std::size_t len = utf8_sequence(reader_.text_, static_cast<std::size_t>(q - begin));
    if (len == 0) return false;
    q += len;
  }
}

// `p` stands on '-' or a digit.
bool Reader::BuildScope::number(const char*& p, Rep& out) {
  const char* const begin = reader_.text_.data();
  const char* const end = begin + reader_.text_.size();
  const char* q = p;
  const bool negative = *q == '-';
  if (negative) ++q;
  if (q == end || !is_ascii_digit(*q)) return false;
  std::uint64_t m = 0;
  const char* const digits = q;
  if (*q == '0') {
    ++q;
    if (q != end && is_ascii_digit(*q)) return false;
  } else {
    while (q != end && is_ascii_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  }
  std::size_t count = static_cast<std::size_t>(q - digits);
  const bool fraction = q != end && *q == '.';
  const bool exponent_follows = q != end && (*q | 0x20) == 'e';
  if (!fraction && !exponent_follows && count <= 19) {
    out = Rep{};
    if (!negative) {
      out.tag = Tag::u64;
      out.w.u = m;
    } else if (m == 0) {
      out.tag = Tag::dbl;
      out.w.d = -0.0;
    } else if (m <= std::uint64_t{1} << 63) {
      out.tag = Tag::i64;
      out.w.i = static_cast<std::int64_t>(0 - m);
    } else {
      goto full;
    }
    p = q;
    return true;
  }
  if (count <= 19) {
    int scale = 0;
    if (fraction) {
      ++q;
      if (q == end || !is_ascii_digit(*q)) return false;
      const char* const first = q;
      while (q != end && is_ascii_digit(*q)) {
        if (count < 19) m = m * 10 + static_cast<unsigned>(*q - '0');
        ++q;
        ++count;
      }
      scale = -static_cast<int>(q - first);
    }
    if (q != end && (*q | 0x20) == 'e') {
      ++q;
      bool minus = false;
      if (q != end && (*q == '+' || *q == '-')) minus = *q++ == '-';
      if (q == end || !is_ascii_digit(*q)) return false;
      int e = 0;
      while (q != end && is_ascii_digit(*q)) {
        if (e < 100000) e = e * 10 + (*q - '0');
        ++q;
      }
      scale += minus ? -e : e;
    }
    if (count <= 19 && m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double d = static_cast<double>(m);
      d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      out = Rep{};
      out.tag = Tag::dbl;
      out.w.d = negative ? -d : d;
      p = q;
      return true;
    }
  }
full:
  // Long, large or far-scaled numbers: the stepwise scanner's exact conversion.
  reader_.pos_ = static_cast<std::size_t>(p - begin);
  auto n = reader_.scan_number();
  if (!n) return false;
  out = number_rep(*n);
  p = begin + reader_.pos_;
  return true;
}

bool Reader::BuildScope::member(const char*& p) {
  if (*p != '"') return false;
  ++p;
  Rep key;
  if (!string(p, key)) return false;
  BuildStacks& s = s_;
  BuildFrame& f = s.frames[s.depth - 1];
  std::size_t existing = std::string_view::npos;
  if (!f.indexed && s.members.size() - f.start < kIndexFrom) {
    for (std::size_t i = f.start; i < s.members.size(); ++i) {
      if (same_key(s.members[i].key, key)) {
        existing = i;
        break;
      }
    }
  } else {
    existing = find_member(f, s.members, rep_text(key));
  }
  if (existing == std::string_view::npos) {
    MemberRep& m = s.members.push();
    m.key = key;
    m.value = Rep{};
    f.pending = s.members.size() - 1;
    index_added(f, s.members);
    return true;
  }
  // The key given again: count what was handed out before letting go of anything, so the arena never
  // counts below the blocks still alive.
  reader_.flush_refs();
  if (detail::owns_block(key)) detail::destroy(key);
  if (reader_.options_.duplicate_keys == DuplicateKeys::refuse) return false;
  // Last one wins, in the first one's place.
  if (detail::owns_block(s.members[existing].value)) detail::destroy(s.members[existing].value);
  s.members[existing].value = Rep{};
  f.pending = existing;
  return true;
}

bool Reader::BuildScope::build(Rep& result) {
  BuildStacks& s = s_;
  const char* const begin = reader_.text_.data();
  const char* const end = begin + reader_.text_.size();
  const char* p = begin + reader_.pos_;
  const std::size_t base = s.depth;
  std::size_t depth = reader_.depth_;
  if (reader_.colon_pending_) {
    p = skip_space(p, end);
    if (p == end || *p != ':') return false;
    ++p;
  }
  // A finished value goes to the open array's next slot, the pending member, or the result.
  auto place = [&](const Rep& r) {
    if (s.depth == base) {
      result = r;
      return;
    }
    const BuildFrame& parent = s.frames[s.depth - 1];
    if (parent.object) {
      s.members[parent.pending].value = r;
    } else {
      s.values.push() = r;
    }
  };
  // A member's key and its colon; `p` stands on the key's opening quote.
  auto key = [&] {
    if (!member(p)) return false;
    p = skip_space(p, end);
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  auto literal = [&](std::string_view word, Tag tag) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    Rep r{};
    r.tag = tag;
    place(r);
    return true;
  };
  auto open = [&](bool object) {
    if (s.depth == s.frames.size()) s.frames.emplace_back();
    BuildFrame& f = s.frames[s.depth++];
    f.object = object;
    f.start = object ? s.members.size() : s.values.size();
    f.indexed = false;
    ++depth;
  };
  auto close = [&]() {
    reader_.pos_ = static_cast<std::size_t>(p - begin);  // sizes the arena by what is left to read
    const BuildFrame& f = s.frames[s.depth - 1];
    const std::size_t start = f.start;
    const bool object = f.object;
    --s.depth;
    --depth;
    Rep r;
    if (object) {
      r = reader_.container_rep(Tag::object, s.members.data() + start, s.members.size() - start, sizeof(MemberRep));
      s.members.truncate(start);
    } else {
      r = reader_.container_rep(Tag::array, s.values.data() + start, s.values.size() - start, sizeof(Rep));
      s.values.truncate(start);
    }
    place(r);
  };

  while (true) {
    // A value.
    p = skip_space(p, end);
    if (p == end) return false;
    Rep r;
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (depth >= kMaxDepth) return false;
        open(object);
        p = skip_space(p + 1, end);
        if (p == end) return false;
        if (*p == (object ? '}' : ']')) {
          ++p;
          close();
          break;
        }
        if (object && !key()) return false;
        continue;
      }
      case '"':
        ++p;
        if (!string(p, r)) return false;
        place(r);
        break;
      case 't':
        if (!literal("true", Tag::true_)) return false;
        break;
      case 'f':
        if (!literal("false", Tag::false_)) return false;
        break;
      case 'n':
        if (!literal("null", Tag::null)) return false;
        break;
      default:
        if (*p != '-' && !is_ascii_digit(*p)) return false;
        if (!number(p, r)) return false;
        place(r);
        break;
    }
    // After a value: close what is complete, up to the next value to read.
    while (true) {
      if (s.depth == base) {
        reader_.pos_ = static_cast<std::size_t>(p - begin);
        reader_.colon_pending_ = false;
        return true;
      }
      p = skip_space(p, end);
      if (p == end) return false;
      const char c = *p++;
      if (c == ',') {
        p = skip_space(p, end);
        if (p == end) return false;
        if (s.frames[s.depth - 1].object && !key()) return false;
        break;
      }
      if (c != (s.frames[s.depth - 1].object ? '}' : ']')) return false;
      close();
    }
  }
}

Read<Value> Reader::read_value() {
  BuildStacks& s = build_stacks();
  {
    BuildScope scope(*this, s);
    Rep r;
    const std::size_t start = pos_;
    if (scope.build(r)) {
      Value v;
      v.r_ = r;
      return v;
    }
    pos_ = start;
  }
  // What the failed attempt built is gone; its memory goes with the arena once no earlier value holds it.
  if (arena_ != nullptr) {
    arena_->release(1);
    arena_ = nullptr;
  }
  const BuildScope scope(*this, s);
  const std::size_t base = s.depth;
  Rep top_level{};
  // Where the next finished value goes: the open array's next slot, the pending member, or the result.
  auto slot_for = [&]() -> Rep& {
    if (s.depth == base) return top_level;
    const BuildFrame& parent = s.frames[s.depth - 1];
    return parent.object ? s.members[parent.pending].value : s.values.push();
  };
  auto result = [&]() {
    Value v;
    v.r_ = top_level;
    return v;
  };
  while (true) {
    KESTRANE_TRY_ASSIGN(Kind k, peek());
    switch (k) {
      case Kind::null:
        KESTRANE_TRY(read_null());
        slot_for() = Rep{};
        break;
      case Kind::boolean: {
        KESTRANE_TRY_ASSIGN(bool b, read_bool());
        Rep& slot = slot_for();
        slot = Rep{};
        slot.tag = b ? Tag::true_ : Tag::false_;
        break;
      }
      case Kind::number: {
        KESTRANE_TRY_ASSIGN(Number num, scan_number());
        slot_for() = number_rep(num);
        break;
      }
      case Kind::string: {
        KESTRANE_TRY_ASSIGN(std::string_view str, scan_string());
        const Rep r = string_rep(str);
        slot_for() = r;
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
      if (s.depth == base) return result();
      BuildFrame& top = s.frames[s.depth - 1];
      if (top.object) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (key) {
          const std::size_t existing = find_member(top, s.members, *key);
          if (existing == std::string_view::npos) {
            const Rep k_rep = string_rep(*key);
            MemberRep& m = s.members.push();
            m.key = k_rep;
            m.value = Rep{};
            top.pending = s.members.size() - 1;
            index_added(top, s.members);
          } else {
            if (options_.duplicate_keys == DuplicateKeys::refuse) return err(error_here(duplicate_field(*key).message()));
            // Last one wins, in the first one's place. Its old value goes now: count what was handed out
            // first, so the arena never counts below the blocks still alive.
            flush_refs();
            if (detail::owns_block(s.members[existing].value)) detail::destroy(s.members[existing].value);
            top.pending = existing;
          }
          break;
        }
        const std::size_t start = top.start;
        --s.depth;
        const Rep r = container_rep(Tag::object, s.members.data() + start, s.members.size() - start, sizeof(MemberRep));
        s.members.truncate(start);
        slot_for() = r;
        continue;
      }
      KESTRANE_TRY_ASSIGN(bool more, next_element());
      if (more) break;
      const std::size_t start = top.start;
      --s.depth;
      // The elements leave the values stack before the array takes its slot there.
      const Rep r = container_rep(Tag::array, s.values.data() + start, s.values.size() - start, sizeof(Rep));
      s.values.truncate(start);
      slot_for() = r;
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
  switch (v->tag()) {
    case detail::Tag::u64: return Number{v->raw_u64()};
    case detail::Tag::i64: return Number{v->raw_i64()};
    case detail::Tag::dbl: return Number{v->raw_double()};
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
    pending_ = &member.value;
    return std::optional<std::string_view>(member.key.view());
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
