// The strict pull reader over JSON text, and the same pull interface over a dynamic Value.
//
// Whole documents:
//   auto v = json::parse(text);                         // Result<Value, Error>; 127 levels at most,
//   if (!v) log(v.error().text());                      // only whitespace may follow the value
//
// Pulling (what the record toolkit in record.hpp is built on):
//   json::Reader in(text);
//   KESTRANE_TRY(in.begin_object());
//   while (true) {
//     KESTRANE_TRY_ASSIGN(auto key, in.next_key());    // nullopt once "}" was read
//     if (!key) break;
//     if (*key == "id") { KESTRANE_TRY_ASSIGN(auto n, in.read_number()); ... }
//     else KESTRANE_TRY(in.skip_value());
//   }
//   KESTRANE_TRY(in.finish());                          // "trailing characters" unless only whitespace is left
//
// Strictness: RFC 8259 grammar only (no comments, no trailing commas, no NaN); strings must be valid UTF-8
// and \u escapes must pair surrogates (a lone surrogate is refused); integers without fraction or exponent
// are told apart from floats (u64 when non-negative, i64 when negative, a double when out of both ranges,
// and "-0" is the double -0.0); arrays and objects nest at most 127 levels (the 128th is refused with
// "recursion limit exceeded"), skipped values included.
//
// Thread safety: a Reader or ValueReader is used by one thread at a time; any number of threads may parse
// at once (read_value builds on stacks private to the calling thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace kestrane::base::json {

template <class T>
using Read = base::Result<T, Error>;

inline constexpr std::size_t kMaxDepth = 127;

// A parsed number: u64 (non-negative integer), i64 (negative integer) or double (anything else).
struct Number {
  std::variant<std::uint64_t, std::int64_t, double> v;
  bool is_u64() const { return v.index() == 0; }
  bool is_i64() const { return v.index() == 1; }
  bool is_double() const { return v.index() == 2; }
  Value to_value() const;
  // "integer `5`", "integer `-5`", "floating point `1.5`"; concealed: "integer", "floating point".
  std::string describe(bool concealed = false) const;
};

enum class DuplicateKeys { refuse, last_wins };
enum class LoneSurrogates { refuse, replace };

struct ParseOptions {
  // Objects parsed into a Value: a key given twice fails with "duplicate field `k`" (refuse) or keeps its
  // first position with the last value (last_wins).
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
  // A "\u" escape of a surrogate that has no partner fails with "lone leading surrogate in hex escape"
  // (refuse) or reads as U+FFFD (replace), as a browser's own UTF-8 conversion does.
  LoneSurrogates lone_surrogates = LoneSurrogates::refuse;
};

// The pull interface shared by the text reader and the Value reader. Every call either consumes exactly
// what it names or fails; after a failure the source must not be used again.
class Source {
 public:
  virtual ~Source() = default;

  // Kind of the next value, after skipping whitespace (nothing is consumed). Fails at the end of the input
  // ("EOF while parsing a value") or on a byte that starts no value ("expected value").
  virtual Read<Kind> peek() = 0;
  virtual Read<void> read_null() = 0;
  virtual Read<bool> read_bool() = 0;
  virtual Read<Number> read_number() = 0;
  // The string's text; the view stays valid until the next call on the source.
  virtual Read<std::string_view> read_string() = 0;

  // Consumes "[" (checking the depth limit).
  virtual Read<void> begin_array() = 0;
  // True when another element follows (read it next); false when "]" follows, which is consumed.
  virtual Read<bool> next_element() = 0;
  // For a caller that wants no more elements: consumes "]", or fails when elements remain.
  virtual Read<void> end_array() = 0;

  // Consumes "{" (checking the depth limit).
  virtual Read<void> begin_object() = 0;
  // The next key (its value must be read or skipped next), or nullopt when "}" follows, which is consumed.
  // The view stays valid until the next call on the source.
  virtual Read<std::optional<std::string_view>> next_key() = 0;

  // Consumes the next value whatever it is (still checked for well-formedness and depth).
  virtual Read<void> skip_value() = 0;
  // Consumes the next value into a dynamic Value.
  virtual Read<Value> read_value() = 0;

  // Where the source stands, for faults found after consuming something; nullopt for a Value source.
  virtual std::optional<Position> position() const = 0;
  // Position of the next unread byte as the reader reports syntax faults at it; nullopt for a Value source.
  virtual std::optional<Position> peek_position() = 0;

  // Gives `e` this source's current position when it has none yet.
  Error positioned(Error e) const {
    if (!e.position()) {
      if (auto p = position()) e.set_position(*p);
    }
    return e;
  }

  // While true (see ConcealValues), faults describe a found value by its kind alone ("string", "integer"),
  // never by its text.
  bool conceals_values() const { return conceal_values_; }

 private:
  friend class ConcealValues;
  bool conceal_values_ = false;
};

