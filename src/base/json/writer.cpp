#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/bytes/large_buffer.hpp"

namespace kestrane::base::json {

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kNeedsEscape = make_escape_table();

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

#if defined(__SSE2__)
// Bit i set when byte i of `v` must be escaped: quote, backslash or below U+0020 (unsigned v <= 0x1F
// exactly when max(v, 0x1F) == 0x1F, so non-ASCII bytes pass unescaped).
inline unsigned special_bytes(__m128i v) {
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control)));
}
#endif

// First byte at or after `p` that must be escaped, or `end`.
const char* next_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p != end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Appends the escaped body of `text` to `out`, calling `flush` whenever `out` grows past kFlushAt so that
// huge strings stream through instead of being copied whole.
template <class Flush>
void append_escaped_body(std::string& out, std::string_view text, Flush&& flush) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    const char* q = next_escape(p, end);
    while (static_cast<std::size_t>(q - p) > kFlushAt) {
      out.append(p, kFlushAt);
      p += kFlushAt;
      flush();
    }
    out.append(p, static_cast<std::size_t>(q - p));
    if (q == end) return;
    append_escape(out, static_cast<unsigned char>(*q));
    p = q + 1;
    if (out.size() >= kFlushAt) flush();
  }
}

// The shortest round-trip text of a finite double into `out` (room for kDoubleChars); returns its length.
constexpr std::size_t kDoubleChars = 40;
// The longest text format_finite_double gives: "-1.2345678901234567e-308", "-0.000012345678901234567".
constexpr std::size_t kMaxDoubleChars = 24;
std::size_t format_finite_double(double d, char* out) {
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* const sci_end = res.ptr;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // sci is "d[.ddd]e[+-]xx": collect the digits and the decimal exponent.
  char digits[24];
  int length = 0;
  while (*p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  ++p;
  const bool negative_exp = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int exp = 0;
  std::from_chars(p, sci_end, exp);
  if (negative_exp) exp = -exp;
  // Trailing zeros of the shortest digits carry no information.
  while (length > 1 && digits[length - 1] == '0') --length;

  auto put = [&](const char* from, int n) {
    std::memcpy(o, from, static_cast<std::size_t>(n));
    o += n;
  };
  const int point = exp + 1;  // position of the decimal point relative to the first digit
  if (point >= length && point <= 16) {
    put(digits, length);
    std::memset(o, '0', static_cast<std::size_t>(point - length));
    o += point - length;
    put(".0", 2);
  } else if (point > 0 && point <= 16) {
    put(digits, point);
    *o++ = '.';
    put(digits + point, length - point);
  } else if (point > -5 && point <= 0) {
    put("0.", 2);
    std::memset(o, '0', static_cast<std::size_t>(-point));
    o += -point;
    put(digits, length);
  } else {
    *o++ = digits[0];
    if (length > 1) {
      *o++ = '.';
      put(digits + 1, length - 1);
    }
    *o++ = 'e';
    o = std::to_chars(o, out + kDoubleChars, point - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped_body(out, text, [] {});
  out += '"';
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[kDoubleChars];
  return std::string(buf, format_finite_double(d, buf));
}

Writer::Writer(ByteSink& sink, Layout layout) : sink_(sink), layout_(layout), out_(sink.append_target()) {
  if (out_ == nullptr) out_ = &buffer_;
  // Most texts are a few hundred bytes: start there rather than growing from nothing.
  if (out_->capacity() - out_->size() < 256) out_->reserve(out_->size() + 256);
}

Writer::~Writer() { flush(); }

void Writer::flush() {
  if (out_ == &buffer_ && !buffer_.empty()) {
    if (ok_ && !sink_.write(std::string_view(buffer_))) ok_ = false;
    buffer_.clear();
  }
}

void Writer::put(std::string_view bytes) {
  if (!ok_) return;
  out_->append(bytes);
  if (out_->size() >= kFlushAt) flush();
}

void Writer::newline_indent(std::size_t level) {
  *out_ += '\n';
  out_->append(level * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) *out_ += ',';
  if (layout_ == Layout::pretty) newline_indent(counts_.size());
}

Writer& Writer::open_container(char bracket) {
  if (!ok_) return *this;
  before_value();
  *out_ += bracket;
  counts_.push_back(0);
  return *this;
}

Writer& Writer::close_container(char bracket) {
  if (!ok_) return *this;
  std::uint64_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && layout_ == Layout::pretty) newline_indent(counts_.size());
  *out_ += bracket;
  if (counts_.empty() || out_->size() >= kFlushAt) flush();
  return *this;
}

Writer& Writer::begin_object() { return open_container('{'); }
Writer& Writer::end_object() { return close_container('}'); }
Writer& Writer::begin_array() { return open_container('['); }
Writer& Writer::end_array() { return close_container(']'); }

Writer& Writer::key(std::string_view name) {
  if (!ok_) return *this;
  before_value();
  *out_ += '"';
  append_escaped_body(*out_, name, [this] { flush(); });
  *out_ += layout_ == Layout::pretty ? "\": " : "\":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null_value() {
  if (!ok_) return *this;
  before_value();
  put("null");
  if (counts_.empty()) flush();
  return *this;
}

Writer& Writer::bool_value(bool b) {
  if (!ok_) return *this;
  before_value();
  put(b ? "true" : "false");
  if (counts_.empty()) flush();
  return *this;
}

Writer& Writer::uint_value(std::uint64_t n) {
  if (!ok_) return *this;
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  if (counts_.empty()) flush();
  return *this;
}

Writer& Writer::int_value(std::int64_t n) {
  if (!ok_) return *this;
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  if (counts_.empty()) flush();
  return *this;
}

Writer& Writer::double_value(double d) {
  if (!ok_) return *this;
  before_value();
  if (std::isfinite(d)) {
    char buf[kDoubleChars];
    put(std::string_view(buf, format_finite_double(d, buf)));
  } else {
    put("null");
  }
  if (counts_.empty()) flush();
  return *this;
}

Writer& Writer::string_value(std::string_view text) {
  if (!ok_) return *this;
  before_value();
  *out_ += '"';
  append_escaped_body(*out_, text, [this] { flush(); });
  *out_ += '"';
  if (counts_.empty() || out_->size() >= kFlushAt) flush();
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  if (!ok_) return *this;
  before_value();
  tree(v, order, counts_.size());
  if (counts_.empty()) flush();
  return *this;
}

namespace {

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10000) {
    n /= 10000;
    d += 4;
  }
  if (n >= 100) {
    n /= 100;
    d += 2;
  }
  return d + (n >= 10);
}

// The quoted, escaped length of `s`.
std::size_t quoted_size(const String& s) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n <= detail::kInlineChars && s.data() == reinterpret_cast<const char*>(&s) + 2) {
    const unsigned special = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&s)));
    if (((special >> 2) & ((1u << n) - 1)) == 0) return n + 2;
  } else if (n >= 16) {
    // 16 bytes at a time, the last 16 overlapping the ones before.
    const char* p = s.data();
    unsigned special = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    for (std::size_t i = 0; i + 16 < n && special == 0; i += 16) {
      special = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    }
    if (special == 0) return n + 2;
  }
