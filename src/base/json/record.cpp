/*
 * Reads typed data from any Source, whether a text Reader or a ValueReader, by checking the kind
 * with peek() before each read. A wrong kind becomes a type error, which also consumes a wrong
 * scalar so the message can show it. Lists, maps and records call back once per element or field
 * with the same source, and place any error the callback returns at the source's current position.
 * Unions are read in four layouts: a plain word, an internal tag, adjacent tag and content keys,
 * and untagged. The internal-tag reader uses Continuation to hand the rest of a half-read
 * container to the variant's reader as one value.
 */
#include "base/json/record.hpp"

#include <bitset>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kestrane::base::json {

using base::err;

// Consumes a mismatched scalar to describe it, then positions the error after it. Arrays and
// objects are described only by kind and are not consumed. When the source conceals values,
// booleans, numbers and strings are named by kind only. A read failure while describing is
// returned in place of the type error.
Error type_error(Source& in, std::string_view expected) {
  auto kind = in.peek();
  if (!kind) return std::move(kind).error();
  const bool concealed = in.conceals_values();
  std::string found;
  switch (*kind) {
    case Kind::null: {
      auto r = in.read_null();
      if (!r) return std::move(r).error();
      found = describe_null();
      break;
    }
    case Kind::boolean: {
      auto r = in.read_bool();
      if (!r) return std::move(r).error();
      found = concealed ? "boolean" : describe_bool(*r);
      break;
    }
    case Kind::number: {
      auto r = in.read_number();
      if (!r) return std::move(r).error();
      found = r->describe(concealed);
      break;
    }
    case Kind::string: {
      auto r = in.read_string();
      if (!r) return std::move(r).error();
      found = concealed ? "string" : describe_string(*r);
      break;
    }
    case Kind::array: found = describe_sequence(); break;
    case Kind::object: found = describe_map(); break;
  }
  return in.positioned(invalid_type(found, expected));
}

// Describes a Value in the same words that type_error uses for text, hiding literals when
// concealed is set.
std::string describe(const Value& v, bool concealed) {
  switch (v.tag()) {
    case detail::Tag::null: return describe_null();
    case detail::Tag::false_:
    case detail::Tag::true_: return concealed ? "boolean" : describe_bool(*v.as_bool());
    case detail::Tag::u64: return concealed ? "integer" : describe_integer(v.raw_u64());
    case detail::Tag::i64: return concealed ? "integer" : describe_integer(v.raw_i64());
    case detail::Tag::dbl: return concealed ? "floating point" : describe_float(v.raw_double());
    case detail::Tag::short_string:
    case detail::Tag::long_string: return concealed ? "string" : describe_string(*v.as_string());
    case detail::Tag::array: return describe_sequence();
    case detail::Tag::object: return describe_map();
  }
  return describe_map();
}

Read<bool> read_bool(Source& in) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  // Peeking first means a wrong kind gives a type error naming the expected "a boolean" rather
  // than whatever fault the source's read_bool would raise.
  if (k != Kind::boolean) return err(type_error(in, "a boolean"));
  return in.read_bool();
}

Read<std::string> read_string(Source& in) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::string) return err(type_error(in, "a string"));
  // The view is copied into an owned string because it lasts only until the next call on the
  // source.
  KESTRANE_TRY_ASSIGN(std::string_view s, in.read_string());
  return std::string(s);
}

