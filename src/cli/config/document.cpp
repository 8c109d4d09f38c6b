/*
 * Turns a parsed TOML document into a ConfigFile: the top-level keys default_profile, browser,
 * profile, headers and cookies, with each named profile read into a ProfilePatch of optional
 * settings. Every profile setting is one row of a table that pairs its document key with a
 * document reader, an optional environment-variable reader and an apply step that writes the
 * setting into a CaptureProfile and returns the applied value as JSON. read_record drives every
 * record, taking a table by key or an array by position, and routes each field to the row or
 * sub-table that owns it. Duration and byte-size texts are kept as text while reading and parsed
 * only when applied.
 */
#include "cli/config/document.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "model/browser/browser_policy_toml.hpp"
#include "model/policy/toml_values.hpp"
#include "model/policy/words.hpp"

namespace kestrane::cli::config {

namespace toml = base::toml;
using model::policy::describe_toml;

namespace {

// Reported as the unknown field when a datetime stands where read_record expects a record, so the
// refusal has the same shape as an unexpected key.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// Every refusal carries the position of the value that caused it.
toml::Error fault(std::string message, const toml::Value& at) { return toml::Error(std::move(message), at.position()); }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_keys(std::span<const std::string_view> keys) {
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i > 0 ? ", " : "", keys[i]);
  return out;
}

// A record given as a table (keys in byte order) or as an array of its values in declaration order.
template <class F>
toml::Read<void> read_record(const toml::Value& value, std::string_view struct_name,
                             std::span<const std::string_view> keys, F&& read_field) {
  // Each refusal names either the struct or the full list of accepted keys, so the message tells
  // the reader what the record takes.
  switch (value.kind()) {
    case toml::Kind::table:
      for (const auto& entry : value.table()) {
        std::size_t index = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == entry.key) index = i;
        }
        // index is still keys.size() only when no key matched; the refusal points at the key
        // itself, not at its value.
        if (index == keys.size()) {
          return base::err(toml::Error(fmt::format("unknown field `{}`, expected {}", entry.key, expected_keys(keys)),
                                       entry.key_position));
        }
        // The first failing field ends the read; fields after it are not read.
        KESTRANE_TRY(read_field(index, entry.value));
      }
      return {};
    case toml::Kind::array: {
      const auto& elements = value.array();
      // Element i is handed to field i, so an array must list its values in the order of `keys`.
      for (std::size_t i = 0; i < elements.size() && i < keys.size(); ++i) KESTRANE_TRY(read_field(i, elements[i]));
      return {};
    }
    case toml::Kind::datetime:
      // A datetime is refused as if it were a table holding one unknown field under the private
      // datetime key.
      return base::err(fault(fmt::format("unknown field `{}`, expected {}", kDateTimeKey, expected_keys(keys)), value));
    default:
      // Any other kind, such as a string or an integer, gives "invalid type: ..., expected "
      // followed by the caller's struct name.
      return base::err(fault(fmt::format("invalid type: {}, expected {}", describe_toml(value), struct_name), value));
  }
}

toml::Read<std::string> read_string(const toml::Value& v) {
  // Only a TOML string is accepted; numbers and booleans are not turned into text.
  if (v.kind() == toml::Kind::string) return v.string();
  return base::err(fault(fmt::format("invalid type: {}, expected a string", describe_toml(v)), v));
}

toml::Read<bool> read_bool(const toml::Value& v) {
  if (v.kind() == toml::Kind::boolean) return v.boolean();
  return base::err(fault(fmt::format("invalid type: {}, expected a boolean", describe_toml(v)), v));
}

template <class N>
toml::Read<N> read_unsigned(const toml::Value& v, std::string_view width) {
  if (v.kind() != toml::Kind::integer) {
    return base::err(fault(fmt::format("invalid type: {}, expected {}", describe_toml(v), width), v));
  }
  const auto& n = v.integer();
  // Negative numbers are refused before the range check; for a u16 setting 65535 is the last value
  // taken and 65536 the first refused.
  if (n.negative || n.magnitude > std::numeric_limits<N>::max()) {
    return base::err(fault(fmt::format("invalid value: {}, expected {}", describe_toml(v), width), v));
  }
  return static_cast<N>(n.magnitude);
}

// What a document number stands for where a duration or a byte size is read.
enum class ScalarKind { duration, bytes };

