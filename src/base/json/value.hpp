// The dynamic JSON value (DevTools messages, error details, held-back record content).
//
//   json::Value v = json::Object{{"id", 7}, {"method", "Page.enable"}};
//   v.as_object()->insert_or_assign("params", json::Object{});
//   if (auto id = v["id"].as_u64()) ...;            // missing keys read as null
//   const json::Value* url = v.pointer("/request/url");
//
// Numbers keep their kind: a non-negative integer is held as u64, a negative one as i64, everything with a
// fraction or exponent (or beyond the integer ranges) as double. Objects keep their members in insertion
// (document) order; the writers can emit them in that order or in byte order of the keys (writer.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrane::base::json {

class Value;
class Reader;
using Array = std::vector<Value>;

// Members in insertion order. Lookup is linear (DevTools objects are small); keys are unique when built
// through insert_or_assign or by the parser.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place (keeping its position) or appends a new member.
  Value& insert_or_assign(std::string key, Value value);
  // Appends without looking for an existing key (the caller knows the key is new).
  Value& push_back(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n) { members_.reserve(n); }

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Reader;  // moves parsed members in at once
  std::vector<Member> members_;
};

enum class Kind { null, boolean, number, string, array, object };

// The kind alone, as type faults name it without repeating the value: "null", "boolean", "number",
// "string", "sequence", "map".
std::string_view kind_name(Kind kind);

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_integer() const { return std::holds_alternative<std::uint64_t>(v_) || std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  std::optional<bool> as_bool() const;
  // An integer that fits the type; doubles never convert.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number, integers converted (as exactly as a double allows).
  std::optional<double> as_double() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Member lookup on an object; null for a missing key or a non-object.
  const Value& operator[](std::string_view key) const;
  // Member or null pointer.
  const Value* get(std::string_view key) const;
  // RFC 6901 JSON pointer ("" is the value itself, "/a/0/b"); null pointer when nothing is there.
  const Value* pointer(std::string_view path) const;

  // Deep equality; integers and doubles are different values (1 != 1.0), objects compare as key sets.
  friend bool operator==(const Value& a, const Value& b);

  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  const Storage& storage() const { return v_; }

 private:
  friend class Reader;  // builds parsed values in place
  Storage v_;
};

// A shared null for lookups that find nothing.
const Value& null_value();

}  // namespace kestrane::base::json