#endif
  std::size_t size = n + 2;
  const char* p = s.data();
  const char* const end = p + n;
  while ((p = next_escape(p, end)) != end) {
    switch (*p) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r': size += 1; break;
      default: size += 5;
    }
    ++p;
  }
  return size;
}

// Starts loading the block of a long string, array or object, so that the loads of all children of a
// container overlap instead of each waiting in turn.
inline void prefetch_block(const Value& v) {
  if (v.tag() < detail::Tag::long_string) return;
  const void* block;
  std::memcpy(&block, reinterpret_cast<const char*>(&v) + offsetof(detail::Rep, w), sizeof block);
  __builtin_prefetch(block);
}

// The length of the text write_tree gives for `v`, except that doubles count as the longest they can be
// (kMaxDoubleChars). Sizing the output once from this spares a large text the copies and page faults of
// growing its string step by step.
std::size_t text_size(const Value& v, bool pretty, std::size_t level) {
  switch (v.tag()) {
    case detail::Tag::null:
    case detail::Tag::true_: return 4;
    case detail::Tag::false_: return 5;
    case detail::Tag::u64: return decimal_digits(v.raw_u64());
    case detail::Tag::i64: return 1 + decimal_digits(0 - static_cast<std::uint64_t>(v.raw_i64()));
    case detail::Tag::dbl: return kMaxDoubleChars;
    case detail::Tag::short_string:
    case detail::Tag::long_string: return quoted_size(*v.as_string());
    case detail::Tag::array: {
      const Array& a = *v.as_array();
      if (a.empty()) return 2;
      // Brackets and commas; pretty text puts each element on its own line and the closing bracket on one.
      std::size_t size = 1 + a.size();
      if (pretty) size += a.size() * (1 + 2 * (level + 1)) + 1 + 2 * level;
      for (const Value& e : a) prefetch_block(e);
      for (const Value& e : a) size += text_size(e, pretty, level + 1);
      return size;
    }
    case detail::Tag::object: {
      const Object& o = *v.as_object();
      if (o.empty()) return 2;
      // As an array, plus ':' (": " when pretty) after each key.
      std::size_t size = 1 + 2 * o.size();
      if (pretty) size += o.size() * (2 + 2 * (level + 1)) + 1 + 2 * level;
      for (const Member& m : o) prefetch_block(m.value);
      for (const Member& m : o) size += quoted_size(m.key) + text_size(m.value, pretty, level + 1);
      return size;
    }
  }
  return 0;
}

