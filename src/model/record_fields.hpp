// One declaration per record field: its JSON name next to the member it fills, how the member is read
// and written, and whether diagnostics may show it. The table drives the reader (through
// json::read_record, so the fault texts stay its own), the writer (keys in table order) and the
// diagnostics view (the shown fields only).
//
//   constexpr model::RecordFields kSweep{"struct ViewportSweepPolicy", json::UnknownFields::refuse, {
//       model::member<&ViewportSweepPolicy::step_pixels, json::read_u32>("stepPixels"),
//       model::member<&ViewportSweepPolicy::settle, json::read_u64>("settle"),
//       model::member<&ViewportSweepPolicy::max_steps, json::read_u32>("maxSteps")}};
//
//   void write_json(json::Writer& out, const ViewportSweepPolicy& s) { model::write_record(out, kSweep, s); }
//   json::Read<ViewportSweepPolicy> read_viewport_sweep_policy(json::Source& in) {
//     return model::read_record(in, kSweep);
//   }
//
// `member` writes the value with write_value (booleans, integers, strings, the type's own write_json
// found by argument lookup, else a container as an array) or with a writer given as its third argument
// (model::read_only, for `member` and `optional_member` alike, in records that are only ever read);
// `optional_member` holds a std::optional, reads null as absent and writes nothing when empty;
// `nonempty_list` writes nothing for an empty list. A field no helper fits is written out as a RecordField
// with two captureless lambdas. Include this header in .cpp files only: the tables are file-local
// constants, and each field costs one small function pair.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::base {
class Url;
}

namespace kestrane::model {

namespace json = base::json;

template <class T>
struct RecordField {
  std::string_view name;
  json::Presence presence = json::Presence::required;
  // Reads the field's value (the source is positioned on it) into the record.
  json::Read<void> (*read)(json::Source&, T&) = nullptr;
  // Writes `key` and the value, or nothing when the record leaves the field absent (null: read only).
  void (*write)(json::Writer&, std::string_view key, const T&) = nullptr;
  // False for fields diagnostics must not show (free text, paths, secrets).
  bool shown = true;

  constexpr RecordField withheld() const {
    RecordField f = *this;
    f.shown = false;
    return f;
  }
};

// The field table of one record, in declared (written) order.
template <class T, std::size_t N>
struct RecordFields {
  std::string_view expecting;  // "struct CaptureLimits": the type-fault and length-fault name
  json::UnknownFields unknown;
  std::array<RecordField<T>, N> fields;
  bool positional = true;  // the array form is accepted too

  constexpr RecordFields(std::string_view expecting_name, json::UnknownFields unknown_fields,
                         const RecordField<T> (&list)[N], bool positional_form = true)
      : expecting(expecting_name), unknown(unknown_fields), fields(), positional(positional_form) {
    for (std::size_t i = 0; i < N; ++i) {
      fields[i] = list[i];
      names_[i] = json::Field{list[i].name, list[i].presence};
    }
  }

  json::RecordSpec spec() const { return json::RecordSpec{expecting, names_, unknown, positional}; }

 private:
  std::array<json::Field, N> names_{};
};

// ---- Writing one value ----

inline void write_value(json::Writer& out, bool b) { out.bool_value(b); }
inline void write_value(json::Writer& out, const std::string& s) { out.string_value(s); }
inline void write_value(json::Writer& out, std::string_view s) { out.string_value(s); }
template <class V>
void write_value(json::Writer& out, const V& v) {
  if constexpr (std::is_integral_v<V>) {
    out.integer(v);
  } else if constexpr (requires { write_json(out, v); }) {
    write_json(out, v);
  } else {
    static_assert(
        requires { v.begin() != v.end(); }, "a value needs write_json, or a container of values");
    out.begin_array();
    for (const auto& element : v) write_value(out, element);
    out.end_array();
  }
}

// The writer of a field in a record that is only ever read: the field gets no writer, so its table must
// not be written.
struct ReadOnly {};
inline constexpr ReadOnly read_only{};

// A URL as its serialisation (href).
void write_href(json::Writer& out, const base::Url& url);
// A JSON array of strings.
json::Read<std::vector<std::string>> read_string_list(json::Source& in);

namespace detail {

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};

// Writes one value: `Writer` when given (void(json::Writer&, const V&)), else write_value.
template <auto Writer, class V>
void write_with(json::Writer& out, const V& v) {
  if constexpr (std::is_same_v<decltype(Writer), std::nullptr_t>) {
    write_value(out, v);
  } else {
    Writer(out, v);
  }
}

}  // namespace detail

