// The dynamic JSON value (DevTools messages, error details, held-back record content).
//
//   json::Value v = json::Object{{"id", 7}, {"method", "Page.enable"}};
//   v.as_object()->insert_or_assign("params", json::Object{});
//   if (auto id = v["id"].as_u64()) ...;            // missing keys read as null
//   if (const json::String* s = v["method"].as_string()) use(s->view());
//   const json::Value* url = v.pointer("/request/url");
//
// Numbers keep their kind: a non-negative integer is held as u64, a negative one as i64, everything with a
// fraction or exponent (or beyond the integer ranges) as double. Objects keep their members in insertion
// (document) order; the writers can emit them in that order or in byte order of the keys (writer.hpp).
//
// Representation: every value is 16 bytes. Strings of up to 14 bytes sit inside it; longer strings, arrays
// and objects point at one block each. A value built by code owns heap blocks; a parsed value's blocks come
// from its parse's arena, which lives while any block of it does, so parsing costs one allocation per arena
// chunk and moving a parsed value (or any part of it) elsewhere stays O(1). Copies are deep, into the heap.
// Growing a parsed array or object moves it to the heap. A small value kept from a large parse keeps that
// parse's arena alive: copy it (or its text) when it is to be kept long.
//
// Thread safety: a value is used by one thread at a time; values from one parse may live on different
// threads (the arena's count is atomic).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrane::base::json {

class Value;
class Reader;
class Object;
struct Member;

namespace detail {

enum class Tag : std::uint8_t { null, false_, true_, u64, i64, dbl, short_string, long_string, array, object };

// The bytes every value, string, array and object share. A short string's bytes run from offset 2 (after
// the tag and its length) to the end; the others keep a size (long string length, element or member
// count) and an 8-byte word: a number or a pointer to the block's payload.
struct Rep {
  Tag tag;
  std::uint8_t small;
  std::uint16_t spare;
  std::uint32_t size;
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    void* p;
  } w;
};
static_assert(sizeof(Rep) == 16);
inline constexpr std::size_t kInlineChars = 14;

class Arena;

// Block memory: `header` bytes in front of the payload hold the arena (null for the heap).
void* allocate_block(Arena* arena, std::size_t header, std::size_t payload);
void release_block(void* payload, std::size_t header);
Arena* block_arena(const void* payload);

// Destroys whatever `r` owns (a long string's text, an array's or object's contents) and leaves it null.
void destroy(Rep& r) noexcept;
inline bool owns_block(const Rep& r) { return r.tag >= Tag::long_string && (r.tag == Tag::long_string || r.w.p); }

}  // namespace detail

// An owned string: up to 14 bytes in place, longer ones in one block. Compares and converts as a
// std::string_view; `str()` makes a std::string.
class String {
 public:
  String() noexcept { clear_rep(); }
  String(std::string_view text) { assign_rep(text, nullptr); }         // NOLINT: strings convert freely
  String(const char* text) : String(std::string_view(text)) {}         // NOLINT
  String(const std::string& text) : String(std::string_view(text)) {}  // NOLINT
  String(const String& other) : String(other.view()) {}
  String(String&& other) noexcept : r_(other.r_) { other.clear_rep(); }
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(std::string_view text);
  ~String() {
    if (r_.tag == detail::Tag::long_string) detail::destroy(r_);
  }

  const char* data() const {
    return r_.tag == detail::Tag::short_string ? reinterpret_cast<const char*>(&r_) + 2
                                               : static_cast<const char*>(r_.w.p);
  }
  std::size_t size() const { return r_.tag == detail::Tag::short_string ? r_.small : r_.size; }
  bool empty() const { return size() == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads as text wherever a view is taken
  // A copy, wherever a std::string is wanted.
  operator std::string() const { return std::string(view()); }  // NOLINT
  std::string str() const { return std::string(view()); }

  friend bool operator==(const String& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) { return a.view() <=> b; }

 private:
  friend class Value;
  friend class Reader;
  friend class Object;
  void clear_rep() {
    r_ = detail::Rep{};
    r_.tag = detail::Tag::short_string;
  }
  void assign_rep(std::string_view text, detail::Arena* arena);
  detail::Rep r_;
};

std::ostream& operator<<(std::ostream& os, const String& s);

class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;
  using size_type = std::size_t;

