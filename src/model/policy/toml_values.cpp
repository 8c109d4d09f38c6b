/*
 * Reads policy words and viewports from parsed TOML values. Failures are worded with the JSON
 * error builders, so both readers give the same messages. read_word accepts a bare string or a
 * one-entry table whose value is empty, and returns the word's index, which word<E> casts to the
 * enum. viewport_from_toml takes an array or a table and sends each field through viewport_field,
 * which checks the range through read_unsigned. describe_toml names the offending value in type
 * and value messages.
 */
#include "model/policy/toml_values.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/json/error.hpp"
#include "model/policy/words.hpp"

namespace kestrane::model::policy {

namespace toml = base::toml;
namespace json = base::json;

namespace {

// The names are in Viewport member order; a name's index is the field number that viewport_field
// switches on.
constexpr std::array<std::string_view, 3> kViewportFields = {"width", "height", "scale"};

// Both overloads attach a position to a message; the first reuses a json::Error's text so TOML and
// JSON failures read alike.
base::Err<toml::Error> fail(const json::Error& e, toml::Position at) { return base::err(toml::Error(e.message(), at)); }
base::Err<toml::Error> fail(std::string message, toml::Position at) {
  return base::err(toml::Error(std::move(message), at));
}

// A linear, exact comparison with no trimming or case folding, so "Dark" does not match "dark";
// the first match wins.
std::optional<std::size_t> find_word(std::span<const std::string_view> words, std::string_view text) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return i;
  }
  return std::nullopt;
}

toml::Read<std::size_t> read_word(const toml::Value& v, std::span<const std::string_view> words) {
  // Bare string form: the text must equal a word exactly, or the failure lists all words at the
  // string's position.
  if (v.kind() == toml::Kind::string) {
    if (auto i = find_word(words, v.string())) return *i;
    return fail(json::unknown_variant(v.string(), words), v.position());
  }
  if (v.kind() != toml::Kind::table) return fail("wanted string or table", v.position());
  const auto& entries = v.table();
  // Table form: it must have exactly one key, naming the word; an empty table or one with several
  // entries fails at the table's position.
  if (entries.empty()) return fail("wanted exactly 1 element, found 0 elements", v.position());
  if (entries.size() > 1) return fail("wanted exactly 1 element, more than 1 element", v.position());
  const toml::Entry& entry = entries.front();
  auto index = find_word(words, entry.key);
  // An unknown key fails at the key's own position rather than the table's; "{ Dark = {} }"
  // reports column 9.
  if (!index) return fail(json::unknown_variant(entry.key, words), entry.key_position);
  const toml::Value& body = entry.value;
  // The key's value carries no data, so only an empty table or empty array passes; any other kind
  // fails naming that kind, e.g. "found integer".
  switch (body.kind()) {
    case toml::Kind::table:
      if (!body.table().empty()) return fail("expected empty table", body.position());
      break;
    case toml::Kind::array:
      if (!body.array().empty()) return fail("expected empty array", body.position());
      break;
    default: return fail("expected table, found " + std::string(toml::Value::kind_name(body.kind())), body.position());
  }
  return *index;
}

// The cast is valid because each word list follows its enum's declaration order, so index 1 of
// kColorSchemeWords is the second ColorScheme.
template <class E, std::size_t N>
toml::Read<E> word(const toml::Value& v, const std::array<std::string_view, N>& words) {
  KESTRANE_TRY_ASSIGN(std::size_t index, read_word(v, words));
  return static_cast<E>(index);
}

// An integer field: "u32" or "u8" wide.
toml::Read<std::uint64_t> read_unsigned(const toml::Value& v, std::uint64_t max, std::string_view expected) {
  // Only TOML integers qualify; a float such as 2.0 is an invalid type even though it is whole.
  if (v.kind() != toml::Kind::integer) return fail(json::invalid_type(describe_toml(v), expected), v.position());
  const toml::Integer& n = v.integer();
  // Outside both 64-bit ranges the value is an invalid type rather than an invalid value, and
  // describe_toml names it as i128 or u128.
  if (!n.fits_u64() && !n.fits_i64()) return fail(json::invalid_type(describe_toml(v), expected), v.position());
  // Within 64 bits, a negative value or one above max is an invalid value: -1 or 4294967296 for
  // u32, and 256 for u8.
  if (n.negative || n.magnitude > max) return fail(json::invalid_value(describe_toml(v), expected), v.position());
  return static_cast<std::uint64_t>(n.magnitude);
}

