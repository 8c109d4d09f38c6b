/*
 * Parses configuration value texts (booleans, byte sizes, durations and viewports) into typed
 * values, refusing anything outside each strict grammar with one shared "kestrane.config.value"
 * error. Duration texts are counted as seconds in a double, bounded below 2^64, then split into
 * whole seconds and rounded nanoseconds. duration_text_too_large reruns the same scan, so a
 * refusal for size alone can name the setting. Numbers given directly in a document skip the text
 * grammars and count as milliseconds or bytes.
 */
#include "cli/config/value.hpp"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace kestrane::cli::config {

namespace {

// One or more ASCII digits and nothing else, as an unsigned number of type N.
template <class N>
std::optional<N> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The digit check refuses signs and spaces before from_chars runs. from_chars then refuses
  // values that overflow N, such as "18446744073709551616" for uint64.
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
  }
  N n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::uint64_t ConfigDuration::to_millis() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping. For example, {18446744073709551, 999999999} gives
  // 18446744073709551000 + 999, which passes UINT64_MAX, so UINT64_MAX is returned.
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t whole = seconds * 1000;
  const std::uint64_t extra = nanos / 1'000'000;
  return whole > kMax - extra ? kMax : whole + extra;
}

model::KestraneError config_value_error(std::string_view kind, std::string_view text) {
  return model::KestraneError("kestrane.config.value",
                              fmt::format("configuration {} value `{}` is invalid", kind, text));
}

model::Result<bool> parse_bool(std::string_view text) {
  if (text == "1" || text == "true" || text == "yes") return true;
  if (text == "0" || text == "false" || text == "no") return false;
  return base::err(config_value_error("boolean", text));
}

model::Result<std::uint64_t> parse_bytes(const ConfigScalar& value) {
  // A document number is already a byte count.
  if (const auto* number = std::get_if<std::uint64_t>(&value.value)) return *number;
  const std::string& text = std::get<std::string>(value.value);
  std::size_t digits = 0;
  while (digits < text.size() && base::is_ascii_digit(text[digits])) ++digits;
  // An empty digit prefix, as in "+5" or "", leaves count empty, and the text is refused.
  const auto count = parse_digits<std::uint64_t>(std::string_view(text).substr(0, digits));
  const std::string unit = base::ascii_lower(std::string_view(text).substr(digits));
  std::uint64_t factor = 0;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "kib") {
    factor = 1024;
  } else if (unit == "mib") {
    factor = 1024 * 1024;
  } else if (unit == "gib") {
    factor = 1024 * 1024 * 1024;
  }
  // Unknown units leave factor at 0. The overflow test refuses "17179869184GiB", which is 2^34 ×
  // 2^30 = 2^64.
  if (!count || factor == 0 || *count > std::numeric_limits<std::uint64_t>::max() / factor) {
    return base::err(config_value_error("byte size", text));
  }
  return *count * factor;
}

namespace {

// The seconds a well-formed duration text gives, possibly infinite or past 2^64; nullopt when the text is
// malformed or not positive.
std::optional<double> duration_text_seconds(std::string_view text) {
  std::size_t end = 0;
  std::size_t points = 0;
  bool any_digit = false;
  // Only digits and dots form the number, so signs, exponents like "1e3" and spaces fall into the
  // unit and are refused there.
  while (end < text.size() && (base::is_ascii_digit(text[end]) || text[end] == '.')) {
    if (text[end] == '.')
      ++points;
    else
      any_digit = true;
    ++end;
  }
  if (!any_digit || points > 1) return std::nullopt;
  const std::string number(text.substr(0, end));
  const double value = std::strtod(number.c_str(), nullptr);  // "1." and ".5" convert as decimal
  // Refuses zero, and also NaN, since NaN fails every comparison. A text of 400 nines converts to
  // infinity and passes here, to be refused by holds_seconds.
  if (!(value > 0)) return std::nullopt;
  const std::string_view unit = text.substr(end);
  if (unit.empty() || unit == "s") return value;
  if (unit == "ms") return value / 1000;
  if (unit == "m") return value * 60;
  if (unit == "h") return value * 3600;
  return std::nullopt;
}

// 18446744073709551616.0 is exactly 2^64, so the largest accepted double is
// kMaxDurationTextSeconds.
bool holds_seconds(double seconds) { return std::isfinite(seconds) && seconds < 18446744073709551616.0; }

}  // namespace

std::optional<ConfigDuration> parse_duration_text(std::string_view text) {
  const auto given = duration_text_seconds(text);
  if (!given || !holds_seconds(*given)) return std::nullopt;
  const double seconds = *given;
  const double whole = std::floor(seconds);
  // Nearest nanosecond, ties to even (the default rounding mode).
  double nanos = std::nearbyint((seconds - whole) * 1e9);
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  // Rounding can reach a full second and must carry. For example, "0.9999999999" gives 999999999.9
  // ns, which rounds to 1e9 and yields {1, 0}.
  if (nanos >= 1e9) {
    nanos -= 1e9;
    ++secs;
  }
  return ConfigDuration{secs, static_cast<std::uint32_t>(nanos)};
}

bool duration_text_too_large(std::string_view text) {
  const auto given = duration_text_seconds(text);
  // True only for a well-formed positive text whose seconds are infinite or at least 2^64.
  // Malformed texts give false.
  return given && !holds_seconds(*given);
}

std::string duration_too_large_reason(std::string_view setting) {
  return fmt::format(": `{}` is too large: at most {} seconds", setting, kMaxDurationTextSeconds);
}

model::Result<ConfigDuration> parse_config_duration(const ConfigScalar& value, std::string_view setting) {
  if (const auto* millis = std::get_if<std::uint64_t>(&value.value)) {
    // A document number counts as milliseconds: 1500 gives {1, 500000000}, and 0 gives {0, 0}
    // although the text "0" is refused.
    return ConfigDuration{*millis / 1000, static_cast<std::uint32_t>((*millis % 1000) * 1'000'000)};
  }
  const std::string& text = std::get<std::string>(value.value);
  if (auto parsed = parse_duration_text(text)) return *parsed;
  model::KestraneError refusal = config_value_error("duration", text);
  if (duration_text_too_large(text)) refusal.message += duration_too_large_reason(setting);
  return base::err(std::move(refusal));
}

std::optional<model::policy::Viewport> parse_viewport_text(std::string_view text) {
  // The first x or X splits the text, so "1440x900x2" leaves "900x2" as the height, which fails
  // the digit check.
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  const auto side = [](std::string_view part) -> std::optional<std::uint32_t> {
    // One leading plus per side is allowed, and the digits that follow must fit in 32 bits.
    if (part.starts_with('+')) part.remove_prefix(1);
    return parse_digits<std::uint32_t>(part);
  };
  const auto width = side(text.substr(0, x));
  const auto height = side(text.substr(x + 1));
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  return model::policy::Viewport{*width, *height, 1};
}

}  // namespace kestrane::cli::config