namespace {

// Accepts integer literals that fit T. A u64 above T's maximum is an invalid value: for u8, 300
// fails while 255 passes. Unsigned T refuses every i64, and signed T accepts one down to T's
// minimum. A double is never converted, so "1e2" read as u8 is a type error.
template <class T>
Read<T> read_integer(Source& in, std::string_view name) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::number) return err(type_error(in, name));
  KESTRANE_TRY_ASSIGN(Number n, in.read_number());
  if (n.is_u64()) {
    auto u = std::get<std::uint64_t>(n.v);
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return err(in.positioned(invalid_value(n.describe(in.conceals_values()), name)));
  }
  if (n.is_i64()) {
    auto i = std::get<std::int64_t>(n.v);
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(i);
    }
    return err(in.positioned(invalid_value(n.describe(in.conceals_values()), name)));
  }
  // Integer literals past 2^64 arrive as doubles: a whole number too large to hold, not a fraction.
  const double d = std::get<double>(n.v);
  // A double at or above 2^64 is reported as too large rather than as the wrong type. For example,
  // 1e20 read as u32 reports 100000000000000000000 against "u32 (at most 4294967295)". Any other
  // double, such as 1.5 or a negative past i64, is a type error.
  if (d >= 18446744073709551616.0) {
    const std::string found = in.conceals_values() ? "number" : fmt::format("{:.0f}", d);
    const std::string expected =
        fmt::format("{} (at most {})", name, static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    return err(in.positioned(too_large(found, expected)));
  }
  return err(in.positioned(invalid_type(n.describe(in.conceals_values()), name)));
}

}  // namespace

Read<std::uint8_t> read_u8(Source& in) { return read_integer<std::uint8_t>(in, "u8"); }
Read<std::uint16_t> read_u16(Source& in) { return read_integer<std::uint16_t>(in, "u16"); }
Read<std::uint32_t> read_u32(Source& in) { return read_integer<std::uint32_t>(in, "u32"); }
Read<std::uint64_t> read_u64(Source& in) { return read_integer<std::uint64_t>(in, "u64"); }
Read<std::int32_t> read_i32(Source& in) { return read_integer<std::int32_t>(in, "i32"); }
Read<std::int64_t> read_i64(Source& in) { return read_integer<std::int64_t>(in, "i64"); }

Read<double> read_f64(Source& in) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::number) return err(type_error(in, "f64"));
  KESTRANE_TRY_ASSIGN(Number n, in.read_number());
  // The first two alternatives are converted to double with static_cast, which rounds integers
  // beyond 2^53. The third is returned as it is.
  switch (n.v.index()) {
    case 0: return static_cast<double>(std::get<0>(n.v));
    case 1: return static_cast<double>(std::get<1>(n.v));
    default: return std::get<2>(n.v);
  }
}

// Only null is accepted; anything else is a type error against "unit".
Read<void> read_unit(Source& in) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::null) return err(type_error(in, "unit"));
  return in.read_null();
}

// Each element() call must consume exactly one element's value; the loop then asks for the next
// one. An empty array succeeds without calling element.
Read<void> read_list(Source& in, FunctionRef<Read<void>(Source&)> element) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::array) return err(type_error(in, "a sequence"));
  KESTRANE_TRY(in.begin_array());
  while (true) {
    KESTRANE_TRY_ASSIGN(bool more, in.next_element());
    if (!more) return {};
    auto r = element(in);
    if (!r) return err(in.positioned(std::move(r).error()));
  }
}

// member() receives each key and must consume that key's value. An empty object succeeds without
// calling member.
Read<void> read_map(Source& in, FunctionRef<Read<void>(std::string_view, Source&)> member) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::object) return err(type_error(in, "a map"));
  KESTRANE_TRY(in.begin_object());
  std::string key;
  while (true) {
    KESTRANE_TRY_ASSIGN(auto view, in.next_key());
    if (!view) return {};
    key.assign(view->data(), view->size());  // the view dies with the next call on the source
    auto r = member(key, in);
    if (!r) return err(in.positioned(std::move(r).error()));
  }
}

namespace {

// Which fields were seen; records have few fields, so the common case needs no allocation.
class SeenSet {
 public:
  // Up to 64 fields use only the bitset. Larger records use a vector sized to n. Indices must stay
  // below that bound.
  explicit SeenSet(std::size_t n) {
    if (n > 64) big_.resize(n, false);
  }
  bool test(std::size_t i) const { return big_.empty() ? small_.test(i) : big_[i]; }
  void set(std::size_t i) {
    if (big_.empty())
      small_.set(i);
    else
      big_[i] = true;
  }