// Why `v` is no number the setting can hold: "18446744073709551616 is too large", "-1 is negative" ...
std::string scalar_refusal(const toml::Value& v, std::string_view kind) {
  // Called for values read_scalar could not take, so a non-negative integer here is past the
  // 64-bit range. Float checks run in order, sign, size, then fraction, so -1.5 is called
  // negative, and 2.0, whole and small enough, is refused only for being a float.
  switch (v.kind()) {
    case toml::Kind::integer: {
      const toml::Integer& n = v.integer();
      return fmt::format("{} is {}", n.to_string(), n.negative ? "negative" : "too large");
    }
    case toml::Kind::floating: {
      const double d = v.floating();
      if (std::isnan(d)) return std::signbit(d) ? "-nan is not a number" : "nan is not a number";
      if (std::isinf(d)) return d < 0 ? "-inf is infinite" : "inf is infinite";
      const std::string text = base::json::format_double(d);
      if (d < 0) return text + " is negative";
      // 18446744073709551616 is 2 to the 64th, the first value no u64 holds.
      if (d >= 18446744073709551616.0) return text + " is too large";
      if (d != std::floor(d)) return text + " is not a whole number";
      return text + " is a float";
    }
    case toml::Kind::boolean: return fmt::format("{} is not a {}", v.boolean() ? "true" : "false", kind);
    case toml::Kind::datetime: return fmt::format("{} is not a {}", v.string(), kind);
    case toml::Kind::array: return fmt::format("an array is not a {}", kind);
    case toml::Kind::string:  // a text is read, never refused here
    case toml::Kind::table: break;
  }
  return fmt::format("a table is not a {}", kind);
}

// A duration (milliseconds) or a byte size: a number that fits 64 bits, or a text the setting's grammar
// reads later. A refusal keeps the fixed text and adds the key, what it takes and why the value is not it.
toml::Read<ConfigScalar> read_scalar(const toml::Value& v, ScalarKind kind, std::string_view key) {
  // A string is stored unchecked; its grammar is applied later by apply_duration or apply_bytes.
  // Example: readiness.delay = -1 gives "... `readiness.delay` takes a whole number of
  // milliseconds from 0 to 18446744073709551615 or a text such as "30s"; -1 is negative".
  if (v.kind() == toml::Kind::integer && v.integer().fits_u64()) {
    return ConfigScalar{static_cast<std::uint64_t>(v.integer().magnitude)};
  }
  if (v.kind() == toml::Kind::string) return ConfigScalar{v.string()};
  const bool duration = kind == ScalarKind::duration;
  return base::err(
      fault(fmt::format("data did not match any variant of untagged enum ConfigScalar: `{}` takes a whole number of {} "
                        "from 0 to {} or a text such as \"{}\"; {}",
                        key, duration ? "milliseconds" : "bytes", std::numeric_limits<std::uint64_t>::max(),
                        duration ? "30s" : "64MiB", scalar_refusal(v, duration ? "duration" : "byte size")),
            v));
}

template <class E>
toml::Read<E> read_word(const toml::Value& v, std::span<const std::string_view> words) {
  // word_from_toml yields the word's position in `words`; the cast needs E's enumerators numbered
  // in that order from zero.
  KESTRANE_TRY_ASSIGN(std::size_t index, model::policy::word_from_toml(v, words));
  return static_cast<E>(index);
}

using model::policy::kCaptureScopeWords;
using model::policy::kColorSchemeWords;
using model::policy::kLazyLoadWords;
using model::policy::kMissingResourceWords;
using model::policy::kReadinessModeWords;
using model::policy::kVerificationModeWords;
// A network policy from a word alone: its rules cannot be written here.
constexpr std::span<const std::string_view> kNetworkWords = model::policy::kNamedNetworkKindWords;

// Stores the value read by `read` into `field`.
template <class T, class R>
toml::Read<void> assign(std::optional<T>& field, R&& read) {
  // On a read error the field keeps its earlier value.
  KESTRANE_TRY_ASSIGN(T value, std::forward<R>(read));
  field = std::move(value);
  return {};
}