// The value a TextOut writes, so that its string can be sized for the whole text once that text has grown
// past kSizeWholeAt. Small texts (most of them) grow by doubling for less than a second walk costs; beyond
// it, each doubling copies the text and faults in a fresh block (a new mapping, past malloc's threshold).
struct Whole {
  const Value& value;
  bool pretty;
  std::size_t level;
  std::size_t start;  // size of the string before the value's text
};
constexpr std::size_t kSizeWholeAt = 64 * 1024;

// Writes into a string's spare room through a plain pointer: the string is kept sized to a window beyond
// the text and cut back to the text at the end, so each token costs one room check and plain stores
// instead of a checked append per character. A streaming writer's own buffer is flushed to the sink once
// it holds kFlushAt bytes; the sink's own string grows by doubling (large buffers on huge pages) until it
// is sized for the whole value.
template <class Flush>
class TextOut {
 public:
  TextOut(std::string& s, bool streaming, Flush flush, const Whole* whole = nullptr)
      : s_(s), streaming_(streaming), flush_(flush), whole_(whole) {
    const std::size_t used = s_.size();
    s_.resize(std::max(used + 256, std::min(s_.capacity(), used + 4096)));
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { s_.resize(static_cast<std::size_t>(cur_ - s_.data())); }

  // Makes room for `n` more bytes at cur().
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }
  void put(char c) { *cur_++ = c; }
  void put(const char* p, std::size_t n) {
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  char*& cur() { return cur_; }

  // Copies a run of plain bytes (a streaming buffer takes it kFlushAt at a time).
  void run(const char* p, std::size_t n) {
    while (n > 0) {
      const std::size_t k = streaming_ ? std::min(n, kFlushAt) : n;
      room(k);
      put(p, k);
      p += k;
      n -= k;
    }
  }

 private:
  // The window (the part of the string beyond the text, zero-filled by resize) stays at most kFlushAt past
  // the text, so only memory about to be written is touched.
  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(cur_ - s_.data());
    std::size_t window = static_cast<std::size_t>(end_ - s_.data()) * 2;
    s_.resize(used);
    if (streaming_ && used >= kFlushAt) {
      flush_();
      used = s_.size();
      window = kFlushAt;
    }
    // A window that would pass the capacity stops at it: the capacity may have been sized for the whole text.
    std::size_t size = std::min({window, used + kFlushAt, s_.capacity()});
    size = std::max(size, used + n);
    if (size > s_.capacity()) {
      std::size_t capacity = std::max(size, s_.capacity() * 2);
      if (whole_ != nullptr && used - whole_->start >= kSizeWholeAt) {
        // Room requests reach up to kDoubleChars past what is written. Text written before the value may
        // be followed by more: it keeps growing geometrically.
        const std::size_t sized =
            whole_->start + text_size(whole_->value, whole_->pretty, whole_->level) + kDoubleChars;
        const std::size_t geometric = whole_->start > 0 ? s_.capacity() + s_.capacity() / 2 : 0;
        capacity = std::max({sized, geometric, size});
        whole_ = nullptr;
      }
      reserve_large(s_, capacity);
    }
    s_.resize(size);
    cur_ = s_.data() + used;
    end_ = s_.data() + size;
  }