 private:
  std::bitset<64> small_;
  std::vector<bool> big_;
};

// Lists the names the record accepts, for the unknown-field message.
std::vector<std::string_view> field_names(const RecordSpec& spec) {
  std::vector<std::string_view> names;
  names.reserve(spec.fields.size());
  for (const Field& f : spec.fields) names.push_back(f.name);
  return names;
}

// Linear search that returns the first matching position.
std::optional<std::size_t> find_word(std::span<const std::string_view> words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

// A variant word as a tag value: a string (or, with accept_index, its position as a number).
Read<std::size_t> read_tag_word(Source& in, std::span<const std::string_view> words, bool accept_index) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k == Kind::string) {
    KESTRANE_TRY_ASSIGN(std::string_view word, in.read_string());
    if (auto i = find_word(words, word)) return *i;
    return err(in.positioned(unknown_variant(word, words)));
  }
  if (k == Kind::number && accept_index) {
    KESTRANE_TRY_ASSIGN(Number n, in.read_number());
    if (n.is_u64() && std::get<std::uint64_t>(n.v) < words.size())
      return static_cast<std::size_t>(std::get<std::uint64_t>(n.v));
    return err(in.positioned(invalid_value(n.describe(), fmt::format("variant index 0 <= i < {}", words.size()))));
  }
  return err(type_error(in, "variant identifier"));
}

// A field's fault, positioned, with the field's key where the fault awaits one.
Error keyed(Source& in, Error e, std::string_view key) {
  e.name_key(key);
  return in.positioned(std::move(e));
}

}  // namespace

// An object's keys are matched against the field names in order. An unknown key is refused,
// listing the accepted names, or its value is skipped, depending on spec.unknown. A repeated field
// fails as a duplicate. read_field must consume the field's value. After the closing brace, the
// first required field left unseen, in spec order, is reported missing. A positional record also
// accepts an array whose elements are taken as the fields in order.
Read<void> read_record(Source& in, const RecordSpec& spec, FunctionRef<Read<void>(std::size_t, Source&)> read_field) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  const std::size_t count = spec.fields.size();
  if (k == Kind::object) {
    KESTRANE_TRY(in.begin_object());
    SeenSet seen(count);
    while (true) {
      KESTRANE_TRY_ASSIGN(auto key, in.next_key());
      if (!key) break;
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (spec.fields[i].name == *key) {
          index = i;
          break;
        }
      }
      if (index == count) {
        if (spec.unknown == UnknownFields::refuse) {
          auto names = field_names(spec);
          return err(in.positioned(unknown_field(*key, names)));
        }
        KESTRANE_TRY(in.skip_value());
        continue;
      }
      if (seen.test(index)) return err(in.positioned(duplicate_field(*key)));
      seen.set(index);
      auto r = read_field(index, in);
      if (!r) return err(keyed(in, std::move(r).error(), spec.fields[index].name));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen.test(i) && spec.fields[i].presence == Presence::required) {
        return err(in.positioned(missing_field(spec.fields[i].name)));
      }
    }
    return {};
  }
  if (k == Kind::array && spec.positional) {
    KESTRANE_TRY(in.begin_array());
    bool open = true;
    // Once the array has ended, later fields may be absent only if defaulted. With 3 fields and
    // only the third defaulted, [1,2] passes, while [1] fails with invalid_length(1, ...).
    for (std::size_t i = 0; i < count; ++i) {
      if (open) {
        // Guarded by open so that next_element is never called again after it reported the end.
        KESTRANE_TRY_ASSIGN(open, in.next_element());
      }
      if (!open) {
        if (spec.fields[i].presence == Presence::defaulted) continue;
        return err(in.positioned(invalid_length(i, fmt::format("{} with {} elements", spec.expecting, count))));
      }
      auto r = read_field(i, in);
      if (!r) return err(keyed(in, std::move(r).error(), spec.fields[i].name));
    }
    // If the array ended early, the closing bracket was already consumed, so end_array is called
    // only while it is still open.
    if (open) KESTRANE_TRY(in.end_array());
    return {};
  }
  return err(type_error(in, spec.expecting));
}