// The first non-string element stops the read with that element's own error.
toml::Read<std::vector<std::string>> read_string_list(const toml::Value& v) {
  if (v.kind() != toml::Kind::array) {
    return base::err(fault(fmt::format("invalid type: {}, expected a sequence", describe_toml(v)), v));
  }
  std::vector<std::string> out;
  for (const auto& element : v.array()) {
    KESTRANE_TRY_ASSIGN(std::string text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

// ---- The profile settings ----

namespace json = base::json;
using model::policy::CaptureProfile;
using Applied = model::Result<json::Value>;

// The word of `text` in `words`, else the environment layer's refusal naming the variable.
template <class E>
model::Result<void> env_word(std::string_view variable, const std::string& text,
                             std::span<const std::string_view> words, std::optional<E>& target) {
  // Matching is exact and case-sensitive, and the matched position becomes E's value, so `words`
  // must follow E's enumerator order.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) {
      target = static_cast<E>(i);
      return {};
    }
  }
  return base::err(config_value_error(variable, text));
}

model::Result<void> env_duration(std::string_view variable, const std::string& text,
                                 std::optional<ConfigScalar>& target) {
  // Unlike a document text, the environment text is parsed at once and stored as milliseconds, so
  // apply_duration later sees a number. The refusal names "duration"; only a text too large for
  // the range gets an extra reason naming the variable.
  auto d = parse_duration_text(text);
  if (!d) {
    model::KestraneError refusal = config_value_error("duration", text);
    if (duration_text_too_large(text)) refusal.message += duration_too_large_reason(variable);
    return base::err(std::move(refusal));
  }
  target = ConfigScalar{d->to_millis()};
  return {};
}

model::Result<void> env_flag(const std::string& text, std::optional<bool>& target) {
  KESTRANE_TRY_ASSIGN(target, parse_bool(text));
  return {};
}

// A count, flag or text: stored and recorded as given.
template <class T, class U>
Applied apply_value(const std::optional<T>& value, U& target) {
  // An absent setting leaves target untouched and returns an empty JSON value; a present one is
  // copied in and recorded as the same value.
  if (!value) return json::Value();
  target = *value;
  return json::Value(*value);
}

// A word: stored, recorded as its word.
template <class E>
Applied apply_word(const std::optional<E>& value, E& target) {
  // Records the model's to_string text for the value rather than the enum's number.
  if (!value) return json::Value();
  target = *value;
  return json::Value(model::policy::to_string(*value));
}

// `key` names the setting in a refusal of its text ("limits.duration").
Applied apply_duration(const std::optional<ConfigScalar>& value, std::uint64_t& target, std::string_view key) {
  // A text from the document is first checked here, so a malformed duration is refused when
  // applied, not when read; `key` puts the document's snake_case name into that refusal. A number
  // is taken as milliseconds.
  if (!value) return json::Value();
  KESTRANE_TRY_ASSIGN(ConfigDuration d, parse_config_duration(*value, key));
  target = d.to_millis();
  return json::Value(target);
}

Applied apply_bytes(const std::optional<ConfigScalar>& value, std::uint64_t& target) {
  // Same as apply_duration for byte sizes, without a key for the refusal.
  if (!value) return json::Value();
  KESTRANE_TRY_ASSIGN(target, parse_bytes(*value));
  return json::Value(target);
}

// Indexes kNetworkWords by SimpleNetworkPolicy's number, the order read_word and env_word rely on
// as well.
std::string_view network_word(SimpleNetworkPolicy p) { return kNetworkWords[static_cast<std::size_t>(p)]; }

using Patch = ProfilePatch;
using Profile = CaptureProfile;
using V = toml::Value;
using Text = const std::string&;

// The [profile.NAME] table's own keys (its sub-tables follow them in the document's declaration).
constexpr ProfileSetting kProfileKeys[] = {
    {"verification", "verification", "KESTRANE_VERIFY",
     [](const V& v, Patch& p) { return assign(p.verification, model::policy::verification_mode_from_toml(v)); },
     [](std::string_view var, Text t, Patch& p) { return env_word(var, t, kVerificationModeWords, p.verification); },
     [](const Patch& p, Profile& c) { return apply_word(p.verification, c.verification); }},
    {"missing_resources", "missingResources", "KESTRANE_MISSING_RESOURCES",
     [](const V& v, Patch& p) {
       return assign(p.missing_resources, model::policy::missing_resource_policy_from_toml(v));
     },
     [](std::string_view var, Text t, Patch& p) {
       return env_word(var, t, kMissingResourceWords, p.missing_resources);
     },
     [](const Patch& p, Profile& c) { return apply_word(p.missing_resources, c.content.missing_resources); }},
    {"network_policy", "networkPolicy", "KESTRANE_NETWORK_POLICY",
     [](const V& v, Patch& p) { return assign(p.network_policy, read_word<SimpleNetworkPolicy>(v, kNetworkWords)); },
     [](std::string_view var, Text t, Patch& p) { return env_word(var, t, kNetworkWords, p.network_policy); },
     [](const Patch& p, Profile& c) -> Applied {
       // Each word selects a preset policy from the model; the record keeps the word, not the
       // preset's rules.
       if (!p.network_policy) return json::Value();
       switch (*p.network_policy) {
         case SimpleNetworkPolicy::Standard: c.network = model::policy::NetworkPolicy::standard(); break;
         case SimpleNetworkPolicy::Server: c.network = model::policy::NetworkPolicy::server(); break;
         case SimpleNetworkPolicy::Unrestricted: c.network = model::policy::NetworkPolicy::unrestricted(); break;
       }
       return json::Value(network_word(*p.network_policy));
     }},
    {"preserve_password_values",
     "preservePasswordValues",
     {},
     [](const V& v, Patch& p) { return assign(p.preserve_password_values, read_bool(v)); },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_value(p.preserve_password_values, c.content.preserve_password_values);
     }},
    // A scope replaces a selector, and a selector captures from the page.
    {"scope", "scope", "KESTRANE_SCOPE",
     [](const V& v, Patch& p) { return assign(p.scope, model::policy::capture_scope_from_toml(v)); },
     [](std::string_view var, Text t, Patch& p) { return env_word(var, t, kCaptureScopeWords, p.scope); },
     [](const Patch& p, Profile& c) {
       // Scope and selector each clear the other: a scope drops the selector and a selector forces
       // the Page scope, so whichever of the two is applied later decides.
       if (p.scope) c.content.selector.reset();
       return apply_word(p.scope, c.content.scope);
     }},
    {"selector", "selector", "KESTRANE_SELECTOR",
     [](const V& v, Patch& p) { return assign(p.selector, read_string(v)); },
     [](std::string_view, Text t, Patch& p) -> model::Result<void> {
       // Any text is taken as given, an empty one included.
       p.selector = t;
       return {};
     },
     [](const Patch& p, Profile& c) {
       // Forcing Page keeps scope and selector consistent; see scope.
       if (p.selector) c.content.scope = model::policy::CaptureScope::Page;
       return apply_value(p.selector, c.content.selector);
     }},
    {"allowed_file_roots",
     "allowedFileRoots",
     {},
     [](const V& v, Patch& p) { return assign(p.allowed_file_roots, read_string_list(v)); },
     nullptr,
     [](const Patch& p, Profile& c) -> Applied {
       // A given list replaces the whole current list, so an empty array leaves no roots; each
       // root is stored and recorded in the same order.
       if (!p.allowed_file_roots) return json::Value();
       c.content.allowed_file_roots.clear();
       json::Array roots;
       for (const auto& root : *p.allowed_file_roots) {
         c.content.allowed_file_roots.emplace_back(root);
         roots.emplace_back(root);
       }
       return json::Value(std::move(roots));
     }},
};

