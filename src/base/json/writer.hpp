// JSON writers streaming into a ByteSink.
//
// Records write themselves with the streaming Writer, keys in the caller's (declared) order:
//
//   base::BufferSink out;
//   json::Writer w(out);                               // compact: no whitespace at all
//   w.begin_object();
//   w.key("code").string_value(code);
//   w.key("retryable").bool_value(false);
//   w.key("details").value(details, json::KeyOrder::bytewise);
//   w.end_object();
//   if (!w.ok()) ...                                   // the sink failed; nothing more was written
//
// json::Writer(out, json::Layout::pretty) gives the readable form: two spaces per level, one member or
// element per line, ": " after keys, "[]" / "{}" for empty containers, no line feed after the last bracket.
//
// Dynamic values: write_compact(value, sink, KeyOrder::bytewise) (DevTools envelopes, error details) or
// KeyOrder::document (keys as parsed or inserted).
//
// Strings: only `"`, `\` and U+0000..U+001F are escaped (\b \t \n \f \r, else \u00xx in lower case);
// "/", U+007F and non-ASCII are written raw. Integers in plain decimal. Doubles in the shortest form that
// reads back to the same value, always with a fraction or exponent ("1.0", "0.1", "1e20", "1.5e-7");
// NaN and infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes/sink.hpp"
#include "base/json/value.hpp"

namespace kestrane::base::json {

enum class Layout { compact, pretty };
enum class KeyOrder { document, bytewise };

// Appends the quoted, escaped string to `out`.
void append_string(std::string& out, std::string_view text);
// The shortest round-trip text of a finite double ("1.0", "-0.0", "1e20", "2.5e-8"); "null" when not finite.
std::string format_double(double d);

class Writer {
 public:
  explicit Writer(ByteSink& sink, Layout layout = Layout::compact);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's key (inside an object); the value follows with one of the *_value calls.
  Writer& key(std::string_view name);

  Writer& null_value();
  Writer& bool_value(bool b);
  Writer& uint_value(std::uint64_t n);
  Writer& int_value(std::int64_t n);
  // Non-finite values are written as null.
  Writer& double_value(double d);
  Writer& string_value(std::string_view text);
  // A dynamic value, objects in the given key order at every level.
  Writer& value(const Value& v, KeyOrder order = KeyOrder::document);

  // Any integer type, signed or unsigned.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Writer& integer(T n) {
    if constexpr (std::is_signed_v<T>)
      return int_value(static_cast<std::int64_t>(n));
    else
      return uint_value(static_cast<std::uint64_t>(n));
  }

  // False once the sink refused a write; later calls write nothing.
  bool ok() const { return ok_; }

 private:
  void before_value();
  Writer& open_container(char bracket);
  Writer& close_container(char bracket);
  void put(std::string_view bytes);
  void flush();
  void newline_indent(std::size_t level);
  void tree(const Value& v, KeyOrder order, std::size_t level);

  ByteSink& sink_;
  Layout layout_;
  bool ok_ = true;
  bool after_key_ = false;
  // Per open container: number of members or elements written so far.
  std::vector<std::uint64_t> counts_;
  // Where text goes: the sink's own string when it offers one, else buffer_ (flushed to the sink).
  std::string* out_;
  std::string buffer_;
};

// Whole-value writers. They return false when the sink failed.
bool write_compact(const Value& v, ByteSink& sink, KeyOrder order = KeyOrder::document);
bool write_pretty(const Value& v, ByteSink& sink, KeyOrder order = KeyOrder::document);
std::string to_compact_string(const Value& v, KeyOrder order = KeyOrder::document);
std::string to_pretty_string(const Value& v, KeyOrder order = KeyOrder::document);

}  // namespace kestrane::base::json