// Takes a bare word (or an index, with accept_index) or an object of the form {"word": null}. In
// the object form the value must be null, and an empty object or a second key is an invalid value.
// The second key is looked for only after the null has been read.
Read<std::size_t> read_variant(Source& in, std::span<const std::string_view> words, bool accept_index) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k != Kind::object) return read_tag_word(in, words, accept_index);
  // {"word": null}
  KESTRANE_TRY(in.begin_object());
  KESTRANE_TRY_ASSIGN(auto key, in.next_key());
  if (!key) return err(in.positioned(invalid_value(describe_map(), "map with a single key")));
  auto index = find_word(words, *key);
  if (!index) return err(in.positioned(unknown_variant(*key, words)));
  KESTRANE_TRY(read_unit(in));
  KESTRANE_TRY_ASSIGN(auto second, in.next_key());
  if (second) return err(in.positioned(invalid_value(describe_map(), "map with a single key")));
  return *index;
}

namespace {

// The rest of an object (or array) whose opening bracket and first member were already read, presented
// as a whole value: lets a union's variant read the keys after its tag straight from the text instead of
// holding them back. A second tag at the container's own level is refused as a duplicate.
class Continuation final : public Source {
 public:
  Continuation(Source& in, bool object, std::string_view tag) : in_(in), object_(object), tag_(tag) {}

  Read<Kind> peek() override {
    if (!started_) return object_ ? Kind::object : Kind::array;
    return in_.peek();
  }
  Read<void> read_null() override {
    KESTRANE_TRY(started());
    return in_.read_null();
  }
  Read<bool> read_bool() override {
    KESTRANE_TRY(started());
    return in_.read_bool();
  }
  Read<Number> read_number() override {
    KESTRANE_TRY(started());
    return in_.read_number();
  }
  Read<std::string_view> read_string() override {
    KESTRANE_TRY(started());
    return in_.read_string();
  }
  Read<void> begin_array() override { return begin(false); }
  Read<void> begin_object() override { return begin(true); }
  Read<bool> next_element() override {
    KESTRANE_TRY_ASSIGN(bool more, in_.next_element());
    if (!more) closed();
    return more;
  }
  Read<void> end_array() override {
    KESTRANE_TRY(in_.end_array());
    closed();
    return {};
  }
  // A closing brace at depth_ 0 ends the outer container. Another copy of the tag at that level is
  // refused, while keys of the same name in nested containers pass.
  Read<std::optional<std::string_view>> next_key() override {
    KESTRANE_TRY_ASSIGN(auto key, in_.next_key());
    if (!key) {
      closed();
    } else if (depth_ == 0 && *key == tag_) {
      return err(in_.positioned(duplicate_field(tag_)));
    }
    return key;
  }
  // Unstarted, skipping the value means skipping the rest of the container, through drain.
  Read<void> skip_value() override {
    if (started_) return in_.skip_value();
    started_ = true;
    return drain();
  }
  // Unstarted, reading the value gathers the remaining members. Keys come through this wrapper's
  // own next_key, so the tag check and done_ still apply. Values are read whole from in_, so
  // depth_ is unaffected. push_back keeps repeated keys.
  Read<Value> read_value() override {
    if (started_) return in_.read_value();
    started_ = true;
    if (object_) {
      Object o;
      while (true) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (!key) return Value(std::move(o));
        std::string name(*key);
        KESTRANE_TRY_ASSIGN(Value v, in_.read_value());
        o.push_back(std::move(name), std::move(v));
      }
    }
    Array a;
    while (true) {
      KESTRANE_TRY_ASSIGN(bool more, next_element());
      if (!more) return Value(std::move(a));
      KESTRANE_TRY_ASSIGN(Value v, in_.read_value());
      a.push_back(std::move(v));
    }
  }
  std::optional<Position> position() const override { return in_.position(); }
  std::optional<Position> peek_position() override { return in_.peek_position(); }

  // After the variant's reader returned: whatever it left of the container is skipped.
  Read<void> finish() {
    if (done_) return {};
    if (started_ && depth_ > 0) return err(in_.positioned(custom("union data was left half read")));
    started_ = true;
    return drain();
  }