// Conceals found values in the faults of `in` for the guard's lifetime: readers of secrets (credentials)
// hold one for everything they read, so a value in the wrong place never reaches an error text.
class ConcealValues {
 public:
  explicit ConcealValues(Source& in) : in_(in), was_(in.conceal_values_) { in.conceal_values_ = true; }
  ~ConcealValues() { in_.conceal_values_ = was_; }
  ConcealValues(const ConcealValues&) = delete;
  ConcealValues& operator=(const ConcealValues&) = delete;

 private:
  Source& in_;
  bool was_;
};

// Pull reader over JSON text held in memory (the text must outlive the reader).
class Reader final : public Source {
 public:
  explicit Reader(std::string_view text, ParseOptions options = {});
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Read<Kind> peek() override;
  Read<void> read_null() override;
  Read<bool> read_bool() override;
  Read<Number> read_number() override;
  Read<std::string_view> read_string() override;
  Read<void> begin_array() override;
  Read<bool> next_element() override;
  Read<void> end_array() override;
  Read<void> begin_object() override;
  Read<std::optional<std::string_view>> next_key() override;
  Read<void> skip_value() override;
  Read<Value> read_value() override;
  std::optional<Position> position() const override;
  std::optional<Position> peek_position() override;

  // After the top-level value: only whitespace may follow ("trailing characters").
  Read<void> finish();
  // Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }

 private:
  struct Frame {
    bool object = false;
    bool first = false;
  };
  class BuildScope;
  // Blocks of parsed values come from arena_, created at the first one; the reader holds one count on it
  // and counts the blocks it hands out in pending_refs_ until the value is complete.
  void* block(std::size_t header, std::size_t payload);
  void flush_refs();
  detail::Rep string_rep(std::string_view text);
  detail::Rep container_rep(detail::Tag tag, const void* items, std::size_t count, std::size_t item_size);
  Error error_at(std::size_t offset, std::string_view message) const;
  Error error_here(std::string_view message) const;  // after what was consumed
  Error error_peek(std::string_view message) const;  // at the next byte
  bool skip_ws();
  Read<void> enter(bool object);
  // With keep false the string is checked but its unescaped text is not built (skipping).
  Read<std::string_view> scan_string(bool keep = true);
  Read<void> skip_string();
  Read<Number> scan_number();
  Read<void> expect_literal(std::string_view rest);
  Read<bool> step_array(bool consume_end);
  Read<void> prepare();
  Read<Kind> peek_prepared();

  std::string_view text_;
  std::size_t pos_ = 0;
  // A key was returned and the ":" after it is still to be read (faults about the key are reported
  // right after it, as the caller looks at the key before its value).
  bool colon_pending_ = false;
  ParseOptions options_;
  // Open containers, innermost last (held inline: a parse allocates nothing for them).
  std::array<Frame, kMaxDepth> frames_;
  std::size_t depth_ = 0;
  std::string scratch_;
  detail::Arena* arena_ = nullptr;
  std::size_t pending_refs_ = 0;
};

// The same pull interface over a dynamic Value (no positions in its faults). The value must outlive it.
class ValueReader final : public Source {
 public:
  explicit ValueReader(const Value& root);

  Read<Kind> peek() override;
  Read<void> read_null() override;
  Read<bool> read_bool() override;
  Read<Number> read_number() override;
  Read<std::string_view> read_string() override;
  Read<void> begin_array() override;
  Read<bool> next_element() override;
  Read<void> end_array() override;
  Read<void> begin_object() override;
  Read<std::optional<std::string_view>> next_key() override;
  Read<void> skip_value() override;
  Read<Value> read_value() override;
  std::optional<Position> position() const override { return std::nullopt; }
  std::optional<Position> peek_position() override { return std::nullopt; }

 private:
  struct Frame {
    const Value* container;
    std::size_t next;  // index of the next element or member
  };
  const Value* current() const;
  Read<const Value*> take();
  Error mismatch(const Value& found, std::string_view expected) const;

  const Value* root_;
  bool root_taken_ = false;
  std::vector<Frame> frames_;
  // The value whose key was just returned by next_key and which is to be read next.
  const Value* pending_ = nullptr;
};

// Parses a whole text as one value (only whitespace may follow it).
Read<Value> parse(std::string_view text, ParseOptions options = {});

// Reads one value from `text` with `fn(Source&)` (returning Read<T>), then requires only whitespace to
// follow. Faults raised without a position get the reader's position.
//   auto request = json::read_text(text, [](json::Source& in) { return read_capture_request(in); });
template <class F>
auto read_text(std::string_view text, F&& fn) -> decltype(fn(std::declval<Source&>())) {
  Reader in(text);
  auto result = fn(static_cast<Source&>(in));
  if (!result) return base::err(in.positioned(std::move(result).error()));
  auto end = in.finish();
  if (!end) return base::err(std::move(end).error());
  return result;
}

// Reads a dynamic value with `fn(Source&)`; faults carry no position.
template <class F>
auto read_from_value(const Value& value, F&& fn) -> decltype(fn(std::declval<Source&>())) {
  ValueReader in(value);
  return fn(static_cast<Source&>(in));
}

}  // namespace kestrane::base::json