// The three optimisations are booleans in the document and parse_bool texts in the environment,
// each applied as is.
constexpr ProfileSetting kOptimizations[] = {
    {"remove_unused_css", "optimizations.removeUnusedCss", "KESTRANE_REMOVE_UNUSED_CSS",
     [](const V& v, Patch& p) { return assign(p.optimizations.remove_unused_css, read_bool(v)); },
     [](std::string_view, Text t, Patch& p) { return env_flag(t, p.optimizations.remove_unused_css); },
     [](const Patch& p, Profile& c) {
       return apply_value(p.optimizations.remove_unused_css, c.content.optimizations.remove_unused_css);
     }},
    {"remove_unused_fonts", "optimizations.removeUnusedFonts", "KESTRANE_REMOVE_UNUSED_FONTS",
     [](const V& v, Patch& p) { return assign(p.optimizations.remove_unused_fonts, read_bool(v)); },
     [](std::string_view, Text t, Patch& p) { return env_flag(t, p.optimizations.remove_unused_fonts); },
     [](const Patch& p, Profile& c) {
       return apply_value(p.optimizations.remove_unused_fonts, c.content.optimizations.remove_unused_fonts);
     }},
    {"remove_hidden_elements", "optimizations.removeHiddenElements", "KESTRANE_REMOVE_HIDDEN_ELEMENTS",
     [](const V& v, Patch& p) { return assign(p.optimizations.remove_hidden_elements, read_bool(v)); },
     [](std::string_view, Text t, Patch& p) { return env_flag(t, p.optimizations.remove_hidden_elements); },
     [](const Patch& p, Profile& c) {
       return apply_value(p.optimizations.remove_hidden_elements, c.content.optimizations.remove_hidden_elements);
     }},
};