// A member read by `Reader` (json::Read<X>(json::Source&), X assignable to the member) and written by
// `Writer` (else write_value).
template <auto Member, auto Reader, auto Writer = nullptr>
constexpr auto member(std::string_view name, json::Presence presence = json::Presence::required) {
  using T = typename detail::MemberOf<decltype(Member)>::Class;
  RecordField<T> field{name, presence, [](json::Source& in, T& record) -> json::Read<void> {
                         KESTRANE_TRY_ASSIGN(record.*Member, Reader(in));
                         return {};
                       }};
  if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(Writer)>, ReadOnly>) {
    field.write = [](json::Writer& out, std::string_view key, const T& record) {
      out.key(key);
      detail::write_with<Writer>(out, record.*Member);
    };
  }
  return field;
}

// A std::optional member: null reads as absent, an absent value is not written.
template <auto Member, auto Reader, auto Writer = nullptr>
constexpr auto optional_member(std::string_view name, json::Presence presence = json::Presence::optional) {
  using T = typename detail::MemberOf<decltype(Member)>::Class;
  RecordField<T> field{name, presence, [](json::Source& in, T& record) -> json::Read<void> {
                         KESTRANE_TRY_ASSIGN(record.*Member, json::read_optional(in, Reader));
                         return {};
                       }};
  if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(Writer)>, ReadOnly>) {
    field.write = [](json::Writer& out, std::string_view key, const T& record) {
      if (!(record.*Member)) return;
      out.key(key);
      detail::write_with<Writer>(out, *(record.*Member));
    };
  }
  return field;
}

// A list member read element by element with `ElementReader`; an empty list is not written.
template <auto Member, auto ElementReader>
constexpr auto nonempty_list(std::string_view name, json::Presence presence = json::Presence::defaulted) {
  using T = typename detail::MemberOf<decltype(Member)>::Class;
  return RecordField<T>{name, presence,
                        [](json::Source& in, T& record) -> json::Read<void> {
                          return json::read_list(in, [&](json::Source& element) -> json::Read<void> {
                            KESTRANE_TRY_ASSIGN(auto value, ElementReader(element));
                            (record.*Member).push_back(std::move(value));
                            return {};
                          });
                        },
                        [](json::Writer& out, std::string_view key, const T& record) {
                          if ((record.*Member).empty()) return;
                          out.key(key);
                          write_value(out, record.*Member);
                        }};
}

// ---- Whole records ----

template <class T, std::size_t N>
json::Read<void> read_record_into(json::Source& in, const RecordFields<T, N>& table, T& record) {
  return json::read_record(in, table.spec(),
                           [&](std::size_t index, json::Source& v) { return table.fields[index].read(v, record); });
}

// Fields the text leaves out keep T's defaults.
template <class T, std::size_t N>
json::Read<T> read_record(json::Source& in, const RecordFields<T, N>& table) {
  T record{};
  KESTRANE_TRY(read_record_into(in, table, record));
  return record;
}

// The members only, without braces (for records that add keys of their own around them).
template <class T, std::size_t N>
void write_members(json::Writer& out, const RecordFields<T, N>& table, const T& record, bool shown_only = false) {
  for (const auto& field : table.fields) {
    if (!shown_only || field.shown) field.write(out, field.name, record);
  }
}

template <class T, std::size_t N>
void write_record(json::Writer& out, const RecordFields<T, N>& table, const T& record) {
  out.begin_object();
  write_members(out, table, record);
  out.end_object();
}

// The record as diagnostics may show it: the shown fields only, as a dynamic object.
template <class T, std::size_t N>
json::Value shown_fields(const RecordFields<T, N>& table, const T& record) {
  base::BufferSink sink;
  {
    json::Writer out(sink);
    out.begin_object();
    write_members(out, table, record, true);
    out.end_object();
  }
  auto value = json::parse(sink.str());  // what the writer wrote always parses
  return value ? std::move(value).value() : json::Value();
}

}  // namespace kestrane::model
