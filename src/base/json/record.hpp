// Record-reading toolkit: typed values, records (object or positional-array form), enumeration words,
// tagged and untagged unions, with the fault texts record readers are expected to produce.
//
//   struct Generator { std::string name, version; };
//   constexpr json::Field kGeneratorFields[] = {{"name"}, {"version"}};
//   constexpr json::RecordSpec kGenerator{"struct ManifestGenerator", kGeneratorFields,
//                                         json::UnknownFields::refuse};
//
//   json::Read<Generator> read_generator(json::Source& in) {
//     Generator g;
//     KESTRANE_TRY(json::read_record(in, kGenerator, [&](std::size_t field, json::Source& v) -> json::Read<void> {
//       switch (field) {
//         case 0: { KESTRANE_TRY_ASSIGN(g.name, json::read_string(v)); break; }
//         case 1: { KESTRANE_TRY_ASSIGN(g.version, json::read_string(v)); break; }
//       }
//       return {};
//     }));
//     return g;
//   }
//   // From text: json::read_text(text, read_generator)  -> "missing field `version` at line 1 column 15"
//
// Object form: keys in any order, matched exactly; a key given twice fails ("duplicate field `k`"); an
// unlisted key is skipped with its value or refused at once ("unknown field `k`, expected one of ..."
// listing the fields in declared order); after "}" the first missing field, in declared order, that is
// not optional/defaulted fails ("missing field `k`"). A field the callback is not called for keeps the
// caller's default. A null value is handed to the callback like any other value: fields that treat null
// as absent read it with read_optional.
//
// Positional form (when allowed): a JSON array of the values in declared order. Where the array ends
// before a field that is not `defaulted`, it fails with "invalid length N, expected struct X with M
// elements" (N the field's position from 0, M the field count); elements beyond the last field fail with
// "trailing characters".
//
// Faults from the callback that carry no position (e.g. a value checked after reading it) are given the
// reader's position at the time, so text readers always report " at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/reader.hpp"

namespace kestrane::base::json {

// A non-owning reference to a callable (the callable must outlive the call it is passed to).
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <
      class F,
      std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>, int> = 0>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// ---- Typed values. Each fails with "invalid type: <found>, expected <what>" on another JSON type. ----

Read<bool> read_bool(Source& in);           // "a boolean"
Read<std::string> read_string(Source& in);  // "a string"
// Integers: "invalid value: integer `N`, expected u32" when out of range (negative included);
// floats are a wrong type ("invalid type: floating point `1.0`, expected u32"), except a number of 2^64 or
// more, which no integer holds: "`key` N is too large, expected u32 (at most 4294967295)", the key put in
// front by the record whose field it is.
Read<std::uint8_t> read_u8(Source& in);    // "u8"
Read<std::uint16_t> read_u16(Source& in);  // "u16"
Read<std::uint32_t> read_u32(Source& in);  // "u32"
Read<std::uint64_t> read_u64(Source& in);  // "u64"
Read<std::int32_t> read_i32(Source& in);   // "i32"
Read<std::int64_t> read_i64(Source& in);   // "i64"
Read<double> read_f64(Source& in);         // "f64"; integers are accepted
// Consumes null, or fails with "invalid type: <found>, expected unit".
Read<void> read_unit(Source& in);
// Any value, as a dynamic Value.
inline Read<Value> read_any(Source& in) { return in.read_value(); }

// null gives nullopt; anything else is read by `fn`.
template <class F>
auto read_optional(Source& in, F&& fn) -> Read<std::optional<typename std::decay_t<decltype(fn(in))>::value_type>> {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k == Kind::null) {
    KESTRANE_TRY(in.read_null());
    return std::optional<typename std::decay_t<decltype(fn(in))>::value_type>();
  }
  KESTRANE_TRY_ASSIGN(auto v, fn(in));
  return std::optional<typename std::decay_t<decltype(fn(in))>::value_type>(std::move(v));
}

// A JSON array, each element read (consumed) by `element`; anything else fails with "expected a sequence".
Read<void> read_list(Source& in, FunctionRef<Read<void>(Source&)> element);
// A JSON object, each member's value read (consumed) by `member(key, value source)`; anything else:
// "expected a map".
// Keys are handed over in document order; duplicates are the callback's business.
Read<void> read_map(Source& in, FunctionRef<Read<void>(std::string_view key, Source&)> member);