toml::Read<void> viewport_field(Viewport& out, std::size_t field, const toml::Value& v) {
  // Field 2 is scale and is bounded at 8 bits; fields 0 and 1 are width and height, bounded at 32
  // bits.
  if (field == 2) {
    KESTRANE_TRY_ASSIGN(std::uint64_t scale, read_unsigned(v, UINT8_MAX, "u8"));
    out.scale = static_cast<std::uint8_t>(scale);
    return {};
  }
  KESTRANE_TRY_ASSIGN(std::uint64_t n, read_unsigned(v, UINT32_MAX, "u32"));
  (field == 0 ? out.width : out.height) = static_cast<std::uint32_t>(n);
  return {};
}

}  // namespace

toml::Read<std::size_t> word_from_toml(const toml::Value& value, std::span<const std::string_view> words) {
  return read_word(value, words);
}

std::string describe_toml(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::string: return json::describe_string(v.string());
    case toml::Kind::integer: {
      const toml::Integer& n = v.integer();
      // fits_u64 is tried first, so a non-negative value prints as unsigned. The negative branch
      // negates the magnitude in __int128, so the most negative i64 does not overflow.
      if (n.fits_u64()) return json::describe_integer(static_cast<std::uint64_t>(n.magnitude));
      if (n.fits_i64()) {
        return json::describe_integer(static_cast<std::int64_t>(-static_cast<__int128>(n.magnitude)));
      }
      // Beyond 64 bits, a non-negative magnitude of at least 2^127 only fits u128 and is named
      // that way; every other value is named as i128.
      const bool u128 = !n.negative && n.magnitude >= (static_cast<unsigned __int128>(1) << 127);
      return "integer `" + n.to_string() + (u128 ? "` as u128" : "` as i128");
    }
    case toml::Kind::floating: return json::describe_float(v.floating());
    case toml::Kind::boolean: return json::describe_bool(v.boolean());
    case toml::Kind::array: return json::describe_sequence();
    // A date or time is described as the reader's configuration messages name it: a map.
    case toml::Kind::datetime:
    case toml::Kind::table: return json::describe_map();
  }
  // Reached only if kind() returns a value outside the cases above; such a value is also described
  // as a map.
  return json::describe_map();
}

toml::Read<ColorScheme> color_scheme_from_toml(const toml::Value& v) { return word<ColorScheme>(v, kColorSchemeWords); }
toml::Read<ReducedMotion> reduced_motion_from_toml(const toml::Value& v) {
  return word<ReducedMotion>(v, kReducedMotionWords);
}
toml::Read<ReadinessMode> readiness_mode_from_toml(const toml::Value& v) {
  return word<ReadinessMode>(v, kReadinessModeWords);
}
toml::Read<CaptureScope> capture_scope_from_toml(const toml::Value& v) {
  return word<CaptureScope>(v, kCaptureScopeWords);
}
toml::Read<VerificationMode> verification_mode_from_toml(const toml::Value& v) {
  return word<VerificationMode>(v, kVerificationModeWords);
}
toml::Read<MissingResourcePolicy> missing_resource_policy_from_toml(const toml::Value& v) {
  return word<MissingResourcePolicy>(v, kMissingResourceWords);
}

toml::Read<Viewport> viewport_from_toml(const toml::Value& v) {
  Viewport out;
  // Array form is positional: width, height, scale. [1440, 900] fails as "invalid length 2", while
  // a fourth item is read past.
  if (v.kind() == toml::Kind::array) {
    const auto& items = v.array();
    if (items.size() < 3) {
      return fail(json::invalid_length(items.size(), "struct Viewport with 3 elements"), v.position());
    }
    // Elements after the third are ignored.
    for (std::size_t field = 0; field < 3; ++field) KESTRANE_TRY(viewport_field(out, field, items[field]));
    return out;
  }
  if (v.kind() != toml::Kind::table) {
    return fail(json::invalid_type(describe_toml(v), "struct Viewport"), v.position());
  }
  std::array<bool, 3> seen{};
  // The table is walked entry by entry, so the first failing value in key order is the one
  // reported; an unknown key fails at the key's position.
  for (const toml::Entry& entry : v.table()) {  // byte order of the keys
    auto field = find_word(kViewportFields, entry.key);
    if (!field) return fail(json::unknown_field(entry.key, kViewportFields), entry.key_position);
    seen[*field] = true;
    KESTRANE_TRY(viewport_field(out, *field, entry.value));
  }
  // Missing fields are checked in width, height, scale order at the table's position; "{ scale = 1
  // }" reports width, not height.
  for (std::size_t field = 0; field < 3; ++field) {
    if (!seen[field]) return fail(json::missing_field(kViewportFields[field]), v.position());
  }
  return out;
}

}  // namespace kestrane::model::policy
