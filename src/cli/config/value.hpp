// Grammars of configuration values given as text (documents, "KESTRANE_" variables, flags): booleans,
// byte sizes, durations and viewports, and the one refusal they share. Strict: nothing is trimmed,
// words match exactly, no locale is consulted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/error/error.hpp"
#include "model/policy/readiness.hpp"
#include "model/result.hpp"

namespace kestrane::cli::config {

// A document value read as a duration (milliseconds) or a byte size (bytes): a number or a text.
struct ConfigScalar {
  std::variant<std::uint64_t, std::string> value;
  friend bool operator==(const ConfigScalar&, const ConfigScalar&) = default;
};

// Whole seconds and the nanoseconds below one second.
struct ConfigDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  // Whole milliseconds, rounded down, saturating.
  std::uint64_t to_millis() const;
  friend bool operator==(const ConfigDuration&, const ConfigDuration&) = default;
};

// "kestrane.config.value": "configuration {kind} value `{text}` is invalid".
model::KestraneError config_value_error(std::string_view kind, std::string_view text);

// "1", "true", "yes" / "0", "false", "no"; else kind "boolean".
model::Result<bool> parse_bool(std::string_view text);
// Digits with an optional unit b, kib, mib, gib (ASCII case ignored); else kind "byte size".
model::Result<std::uint64_t> parse_bytes(const ConfigScalar& value);
// The longest duration a text gives, in whole seconds. The grammar counts seconds in a double and refuses
// 2^64 or more, so this is the double just below 2^64, not UINT64_MAX.
inline constexpr std::uint64_t kMaxDurationTextSeconds = 18446744073709549568ULL;

// A positive decimal number with the unit "", "s", "ms", "m" or "h"; nullopt when refused.
std::optional<ConfigDuration> parse_duration_text(std::string_view text);
// Whether parse_duration_text refuses `text` only for its size: well formed, but kMaxDurationTextSeconds
// is exceeded (the message of such a refusal says so rather than blaming the unit).
bool duration_text_too_large(std::string_view text);
// ": `{setting}` is too large: at most {kMaxDurationTextSeconds} seconds", the reason appended to the
// refusal of a text duration_text_too_large accepts.
std::string duration_too_large_reason(std::string_view setting);
// A number of milliseconds, or a duration text; else kind "duration", with the reason naming `setting`
// when the text is only too large.
model::Result<ConfigDuration> parse_config_duration(const ConfigScalar& value, std::string_view setting);
// WIDTHxHEIGHT (either x), positive 32-bit numbers, scale 1; nullopt when refused.
std::optional<model::policy::Viewport> parse_viewport_text(std::string_view text);

}  // namespace kestrane::cli::config