 private:
  // Refuses a scalar read while the wrapper still stands for the whole container.
  Read<void> started() {
    if (!started_) return err(in_.positioned(invalid_type(object_ ? describe_map() : describe_sequence(), "a scalar")));
    return {};
  }
  // The first begin_* must match the container's kind and consumes nothing from in_. Later calls
  // open real nested containers and raise depth_.
  Read<void> begin(bool object) {
    if (!started_) {
      if (object != object_)
        return err(in_.positioned(
            invalid_type(object_ ? describe_map() : describe_sequence(), object ? "a map" : "a sequence")));
      started_ = true;
      return {};
    }
    if (object) {
      KESTRANE_TRY(in_.begin_object());
    } else {
      KESTRANE_TRY(in_.begin_array());
    }
    ++depth_;
    return {};
  }
  // A close at depth_ 0 ends the outer container; deeper closes only step back out one level.
  void closed() {
    if (depth_ == 0)
      done_ = true;
    else
      --depth_;
  }
  // Keys and elements come through this wrapper, so closed() sets done_ at the outer end and a
  // repeated tag is still refused while skipping.
  Read<void> drain() {
    while (!done_) {
      if (object_) {
        KESTRANE_TRY_ASSIGN(auto key, next_key());
        if (!key) break;
      } else {
        KESTRANE_TRY_ASSIGN(bool more, next_element());
        if (!more) break;
      }
      KESTRANE_TRY(in_.skip_value());
    }
    return {};
  }

  // in_ and the text behind tag_ are referenced, not owned, so both must outlive the wrapper.
  Source& in_;
  bool object_;
  std::string_view tag_;
  bool started_ = false;
  bool done_ = false;
  std::size_t depth_ = 0;
};

}  // namespace

// For an object whose first key is the tag, the variant reads the remaining members straight from
// the source. When the tag comes later, the members before it are held as Values and combined with
// the rest. For an array, the first element is the tag and the variant reads the remaining
// elements. Any other kind is a type error against spec.expecting.
Read<void> read_internally_tagged(Source& in, const InternalTagSpec& spec,
                                  FunctionRef<Read<void>(std::size_t, Source&)> read_data) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k == Kind::object) {
    KESTRANE_TRY(in.begin_object());
    KESTRANE_TRY_ASSIGN(auto first, in.next_key());
    if (first && *first == spec.tag) {
      // The usual case (writers put the tag first): the variant reads the remaining keys directly.
      KESTRANE_TRY_ASSIGN(std::size_t variant, read_tag_word(in, spec.variants, false));
      Continuation rest(in, true, spec.tag);
      auto r = read_data(variant, rest);
      if (!r) return err(in.positioned(std::move(r).error()));
      // finish() skips whatever the variant left unread and refuses a half-read nested container.
      return rest.finish();
    }
    // The tag comes later: hold the keys before it back until it is known.
    std::optional<std::size_t> variant;
    Object held;
    // An empty object leaves no key, so the loop never runs and the tag is reported missing.
    std::optional<std::string_view> key = first;
    while (key) {
      std::string name(*key);
      KESTRANE_TRY_ASSIGN(Value v, in.read_value());
      held.push_back(std::move(name), std::move(v));  // repeated keys stay for the variant's reader to refuse
      KESTRANE_TRY_ASSIGN(key, in.next_key());
      if (key && *key == spec.tag) {
        // The members after the tag are not read in this loop; Continuation reads them below,
        // which also refuses a second tag.
        KESTRANE_TRY_ASSIGN(variant, read_tag_word(in, spec.variants, false));
        break;
      }
    }
    if (!variant) return err(in.positioned(missing_field(spec.tag)));
    // Held keys first, then the rest of the object straight from the source.
    Value content(std::move(held));
    ValueReader front(content);
    Continuation rest(in, true, spec.tag);
    KESTRANE_TRY_ASSIGN(Value tail, rest.read_value());
    for (auto& member : *tail.as_object()) content.as_object()->push_back(member.key, std::move(member.value));
    auto r = read_data(*variant, front);
    if (!r) return err(in.positioned(std::move(r).error()));
    return {};
  }
  if (k == Kind::array) {
    KESTRANE_TRY(in.begin_array());
    KESTRANE_TRY_ASSIGN(bool has_tag, in.next_element());
    if (!has_tag) return err(in.positioned(missing_field(spec.tag)));
    KESTRANE_TRY_ASSIGN(std::size_t variant, read_tag_word(in, spec.variants, false));
    Continuation rest(in, false, spec.tag);
    auto r = read_data(variant, rest);
    if (!r) return err(in.positioned(std::move(r).error()));
    return rest.finish();
  }
  return err(type_error(in, spec.expecting));
}