// Rows without a variable, such as reduced_motion, carry an empty name and a null environment
// reader, so only the document can set them.
constexpr ProfileSetting kEnvironment[] = {
    {"viewport", "environment.viewport", "KESTRANE_VIEWPORT",
     [](const V& v, Patch& p) { return assign(p.environment.viewport, model::policy::viewport_from_toml(v)); },
     [](std::string_view, Text t, Patch& p) -> model::Result<void> {
       // The environment gives the viewport as one text; a refusal names "viewport" rather than
       // the variable.
       auto viewport = parse_viewport_text(t);
       if (!viewport) return base::err(config_value_error("viewport", t));
       p.environment.viewport = *viewport;
       return {};
     },
     [](const Patch& p, Profile& c) -> Applied {
       if (!p.environment.viewport) return json::Value();
       c.environment.viewport = *p.environment.viewport;
       // The record is an object of the three fields the profile now holds, read back after the
       // assignment.
       json::Object viewport;
       viewport.insert_or_assign("height", json::Value(c.environment.viewport.height));
       viewport.insert_or_assign("scale", json::Value(c.environment.viewport.scale));
       viewport.insert_or_assign("width", json::Value(c.environment.viewport.width));
       return json::Value(std::move(viewport));
     }},
    {"locale", "environment.locale", "KESTRANE_LOCALE",
     [](const V& v, Patch& p) { return assign(p.environment.locale, read_string(v)); },
     [](std::string_view, Text t, Patch& p) -> model::Result<void> {
       // Locale and timezone texts are stored unchecked, from the document and the environment
       // alike.
       p.environment.locale = t;
       return {};
     },
     [](const Patch& p, Profile& c) { return apply_value(p.environment.locale, c.environment.locale); }},
    {"timezone", "environment.timezone", "KESTRANE_TIMEZONE",
     [](const V& v, Patch& p) { return assign(p.environment.timezone, read_string(v)); },
     [](std::string_view, Text t, Patch& p) -> model::Result<void> {
       p.environment.timezone = t;
       return {};
     },
     [](const Patch& p, Profile& c) { return apply_value(p.environment.timezone, c.environment.timezone); }},
    {"color_scheme", "environment.colorScheme", "KESTRANE_COLOR_SCHEME",
     [](const V& v, Patch& p) { return assign(p.environment.color_scheme, model::policy::color_scheme_from_toml(v)); },
     [](std::string_view var, Text t, Patch& p) {
       return env_word(var, t, kColorSchemeWords, p.environment.color_scheme);
     },
     [](const Patch& p, Profile& c) { return apply_word(p.environment.color_scheme, c.environment.color_scheme); }},
    {"reduced_motion",
     "environment.reducedMotion",
     {},
     [](const V& v, Patch& p) {
       return assign(p.environment.reduced_motion, model::policy::reduced_motion_from_toml(v));
     },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_word(p.environment.reduced_motion, c.environment.reduced_motion); }},
};

constexpr ProfileSetting kReadiness[] = {
    // A mode other than render-idle turns lazy loading off (a later lazy_load may turn it on again).
    {"mode", "readiness.mode", "KESTRANE_WAIT_UNTIL",
     [](const V& v, Patch& p) { return assign(p.readiness.mode, model::policy::readiness_mode_from_toml(v)); },
     [](std::string_view var, Text t, Patch& p) { return env_word(var, t, kReadinessModeWords, p.readiness.mode); },
     [](const Patch& p, Profile& c) -> Applied {
       if (!p.readiness.mode) return json::Value();
       // The record holds only the mode, although set_readiness_mode may also have turned lazy
       // loading off.
       set_readiness_mode(c.readiness, *p.readiness.mode);
       return json::Value(model::policy::to_string(*p.readiness.mode));
     }},
    {"network_quiet",
     "readiness.networkQuiet",
     {},
     [](const V& v, Patch& p) {
       // The snake_case key passed here is the name a refusal shows, the same one apply_duration
       // receives.
       return assign(p.readiness.network_quiet, read_scalar(v, ScalarKind::duration, "readiness.network_quiet"));
     },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_duration(p.readiness.network_quiet, c.readiness.network_quiet, "readiness.network_quiet");
     }},
    {"mutation_quiet",
     "readiness.mutationQuiet",
     {},
     [](const V& v, Patch& p) {
       return assign(p.readiness.mutation_quiet, read_scalar(v, ScalarKind::duration, "readiness.mutation_quiet"));
     },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_duration(p.readiness.mutation_quiet, c.readiness.mutation_quiet, "readiness.mutation_quiet");
     }},
    {"delay", "readiness.delay", "KESTRANE_DELAY",
     [](const V& v, Patch& p) {
       return assign(p.readiness.delay, read_scalar(v, ScalarKind::duration, "readiness.delay"));
     },
     [](std::string_view var, Text t, Patch& p) { return env_duration(var, t, p.readiness.delay); },
     [](const Patch& p, Profile& c) {
       return apply_duration(p.readiness.delay, c.readiness.delay, "readiness.delay");
     }},
    {"lazy_load",
     "readiness.lazyLoad",
     {},
     [](const V& v, Patch& p) { return assign(p.readiness.lazy_load, read_word<LazyLoadName>(v, kLazyLoadWords)); },
     nullptr,
     [](const Patch& p, Profile& c) -> Applied {
       if (!p.readiness.lazy_load) return json::Value();
       // Only Disabled maps to the disabled policy; any other word selects the viewport sweep with
       // fixed numbers. The record takes the first word of kLazyLoadWords for disabled and the
       // second otherwise.
       const bool disabled = *p.readiness.lazy_load == LazyLoadName::Disabled;
       c.readiness.lazy_load = disabled ? model::policy::LazyLoadPolicy::disabled()
                                        : model::policy::LazyLoadPolicy::viewport_sweep({720, 100, 100});
       return json::Value(kLazyLoadWords[disabled ? 0 : 1]);
     }},
};