  Array() noexcept {
    r_ = detail::Rep{};
    r_.tag = detail::Tag::array;
  }
  Array(std::initializer_list<Value> items);
  template <class It, class = decltype(*std::declval<It&>()), class = decltype(++std::declval<It&>())>
  Array(It first, It last) : Array() {
    for (; first != last; ++first) emplace_back(*first);
  }
  Array(const Array& other);
  Array(Array&& other) noexcept : r_(other.r_) { other.r_.size = 0, other.r_.w.p = nullptr; }
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() {
    if (r_.w.p) detail::destroy(r_);
  }

  std::size_t size() const { return r_.size; }
  bool empty() const { return r_.size == 0; }
  std::size_t capacity() const;
  Value* data() { return static_cast<Value*>(r_.w.p); }
  const Value* data() const { return static_cast<const Value*>(r_.w.p); }
  iterator begin() { return data(); }
  iterator end();
  const_iterator begin() const { return data(); }
  const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const;
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() { return (*this)[0]; }
  const Value& front() const { return (*this)[0]; }
  Value& back() { return (*this)[size() - 1]; }
  const Value& back() const { return (*this)[size() - 1]; }

  void reserve(std::size_t n);
  void push_back(Value value);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back();
  void clear();
  void resize(std::size_t n);
  iterator erase(const_iterator at);
  iterator erase(const_iterator first, const_iterator last);
  iterator insert(const_iterator at, Value value);

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend class Value;
  friend class Reader;
  Value* grow_for_one();
  detail::Rep r_;
};

// Members in insertion order. Lookup is linear (DevTools objects are small); keys are unique when built
// through insert_or_assign or by the parser.
class Object {
 public:
  using Member = json::Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept {
    r_ = detail::Rep{};
    r_.tag = detail::Tag::object;
  }
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept : r_(other.r_) { other.r_.size = 0, other.r_.w.p = nullptr; }
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() {
    if (r_.w.p) detail::destroy(r_);
  }