// With accept_word_object, the tag may also take the {"word": null} form handled by read_variant.
static Read<std::size_t> read_adjacent_tag(Source& in, const AdjacentTagSpec& spec) {
  if (spec.accept_word_object) return read_variant(in, spec.variants, spec.accept_index);
  return read_tag_word(in, spec.variants, spec.accept_index);
}

// In an object the tag and content keys may come in either order, and other keys are skipped.
// Content that comes before the tag is held as a Value and handed over once the tag is known.
// Content after the tag is read straight from the source. Without a content key, read_data gets
// nullptr. An array must be exactly [tag, content].
Read<void> read_adjacently_tagged(Source& in, const AdjacentTagSpec& spec,
                                  FunctionRef<Read<void>(std::size_t, Source*)> read_data) {
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  if (k == Kind::object) {
    KESTRANE_TRY(in.begin_object());
    std::optional<std::size_t> variant;
    std::optional<Value> held;
    bool content_seen = false;
    while (true) {
      KESTRANE_TRY_ASSIGN(auto key, in.next_key());
      if (!key) break;
      if (*key == spec.tag) {
        if (variant) return err(in.positioned(duplicate_field(spec.tag)));
        KESTRANE_TRY_ASSIGN(variant, read_adjacent_tag(in, spec));
        // held is cleared after use; content_seen is already set, so read_data is not called again
        // with nullptr.
        if (held) {
          ValueReader data(*held);
          auto r = read_data(*variant, &data);
          if (!r) return err(in.positioned(std::move(r).error()));
          held.reset();
        }
      } else if (*key == spec.content) {
        if (content_seen) return err(in.positioned(duplicate_field(spec.content)));
        content_seen = true;
        if (variant) {
          auto r = read_data(*variant, &in);
          if (!r) return err(in.positioned(std::move(r).error()));
        } else {
          KESTRANE_TRY_ASSIGN(held, in.read_value());
        }
      } else {
        KESTRANE_TRY(in.skip_value());
      }
    }
    if (!variant) return err(in.positioned(missing_field(spec.tag)));
    if (!content_seen) {
      auto r = read_data(*variant, nullptr);
      if (!r) return err(in.positioned(std::move(r).error()));
    }
    return {};
  }
  if (k == Kind::array) {
    KESTRANE_TRY(in.begin_array());
    KESTRANE_TRY_ASSIGN(bool has_tag, in.next_element());
    // An empty array fails as invalid_length 0, and an array holding only the tag fails as
    // invalid_length 1.
    if (!has_tag) return err(in.positioned(invalid_length(0, spec.expecting)));
    KESTRANE_TRY_ASSIGN(std::size_t variant, read_adjacent_tag(in, spec));
    KESTRANE_TRY_ASSIGN(bool has_content, in.next_element());
    if (!has_content) return err(in.positioned(invalid_length(1, spec.expecting)));
    auto r = read_data(variant, &in);
    if (!r) return err(in.positioned(std::move(r).error()));
    // end_array closes the array after the content element.
    KESTRANE_TRY(in.end_array());
    return {};
  }
  return err(type_error(in, spec.expecting));
}

// The value is read whole once, then each variant is tried in index order on a fresh ValueReader
// over the same Value. The first success wins and earlier failures are dropped. If none succeeds,
// the error names the union rather than any one attempt's fault.
Read<std::size_t> read_untagged(Source& in, std::string_view name, std::size_t count,
                                FunctionRef<Read<void>(std::size_t, Source&)> attempt) {
  KESTRANE_TRY_ASSIGN(Value v, in.read_value());
  for (std::size_t i = 0; i < count; ++i) {
    ValueReader data(v);
    if (attempt(i, data)) return i;
  }
  return err(in.positioned(untagged_no_match(name)));
}

}  // namespace kestrane::base::json