// Counts are read at the integer width their field holds (u16, u32 or u64) and refused when out of
// range at read time; durations and byte sizes are kept as scalars and checked on apply.
constexpr ProfileSetting kLimits[] = {
    {"duration", "limits.duration", "KESTRANE_TIMEOUT",
     [](const V& v, Patch& p) {
       return assign(p.limits.duration, read_scalar(v, ScalarKind::duration, "limits.duration"));
     },
     [](std::string_view var, Text t, Patch& p) { return env_duration(var, t, p.limits.duration); },
     [](const Patch& p, Profile& c) {
       return apply_duration(p.limits.duration, c.limits.duration, "limits.duration");
     }},
    {"redirects",
     "limits.redirects",
     {},
     [](const V& v, Patch& p) { return assign(p.limits.redirects, read_unsigned<std::uint32_t>(v, "u32")); },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_value(p.limits.redirects, c.limits.redirects); }},
    {"frames",
     "limits.frames",
     {},
     [](const V& v, Patch& p) { return assign(p.limits.frames, read_unsigned<std::uint32_t>(v, "u32")); },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_value(p.limits.frames, c.limits.frames); }},
    {"nodes",
     "limits.nodes",
     {},
     [](const V& v, Patch& p) { return assign(p.limits.nodes, read_unsigned<std::uint64_t>(v, "u64")); },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_value(p.limits.nodes, c.limits.nodes); }},
    {"resources",
     "limits.resources",
     {},
     [](const V& v, Patch& p) { return assign(p.limits.resources, read_unsigned<std::uint32_t>(v, "u32")); },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_value(p.limits.resources, c.limits.resources); }},
    {"resource_bytes",
     "limits.resourceBytes",
     {},
     [](const V& v, Patch& p) {
       return assign(p.limits.resource_bytes, read_scalar(v, ScalarKind::bytes, "limits.resource_bytes"));
     },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_bytes(p.limits.resource_bytes, c.limits.resource_bytes); }},
    {"total_resource_bytes",
     "limits.totalResourceBytes",
     {},
     [](const V& v, Patch& p) {
       return assign(p.limits.total_resource_bytes, read_scalar(v, ScalarKind::bytes, "limits.total_resource_bytes"));
     },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_bytes(p.limits.total_resource_bytes, c.limits.total_resource_bytes);
     }},
    {"collector_chunk_bytes",
     "limits.collectorChunkBytes",
     {},
     [](const V& v, Patch& p) {
       return assign(p.limits.collector_chunk_bytes, read_scalar(v, ScalarKind::bytes, "limits.collector_chunk_bytes"));
     },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_bytes(p.limits.collector_chunk_bytes, c.limits.collector_chunk_bytes);
     }},
    {"concurrent_resources",
     "limits.concurrentResources",
     {},
     [](const V& v, Patch& p) { return assign(p.limits.concurrent_resources, read_unsigned<std::uint16_t>(v, "u16")); },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_value(p.limits.concurrent_resources, c.limits.concurrent_resources);
     }},
    {"artifact_bytes",
     "limits.artifactBytes",
     {},
     [](const V& v, Patch& p) {
       return assign(p.limits.artifact_bytes, read_scalar(v, ScalarKind::bytes, "limits.artifact_bytes"));
     },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_bytes(p.limits.artifact_bytes, c.limits.artifact_bytes); }},
    {"resource_recursion_depth",
     "limits.resourceRecursionDepth",
     {},
     [](const V& v, Patch& p) {
       return assign(p.limits.resource_recursion_depth, read_unsigned<std::uint16_t>(v, "u16"));
     },
     nullptr,
     [](const Patch& p, Profile& c) {
       return apply_value(p.limits.resource_recursion_depth, c.limits.resource_recursion_depth);
     }},
    {"frame_depth",
     "limits.frameDepth",
     {},
     [](const V& v, Patch& p) { return assign(p.limits.frame_depth, read_unsigned<std::uint16_t>(v, "u16")); },
     nullptr,
     [](const Patch& p, Profile& c) { return apply_value(p.limits.frame_depth, c.limits.frame_depth); }},
};