  std::string& s_;
  bool streaming_;
  Flush flush_;
  const Whole* whole_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

template <class Out>
void write_escaped(Out& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    const char* q = next_escape(p, end);
    out.run(p, static_cast<std::size_t>(q - p));
    if (q == end) return;
    out.room(6);
    const auto c = static_cast<unsigned char>(*q);
    static constexpr char kHex[] = "0123456789abcdef";
    char e = 0;
    switch (c) {
      case '"': e = '"'; break;
      case '\\': e = '\\'; break;
      case '\b': e = 'b'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\f': e = 'f'; break;
      case '\r': e = 'r'; break;
      default: break;
    }
    if (e != 0) {
      out.put('\\');
      out.put(e);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.put(u, 6);
    }
    p = q + 1;
  }
}

template <class Out>
void write_quoted(Out& out, std::string_view text) {
  // The common case, no escapes: one check for the whole string (a streaming buffer takes long ones in parts).
  out.room(std::min(text.size(), kFlushAt) + 2);
#if defined(__SSE2__)
  // Up to kQuickCopy bytes are checked and copied 16 at a time, the last 16 overlapping the ones before, so
  // nothing is read or written outside the text; with an escape found, the general path below rewrites them.
  constexpr std::size_t kQuickCopy = 128;
  const std::size_t n = text.size();
  if (n >= 16 && n <= kQuickCopy) {
    const char* p = text.data();
    char* o = out.cur() + 1;
    unsigned special = 0;
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      special |= special_bytes(v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    special |= special_bytes(v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n - 16), v);
    if (special == 0) {
      o[-1] = '"';
      o[n] = '"';
      out.cur() = o + n + 1;
      return;
    }
  }
#endif
  out.put('"');
  write_escaped(out, text);
  out.room(1);
  out.put('"');
}

// A string held inside its value (up to 14 bytes) with nothing to escape goes out as one 16-byte store
// (the bytes after the text are overwritten by what follows); anything else takes write_quoted.
// `suffix` (0 for none) follows the closing quote, as the ':' after a key.
template <class Out>
void write_inline_or_quoted(Out& out, const String& s, char suffix) {
#if defined(__SSE2__)
  if (s.size() <= detail::kInlineChars && s.data() == reinterpret_cast<const char*>(&s) + 2) {
    const std::size_t n = s.size();
    const __m128i rep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s));
    // Bits 2 .. n+1 are the text's bytes.
    if (((special_bytes(rep) >> 2) & ((1u << n) - 1)) == 0) {
      out.room(19);
      char* o = out.cur();
      *o = '"';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 1), _mm_srli_si128(rep, 2));
      o += 1 + n;
      *o++ = '"';
      if (suffix != 0) *o++ = suffix;
      out.cur() = o;
      return;
    }
  }
#endif
  write_quoted(out, s.view());
  if (suffix != 0) {
    out.room(1);
    out.put(suffix);
  }
}

template <class Out>
void newline_indent(Out& out, std::size_t level) {
  out.room(1 + 2 * level);
  out.put('\n');
  std::memset(out.cur(), ' ', 2 * level);
  out.cur() += 2 * level;
}

