#include "base/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_set>

#include "base/json/record.hpp"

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

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::number;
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
    if (!is_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
  }
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return err(error_here(syntax::eof_value));
    if (!is_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return err(error_here(syntax::eof_value));
    if (!is_digit(text_[pos_])) return err(error_peek(syntax::invalid_number));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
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
    while (pos_ < n && kStringClass[static_cast<unsigned char>(text_[pos_])] == 0) ++pos_;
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
                int h = hex_digit(text_[pos_++]);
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
  if (frames_.size() >= kMaxDepth) return err(error_peek(syntax::recursion_limit));
  ++pos_;
  frames_.push_back(Frame{object, true});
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
  Frame& f = frames_.back();
  if (!skip_ws()) return err(error_peek(syntax::eof_list));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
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
  if (frames_.empty() || frames_.back().object) return err(Error("not inside an array"));
  return step_array(true);
}

Read<void> Reader::end_array() {
  if (frames_.empty() || frames_.back().object) return err(Error("not inside an array"));
  KESTRANE_TRY(step_array(false));
  return {};
}

Read<std::optional<std::string_view>> Reader::next_key() {
  if (frames_.empty() || !frames_.back().object) return err(Error("not inside an object"));
  KESTRANE_TRY(prepare());
  Frame& f = frames_.back();
  if (!skip_ws()) return err(error_peek(syntax::eof_object));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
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
  const std::size_t base = frames_.size();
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
    while (frames_.size() > base) {
      if (frames_.back().object) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (key) break;
      } else {
        KESTRANE_TRY_ASSIGN(bool more, next_element());
        if (more) break;
      }
    }
    if (frames_.size() == base) return {};
  }
}

namespace {

// Duplicate-key detection for large objects under construction: a set of member indices, hashed and
// compared by key text (heterogeneous lookup by string_view).
struct KeyIndex {
  struct Hash {
    using is_transparent = void;
    const Object* object;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>()((object->begin() + static_cast<std::ptrdiff_t>(i))->first); }
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Eq {
    using is_transparent = void;
    const Object* object;
    std::string_view key(std::size_t i) const { return (object->begin() + static_cast<std::ptrdiff_t>(i))->first; }
    bool operator()(std::size_t a, std::size_t b) const { return key(a) == key(b); }
    bool operator()(std::string_view a, std::size_t b) const { return a == key(b); }
    bool operator()(std::size_t a, std::string_view b) const { return key(a) == b; }
  };
  std::unordered_set<std::size_t, Hash, Eq> set;
  explicit KeyIndex(const Object* o) : set(16, Hash{o}, Eq{o}) {}
};

constexpr std::size_t kIndexFrom = 16;

struct Building {
  Value container;
  std::string key;  // pending key of an object member
  std::unique_ptr<KeyIndex> index;
};

}  // namespace

Read<Value> Reader::read_value() {
  std::vector<Building> stack;
  const std::size_t base = frames_.size();
  Value done;
  while (true) {
    KESTRANE_TRY_ASSIGN(Kind k, peek());
    bool have = true;
    switch (k) {
      case Kind::null:
        KESTRANE_TRY(read_null());
        done = Value();
        break;
      case Kind::boolean: {
        KESTRANE_TRY_ASSIGN(bool b, read_bool());
        done = Value(b);
        break;
      }
      case Kind::number: {
        KESTRANE_TRY_ASSIGN(Number num, scan_number());
        done = num.to_value();
        break;
      }
      case Kind::string: {
        KESTRANE_TRY_ASSIGN(std::string_view s, scan_string());
        if (!s.empty() && s.data() == scratch_.data()) {
          done = Value(std::move(scratch_));  // an unescaped copy already: hand it over instead of copying
          scratch_ = std::string();
        } else {
          done = Value(std::string(s));
        }
        break;
      }
      case Kind::array:
        KESTRANE_TRY(enter(false));
        stack.push_back(Building{Value(Array{}), {}, nullptr});
        have = false;
        break;
      case Kind::object:
        KESTRANE_TRY(enter(true));
        stack.push_back(Building{Value(Object{}), {}, nullptr});
        have = false;
        break;
    }
    // Attach finished values to their parents and find the next value to read.
    while (true) {
      if (have) {
        if (stack.empty()) return done;
        Building& parent = stack.back();
        if (Array* a = parent.container.as_array()) {
          a->push_back(std::move(done));
        } else {
          Object* o = parent.container.as_object();
          if (!parent.index && o->size() >= kIndexFrom) {
            parent.index = std::make_unique<KeyIndex>(o);
            for (std::size_t i = 0; i < o->size(); ++i) parent.index->set.insert(i);
          }
          // (Duplicates were refused or resolved when the key was read.)
          o->push_back(std::move(parent.key), std::move(done));
          if (parent.index) parent.index->set.insert(o->size() - 1);
        }
        have = false;
      }
      if (frames_.size() == base) return done;  // unreachable: scalars return above
      Building& top = stack.back();
      if (Object* o = top.container.as_object()) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (!key) {
          done = std::move(top.container);
          stack.pop_back();
          have = true;
          continue;
        }
        Value* existing = nullptr;
        if (top.index) {
          auto it = top.index->set.find(*key);
          if (it != top.index->set.end()) existing = &(o->begin() + static_cast<std::ptrdiff_t>(*it))->second;
        } else {
          existing = o->find(*key);
        }
        if (existing != nullptr) {
          if (options_.duplicate_keys == DuplicateKeys::refuse) return err(error_here(duplicate_field(*key).message()));
          // Last one wins, in the first one's place: read the value into the existing member.
          KESTRANE_TRY_ASSIGN(Value v, read_value());
          // `existing` may be stale only if the object changed, which read_value of a child cannot do.
          *existing = std::move(v);
          continue;
        }
        top.key.assign(key->data(), key->size());
        break;
      }
      KESTRANE_TRY_ASSIGN(bool more, next_element());
      if (!more) {
        done = std::move(top.container);
        stack.pop_back();
        have = true;
        continue;
      }
      break;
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