// The first row, with an empty name, is the profile's own table; the others are its sub-tables,
// and their order here is the order read_settings maps positions onto.
constexpr ProfileSettingsTable kProfileTables[] = {
    {"", "struct ProfilePatch", kProfileKeys},
    {"optimizations", "struct OptimizationConfig", kOptimizations},
    {"environment", "struct EnvironmentConfig", kEnvironment},
    {"readiness", "struct ReadinessConfig", kReadiness},
    {"limits", "struct LimitsConfig", kLimits},
};

// One table of settings; the profile's own table also holds its sub-tables, after its own keys.
toml::Read<void> read_settings(const toml::Value& value, const ProfileSettingsTable& table, ProfilePatch& patch) {
  // Example for the profile table: its 7 own keys take positions 0 to 6, then optimizations,
  // environment, readiness and limits take 7 to 10, so position 9 reads kProfileTables[9 - 7 + 1],
  // the readiness table. A sub-table adds no names, so nesting stops one level down.
  std::vector<std::string_view> keys;
  for (const auto& setting : table.settings) keys.push_back(setting.key);
  const std::size_t own = keys.size();
  if (table.table.empty()) {
    for (const auto& sub : std::span(kProfileTables).subspan(1)) keys.push_back(sub.table);
  }
  return read_record(value, table.struct_name, keys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    if (i < own) return table.settings[i].read_document(v, patch);
    return read_settings(v, kProfileTables[i - own + 1], patch);
  });
}

// Starts from a fresh patch, so a setting the document omits keeps the patch's default.
toml::Read<ProfilePatch> read_profile_patch(const toml::Value& value) {
  ProfilePatch p;
  KESTRANE_TRY(read_settings(value, kProfileTables[0], p));
  return p;
}

// Words the environment readers accept for source and installation, in the order of the fields'
// enumerators; the document readers use the model's own functions instead.
constexpr std::array<std::string_view, 3> kSources{"auto", "managed", "system"};
constexpr std::array<std::string_view, 2> kInstallations{"existing-only", "install-managed"};

using Browser = BrowserConfig;

// maximum_contexts has no variable and no environment reader, so only the document sets it.
constexpr BrowserSetting kBrowserSettings[] = {
    {"source", "KESTRANE_BROWSER_SOURCE",
     [](const V& v, Browser& b) -> toml::Read<void> {
       KESTRANE_TRY_ASSIGN(b.source, model::browser_source_policy_from_toml(&v));
       return {};
     },
     [](std::string_view var, Text t, Browser& b) { return env_word(var, t, kSources, b.source); }},
    {"installation", "KESTRANE_BROWSER_INSTALLATION",
     [](const V& v, Browser& b) -> toml::Read<void> {
       KESTRANE_TRY_ASSIGN(b.installation, model::browser_installation_policy_from_toml(&v));
       return {};
     },
     [](std::string_view var, Text t, Browser& b) { return env_word(var, t, kInstallations, b.installation); }},
    {"path", "KESTRANE_BROWSER_PATH", [](const V& v, Browser& b) { return assign(b.path, read_string(v)); },
     [](std::string_view, Text t, Browser& b) -> model::Result<void> {
       b.path = t;
       return {};
     }},
    {"cdp_url", "KESTRANE_CDP_URL", [](const V& v, Browser& b) { return assign(b.cdp_url, read_string(v)); },
     [](std::string_view, Text t, Browser& b) -> model::Result<void> {
       b.cdp_url = t;
       return {};
     }},
    {"cache_dir", "KESTRANE_CACHE_DIR", [](const V& v, Browser& b) { return assign(b.cache_dir, read_string(v)); },
     [](std::string_view, Text t, Browser& b) -> model::Result<void> {
       b.cache_dir = t;
       return {};
     }},
    {"headless", "KESTRANE_HEADLESS", [](const V& v, Browser& b) { return assign(b.headless, read_bool(v)); },
     [](std::string_view, Text t, Browser& b) { return env_flag(t, b.headless); }},
    {"maximum_contexts",
     {},
     [](const V& v, Browser& b) { return assign(b.maximum_contexts, read_unsigned<std::uint16_t>(v, "u16")); },
     nullptr},
};

