// TOML 1.1 documents parsed into a tree of values with their positions.
//
//   auto doc = toml::parse(text);                 // Result<Value, Error>; the root is a table
//   if (!doc) report(doc.error().text());         // "duplicate key `name` at line 3 column 1"
//   for (const auto& entry : doc->table()) ...    // keys in ascending byte order
//
// Integers keep their full value up to the 128-bit ranges (configuration keys take unsigned 64-bit values,
// which the 64-bit signed integers of the TOML standard cannot hold); a literal beyond them fails with
// "integer number overflowed". A float literal beyond the double range fails with "floating-point number
// overflowed". Dates and times are kept as their text. Records read from the tree produce their own
// messages; the parser's own syntax messages are its choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrane::base::toml {

struct Position {
  std::uint64_t line = 1;    // from 1
  std::uint64_t column = 1;  // from 1, in bytes
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  Error() = default;
  Error(std::string message, Position position) : message_(std::move(message)), position_(position) {}
  const std::string& message() const { return message_; }
  const Position& position() const { return position_; }
  // "<message> at line L column C"
  std::string text() const;

 private:
  std::string message_;
  Position position_;
};

template <class T>
using Read = base::Result<T, Error>;

enum class Kind { string, integer, floating, boolean, datetime, array, table };

class Value;

struct Entry;

// An integer literal: its magnitude and sign (up to 2^128 - 1 in magnitude; -2^127 at the bottom).
struct Integer {
  unsigned __int128 magnitude = 0;
  bool negative = false;
  // The decimal text, with "-" when negative.
  std::string to_string() const;
  bool fits_u64() const { return !negative && magnitude <= UINT64_MAX; }
  bool fits_i64() const;
};

class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  Position position() const { return position_; }

  const std::string& string() const { return text_; }  // string, or the datetime's text
  const Integer& integer() const { return integer_; }
  double floating() const { return floating_; }
  bool boolean() const { return boolean_; }
  const std::vector<Value>& array() const { return array_; }
  // Entries in ascending byte order of their keys.
  const std::vector<Entry>& table() const { return table_; }
  const Value* find(std::string_view key) const;

  // "string", "integer", "float", "boolean", "datetime", "array", "table"
  static std::string_view kind_name(Kind kind);

 private:
  friend class Parser;
  Kind kind_ = Kind::table;
  Position position_;
  std::string text_;
  Integer integer_;
  double floating_ = 0;
  bool boolean_ = false;
  std::vector<Value> array_;
  std::vector<Entry> table_;
  // How a table came to be, which decides whether a later header or dotted key may add to it.
  enum class Origin : std::uint8_t { implicit, header, dotted, inline_table, value } origin_ = Origin::value;
  bool array_of_tables_ = false;
};

struct Entry {
  std::string key;
  Position key_position;
  Value value;
};

// Parses a whole document (UTF-8 text). The root is a table positioned at line 1 column 1.
Read<Value> parse(std::string_view text);

}  // namespace kestrane::base::toml
