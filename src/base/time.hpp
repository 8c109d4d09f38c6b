// Instants on the UTC time line and their RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrane::base {

// An instant in UTC to the nanosecond: whole seconds since 1970-01-01T00:00:00Z and a fraction. Its range
// is far wider than std::chrono::system_clock's nanosecond time points (years 1677 to 2262), so every
// RFC 3339 text, with its offset applied, has a value.
class UtcTime {
 public:
  constexpr UtcTime() = default;

  // nullopt when nanos is 1'000'000'000 or more.
  static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  template <class Duration>
  static UtcTime from_sys(std::chrono::sys_time<Duration> t) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds);
    return UtcTime(seconds.time_since_epoch().count(), static_cast<std::uint32_t>(nanos.count()));
  }
  static UtcTime now() { return from_sys(std::chrono::system_clock::now()); }

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  // nullopt outside the range of a 64-bit nanosecond count.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys() const;

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  constexpr UtcTime(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// How UTC is marked at the end of the text.
enum class UtcSuffix {
  kZ,           // "2024-05-01T12:00:00Z"
  kNumericZero  // "2024-05-01T12:00:00+00:00"
};

// RFC 3339 in UTC: seconds always present; the fraction left out when zero, else 3, 6 or 9 digits, the
// fewest that are exact. Fails for a year outside 0 to 9999, which RFC 3339 cannot write.
Result<std::string, std::string> format_rfc3339(UtcTime t, UtcSuffix suffix = UtcSuffix::kZ);
// As format_rfc3339, but a year outside 0 to 9999 is written with its sign and at least four digits
// ("-0001-12-31T23:00:00+00:00", "+10000-01-01T00:00:00Z"). Never fails.
std::string format_rfc3339_expanded(UtcTime t, UtcSuffix suffix);

// Reads an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and converts it to UTC.
// "T" may be "t"; fraction digits beyond nanoseconds are truncated. A leap second (:60) is refused, as are
// the space separator and every other form outside the RFC's grammar. The message does not quote the input.
Result<UtcTime, std::string> parse_rfc3339(std::string_view text);
// As parse_rfc3339, and also the years format_rfc3339_expanded writes outside 0 to 9999 ("+10000-...",
// "-0001-..."), so that every text it writes reads back as the same instant.
Result<UtcTime, std::string> parse_rfc3339_expanded(std::string_view text);

}  // namespace kestrane::base