// The fault for a value of the wrong type: consumes the offending scalar (to describe it) and returns
// "invalid type: <found>, expected <expected>" positioned as the text reader reports it. Also the place
// to turn a syntax fault into the returned error.
Error type_error(Source& in, std::string_view expected);
// Describes a dynamic value as in type faults ("null", "boolean `true`", "string \"x\"", "map" ...);
// concealed, by its kind alone ("boolean", "string" ...).
std::string describe(const Value& v, bool concealed = false);

// ---- Records ----

enum class Presence {
  required,   // missing from an object: "missing field"; the positional form must reach it
  optional,   // may be missing from an object (absent); the positional form must still reach it
  defaulted,  // may be missing from either form
};

struct Field {
  std::string_view name;
  Presence presence = Presence::required;
};

enum class UnknownFields { skip, refuse };

struct RecordSpec {
  std::string_view expecting;     // "struct BrowserInfo" (the type-fault and length-fault name)
  std::span<const Field> fields;  // declared order
  UnknownFields unknown = UnknownFields::skip;
  bool positional = true;  // also accept the array form
};

// Reads one record; `read_field(index, value source)` must consume the field's value.
Read<void> read_record(Source& in, const RecordSpec& spec, FunctionRef<Read<void>(std::size_t, Source&)> read_field);

// ---- Enumeration words ----
// A JSON string that is one of `words` (exactly), or a one-key object {"word": null}. Faults:
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`"; another JSON type:
// "invalid type: <found>, expected variant identifier". With accept_index, a non-negative integer
// below words.size() also names the word at that position.
Read<std::size_t> read_variant(Source& in, std::span<const std::string_view> words, bool accept_index = false);

// ---- Tagged unions ----

// The tag sits beside the variant's own keys: {"kind":"embedded","digest":...,"bytes":1}, and
// `read_data(variant, content)` reads those keys as one object (typically with read_record). When the tag
// comes first, content streams the keys after it; when it comes later, the keys before it are held back
// and handed over ahead of the rest. The array form [tag, v1, v2, ...] hands over [v1, v2, ...]; what the
// variant's reader leaves unread is skipped. Faults: no tag (also an empty array) "missing
// field `kind`", a second tag "duplicate field `kind`", an unknown word "unknown variant ...", another JSON
// type "invalid type: <found>, expected internally tagged enum X".
struct InternalTagSpec {
  std::string_view expecting;                  // "internally tagged enum ResourceOutcome"
  std::string_view tag;                        // "kind"
  std::span<const std::string_view> variants;  // tag words in declared order
};
Read<void> read_internally_tagged(Source& in, const InternalTagSpec& spec,
                                  FunctionRef<Read<void>(std::size_t variant, Source& content)> read_data);

// The data sits under a key of its own: {"kind":"viewport-sweep","options":{...}}. Other keys are skipped;
// data given before the tag is held back and read once the tag is known. `read_data(variant, content)`
// gets the data's source (and must consume the data), or nullptr when the content key is absent (then it
// decides: accept a unit variant, or return missing_field(content key)). The array form is [tag, data]
// (exactly two elements).
// Faults: "missing field `kind`", "duplicate field `kind`" / "duplicate field `options`", "unknown variant
// ...", another JSON type "invalid type: <found>, expected adjacently tagged enum X", a short array
// "invalid length N, expected adjacently tagged enum X".
struct AdjacentTagSpec {
  std::string_view expecting;  // "adjacently tagged enum CollectorErrorResponse"
  std::string_view tag;        // "type"
  std::string_view content;    // "payload"
  std::span<const std::string_view> variants;
  bool accept_index = false;        // a tag given as the variant's number is accepted too
  bool accept_word_object = false;  // a tag given as {"word": null} is accepted too
};
Read<void> read_adjacently_tagged(Source& in, const AdjacentTagSpec& spec,
                                  FunctionRef<Read<void>(std::size_t variant, Source* content)> read_data);

// Captures the next value and tries `attempt(i, source)` for i = 0 .. count-1 on it; returns the first i
// that succeeds. When none does: "data did not match any variant of untagged enum <name>".
Read<std::size_t> read_untagged(Source& in, std::string_view name, std::size_t count,
                                FunctionRef<Read<void>(std::size_t attempt, Source&)> attempt);

}  // namespace kestrane::base::json
