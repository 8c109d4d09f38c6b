#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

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

// Appends the escaped body of `text` to `out`, calling `flush` whenever `out` grows past kFlushAt so that
// huge strings stream through instead of being copied whole.
template <class Flush>
void append_escaped_body(std::string& out, std::string_view text, Flush&& flush) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kNeedsEscape[c]) {
      out.append(text.data() + run, i - run);
      append_escape(out, c);
      run = i + 1;
      if (out.size() >= kFlushAt) flush();
    } else if (i - run >= kFlushAt) {
      out.append(text.data() + run, i - run);
      run = i;
      flush();
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped_body(out, text, [] {});
  out += '"';
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e[+-]xx": collect the digits and the decimal exponent.
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view e = sci.substr(epos + 1);
  bool neg = !e.empty() && e.front() == '-';
  if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (neg) exp = -exp;
  // Trailing zeros of the shortest digits carry no information.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  const int point = exp + 1;  // position of the decimal point relative to the first digit
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

Writer::Writer(ByteSink& sink, Layout layout) : sink_(sink), layout_(layout) {}

Writer::~Writer() { flush(); }

void Writer::flush() {
  if (!buffer_.empty()) {
    if (ok_ && !sink_.write(std::string_view(buffer_))) ok_ = false;
    buffer_.clear();
  }
}

void Writer::put(std::string_view bytes) {
  if (!ok_) return;
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushAt) flush();
}

void Writer::newline_indent(std::size_t level) {
  buffer_ += '\n';
  buffer_.append(level * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) buffer_ += ',';
  if (layout_ == Layout::pretty) newline_indent(counts_.size());
}

Writer& Writer::open_container(char bracket) {
  if (!ok_) return *this;
  before_value();
  buffer_ += bracket;
  counts_.push_back(0);
  return *this;
}

Writer& Writer::close_container(char bracket) {
  if (!ok_) return *this;
  std::uint64_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && layout_ == Layout::pretty) newline_indent(counts_.size());
  buffer_ += bracket;
  if (counts_.empty() || buffer_.size() >= kFlushAt) flush();
  return *this;
}

Writer& Writer::begin_object() { return open_container('{'); }
Writer& Writer::end_object() { return close_container('}'); }
Writer& Writer::begin_array() { return open_container('['); }
Writer& Writer::end_array() { return close_container(']'); }

Writer& Writer::key(std::string_view name) {
  if (!ok_) return *this;
  before_value();
  buffer_ += '"';
  append_escaped_body(buffer_, name, [this] { flush(); });
  buffer_ += layout_ == Layout::pretty ? "\": " : "\":";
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
  put(format_double(d));
  if (counts_.empty()) flush();
  return *this;
}

Writer& Writer::string_value(std::string_view text) {
  if (!ok_) return *this;
  before_value();
  buffer_ += '"';
  append_escaped_body(buffer_, text, [this] { flush(); });
  buffer_ += '"';
  if (counts_.empty() || buffer_.size() >= kFlushAt) flush();
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  if (!ok_) return *this;
  switch (v.storage().index()) {
    case 0: return null_value();
    case 1: return bool_value(std::get<bool>(v.storage()));
    case 2: return uint_value(std::get<std::uint64_t>(v.storage()));
    case 3: return int_value(std::get<std::int64_t>(v.storage()));
    case 4: return double_value(std::get<double>(v.storage()));
    case 5: return string_value(std::get<std::string>(v.storage()));
    case 6:
      begin_array();
      for (const Value& e : std::get<Array>(v.storage())) value(e, order);
      return end_array();
    default: {
      const Object& o = std::get<Object>(v.storage());
      begin_object();
      if (order == KeyOrder::bytewise) {
        std::vector<const Object::Member*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
        for (const auto* m : members) key(m->first).value(m->second, order);
      } else {
        for (const auto& m : o) key(m.first).value(m.second, order);
      }
      return end_object();
    }
  }
}

bool write_compact(const Value& v, ByteSink& sink, KeyOrder order) {
  Writer w(sink, Layout::compact);
  w.value(v, order);
  return w.ok();
}

bool write_pretty(const Value& v, ByteSink& sink, KeyOrder order) {
  Writer w(sink, Layout::pretty);
  w.value(v, order);
  return w.ok();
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