template <class Out>
void write_tree(Out& out, const Value& v, KeyOrder order, bool pretty, std::size_t level) {
  switch (v.tag()) {
    case detail::Tag::null:
      out.room(4);
      out.put("null", 4);
      return;
    case detail::Tag::true_:
      out.room(4);
      out.put("true", 4);
      return;
    case detail::Tag::false_:
      out.room(5);
      out.put("false", 5);
      return;
    case detail::Tag::u64:
      out.room(24);
      out.cur() = std::to_chars(out.cur(), out.cur() + 24, v.raw_u64()).ptr;
      return;
    case detail::Tag::i64:
      out.room(24);
      out.cur() = std::to_chars(out.cur(), out.cur() + 24, v.raw_i64()).ptr;
      return;
    case detail::Tag::dbl: {
      const double d = v.raw_double();
      out.room(kDoubleChars);
      if (std::isfinite(d)) {
        out.cur() += format_finite_double(d, out.cur());
      } else {
        out.put("null", 4);
      }
      return;
    }
    case detail::Tag::short_string:
    case detail::Tag::long_string: write_inline_or_quoted(out, *v.as_string(), 0); return;
    case detail::Tag::array: {
      const Array& a = *v.as_array();
      out.room(1);
      out.put('[');
      for (const Value& e : a) prefetch_block(e);
      bool first = true;
      for (const Value& e : a) {
        if (!first) {
          out.room(1);
          out.put(',');
        }
        first = false;
        if (pretty) newline_indent(out, level + 1);
        write_tree(out, e, order, pretty, level + 1);
      }
      if (pretty && !a.empty()) newline_indent(out, level);
      out.room(1);
      out.put(']');
      return;
    }
    case detail::Tag::object: {
      const Object& o = *v.as_object();
      out.room(1);
      out.put('{');
      bool first = true;
      auto member = [&](const Member& m) {
        if (!first) {
          out.room(1);
          out.put(',');
        }
        first = false;
        if (pretty) newline_indent(out, level + 1);
        write_inline_or_quoted(out, m.key, ':');
        if (pretty) {
          out.room(1);
          out.put(' ');
        }
        write_tree(out, m.value, order, pretty, level + 1);
      };
      for (const auto& m : o) prefetch_block(m.value);
      if (order == KeyOrder::bytewise) {
        std::vector<const Member*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key.view() < b->key.view(); });
        for (const auto* m : members) member(*m);
      } else {
        for (const auto& m : o) member(m);
      }
      if (pretty && !o.empty()) newline_indent(out, level);
      out.room(1);
      out.put('}');
      return;
    }
  }
}

}  // namespace

// Writes a whole value without the per-value bookkeeping of the streaming calls; `level` is the nesting
// depth of `v` itself (its members are indented one deeper).
void Writer::tree(const Value& v, KeyOrder order, std::size_t level) {
  const bool pretty = layout_ == Layout::pretty;
  // The streaming buffer is flushed every kFlushAt bytes and never needs sizing.
  const Whole whole{v, pretty, level, out_->size()};
  TextOut out(
      *out_, out_ == &buffer_, [this] { flush(); }, out_ == &buffer_ ? nullptr : &whole);
  write_tree(out, v, order, pretty, level);
}

namespace {

// A sink that offers its string gets the text written straight into it.
bool write_whole(const Value& v, ByteSink& sink, KeyOrder order, Layout layout) {
  std::string* target = sink.append_target();
  if (target == nullptr) {
    Writer w(sink, layout);
    w.value(v, order);
    return w.ok();
  }
  const bool pretty = layout == Layout::pretty;
  const Whole whole{v, pretty, 0, target->size()};
  TextOut out(
      *target, false, [] {}, &whole);
  write_tree(out, v, order, pretty, 0);
  return true;
}

}  // namespace

bool write_compact(const Value& v, ByteSink& sink, KeyOrder order) {
  return write_whole(v, sink, order, Layout::compact);
}

bool write_pretty(const Value& v, ByteSink& sink, KeyOrder order) {
  return write_whole(v, sink, order, Layout::pretty);
}

std::string to_compact_string(const Value& v, KeyOrder order) {
  BufferSink sink;
  write_compact(v, sink, order);
  return std::move(sink).take();
}

std::string to_pretty_string(const Value& v, KeyOrder order) {
  BufferSink sink;
  write_pretty(v, sink, order);
  return std::move(sink).take();
}

}  // namespace kestrane::base::json