  std::size_t size() const { return r_.size; }
  bool empty() const { return r_.size == 0; }
  iterator begin() { return static_cast<Member*>(r_.w.p); }
  iterator end();
  const_iterator begin() const { return static_cast<const Member*>(r_.w.p); }
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place (keeping its position) or appends a new member.
  Value& insert_or_assign(std::string_view key, Value value);
  // Appends without looking for an existing key (the caller knows the key is new).
  Value& push_back(std::string_view key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;
  friend class Reader;
  detail::Rep r_;
};

enum class Kind { null, boolean, number, string, array, object };

// The kind alone, as type faults name it without repeating the value: "null", "boolean", "number",
// "string", "sequence", "map".
std::string_view kind_name(Kind kind);

class Value {
 public:
  Value() noexcept : r_{} {}
  Value(std::nullptr_t) noexcept : r_{} {}                                                  // NOLINT
  Value(bool b) noexcept : r_{} { r_.tag = b ? detail::Tag::true_ : detail::Tag::false_; }  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) noexcept : r_{} {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        r_.tag = detail::Tag::i64;
        r_.w.i = static_cast<std::int64_t>(n);
        return;
      }
    }
    r_.tag = detail::Tag::u64;
    r_.w.u = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept : r_{} {  // NOLINT
    r_.tag = detail::Tag::dbl;
    r_.w.d = d;
  }
  Value(String s) noexcept : r_(s.r_) { s.clear_rep(); }                      // NOLINT
  Value(std::string_view s) : Value(String(s)) {}                             // NOLINT
  Value(const std::string& s) : Value(String(std::string_view(s))) {}         // NOLINT
  Value(const char* s) : Value(String(std::string_view(s))) {}                // NOLINT
  Value(Array a) noexcept : r_(a.r_) { a.r_.size = 0, a.r_.w.p = nullptr; }   // NOLINT
  Value(Object o) noexcept : r_(o.r_) { o.r_.size = 0, o.r_.w.p = nullptr; }  // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept : r_(other.r_) { other.r_ = detail::Rep{}; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    // `other` may live inside this value: take it before letting go of the old contents.
    const detail::Rep taken = other.r_;
    other.r_ = detail::Rep{};
    if (detail::owns_block(r_)) detail::destroy(r_);
    r_ = taken;
    return *this;
  }
  ~Value() {
    if (detail::owns_block(r_)) detail::destroy(r_);
  }

  Kind kind() const;
  bool is_null() const { return r_.tag == detail::Tag::null; }
  bool is_bool() const { return r_.tag == detail::Tag::false_ || r_.tag == detail::Tag::true_; }
  bool is_number() const { return r_.tag >= detail::Tag::u64 && r_.tag <= detail::Tag::dbl; }
  bool is_integer() const { return r_.tag == detail::Tag::u64 || r_.tag == detail::Tag::i64; }
  bool is_double() const { return r_.tag == detail::Tag::dbl; }
  bool is_string() const { return r_.tag == detail::Tag::short_string || r_.tag == detail::Tag::long_string; }
  bool is_array() const { return r_.tag == detail::Tag::array; }
  bool is_object() const { return r_.tag == detail::Tag::object; }

  std::optional<bool> as_bool() const;
  // An integer that fits the type; doubles never convert.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number, integers converted (as exactly as a double allows).
  std::optional<double> as_double() const;
  const String* as_string() const { return is_string() ? reinterpret_cast<const String*>(this) : nullptr; }
  String* as_string() { return is_string() ? reinterpret_cast<String*>(this) : nullptr; }
  const Array* as_array() const { return is_array() ? reinterpret_cast<const Array*>(this) : nullptr; }
  Array* as_array() { return is_array() ? reinterpret_cast<Array*>(this) : nullptr; }
  const Object* as_object() const { return is_object() ? reinterpret_cast<const Object*>(this) : nullptr; }
  Object* as_object() { return is_object() ? reinterpret_cast<Object*>(this) : nullptr; }

  // Member lookup on an object; null for a missing key or a non-object.
  const Value& operator[](std::string_view key) const;
  // Member or null pointer.
  const Value* get(std::string_view key) const;
  // RFC 6901 JSON pointer ("" is the value itself, "/a/0/b"); null pointer when nothing is there.
  const Value* pointer(std::string_view path) const;

  // Deep equality; integers and doubles are different values (1 != 1.0), objects compare as key sets.
  friend bool operator==(const Value& a, const Value& b);

  // Which representation this is (numbers told apart): for code that walks values without the accessors.
  detail::Tag tag() const { return r_.tag; }
  std::uint64_t raw_u64() const { return r_.w.u; }
  std::int64_t raw_i64() const { return r_.w.i; }
  double raw_double() const { return r_.w.d; }

 private:
  friend class Reader;
  friend class Array;
  friend class Object;
  friend void detail::destroy(detail::Rep& r) noexcept;
  detail::Rep r_;
};

static_assert(sizeof(Value) == 16 && sizeof(String) == 16 && sizeof(Array) == 16 && sizeof(Object) == 16);

struct Member {
  String key;
  Value value;
};

inline Array::iterator Array::end() { return data() + size(); }
inline Array::const_iterator Array::end() const { return data() + size(); }
inline Value& Array::operator[](std::size_t i) { return data()[i]; }
inline const Value& Array::operator[](std::size_t i) const { return data()[i]; }
inline Object::iterator Object::end() { return begin() + size(); }
inline Object::const_iterator Object::end() const { return begin() + size(); }

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  Value v(std::forward<Args>(args)...);
  Value* slot = grow_for_one();
  new (slot) Value(std::move(v));
  ++r_.size;
  return *slot;
}

// A shared null for lookups that find nothing.
const Value& null_value();

}  // namespace kestrane::base::json