// Keys come from kBrowserSettings in row order, so a table is matched by name and an array fills
// source, installation, path, cdp_url, cache_dir, headless and maximum_contexts by position.
toml::Read<BrowserConfig> read_browser(const toml::Value& value) {
  std::array<std::string_view, std::size(kBrowserSettings)> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kBrowserSettings[i].key;
  BrowserConfig b;
  KESTRANE_TRY(read_record(value, "struct BrowserConfig", keys, [&](std::size_t i, const toml::Value& v) {
    return kBrowserSettings[i].read_document(v, b);
  }));
  return b;
}

toml::Read<std::map<std::string, ProfilePatch>> read_profiles(const toml::Value& value) {
  // A datetime gets its own message quoting its text as a string; any other non-table kind is
  // refused as not a map. Each key names one profile, and the first bad profile stops the read.
  if (value.kind() == toml::Kind::datetime) {
    return base::err(
        fault(fmt::format("invalid type: string \"{}\", expected struct ProfilePatch", value.string()), value));
  }
  if (value.kind() != toml::Kind::table) {
    return base::err(fault(fmt::format("invalid type: {}, expected a map", describe_toml(value)), value));
  }
  std::map<std::string, ProfilePatch> profiles;
  for (const auto& entry : value.table()) {
    // std::map keeps profiles ordered by name, whatever order the document lists them in.
    KESTRANE_TRY_ASSIGN(ProfilePatch patch, read_profile_patch(entry.value));
    profiles.emplace(entry.key, std::move(patch));
  }
  return profiles;
}

}  // namespace

void set_readiness_mode(model::policy::ReadinessPolicy& readiness, model::policy::ReadinessMode mode) {
  readiness.mode = mode;
  // The command line's own rule: Python's `waitUntil` deliberately sets only the mode.
  if (mode != model::policy::ReadinessMode::RenderIdle) readiness.lazy_load = model::policy::LazyLoadPolicy::disabled();
}

// Views of the static tables this reader walks, valid for the whole run.
std::span<const ProfileSettingsTable> profile_settings() { return kProfileTables; }
std::span<const BrowserSetting> browser_settings() { return kBrowserSettings; }

toml::Read<ConfigFile> read_config_file(const toml::Value& root) {
  // Positions here must match the switch below: 0 is default_profile through 4, cookies, which the
  // default branch covers.
  static constexpr std::array<std::string_view, 5> kKeys{"default_profile", "browser", "profile", "headers", "cookies"};
  ConfigFile file;
  // Unlike a nested record, the root must be a table; an array here is refused before read_record
  // could take it by position.
  if (root.kind() != toml::Kind::table) {
    return base::err(fault(fmt::format("invalid type: {}, expected struct ConfigFile", describe_toml(root)), root));
  }
  KESTRANE_TRY(
      read_record(root, "struct ConfigFile", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
        switch (i) {
          case 0: return assign(file.default_profile, read_string(v));
          case 1: {
            // A browser record replaces file.browser whole; fields it leaves out are those of a
            // fresh BrowserConfig.
            KESTRANE_TRY_ASSIGN(file.browser, read_browser(v));
            return {};
          }
          case 2: {
            KESTRANE_TRY_ASSIGN(file.profile, read_profiles(v));
            return {};
          }
          case 3: return assign(file.headers, read_string(v));
          // Once read_record has matched a key, index 4, cookies, is the only one left, so default
          // covers it.
          default: return assign(file.cookies, read_string(v));
        }
      }));
  return file;
}

toml::Read<ConfigFile> parse_config_text(std::string_view text) {
  // TOML syntax errors come back from toml::parse before any structure is checked.
  KESTRANE_TRY_ASSIGN(toml::Value root, toml::parse(text));
  return read_config_file(root);
}

}  // namespace kestrane::cli::config
