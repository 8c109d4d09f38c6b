// Instants on the UTC time line and their RFC 3339 text; durations and deadlines that saturate.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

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

// Durations asked for in whole milliseconds (a u64 of a request, a configuration or the Python options) reach
// std::chrono as nanoseconds, whose signed 64-bit count ends near 292 years (2^63 ns, about 9.2e12 ms). Past
// that, and for a deadline `now + d` past the clock's last instant, these conversions saturate: the longest
// duration or the last instant, which timers treat as never. A large value is never refused, and never wraps
// to a negative or short wait. Every conversion of a duration someone asked for goes through them.
//
//   const auto until = base::saturating_deadline(Clock::now(), base::saturating_millis(request.limits.duration));

// `d` in To's units, truncated toward zero as std::chrono::duration_cast does, held to To's range.
template <class To, class Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> d) {
  using ToRep = typename To::rep;
  static_assert(std::is_integral_v<Rep> && sizeof(Rep) <= 8 && std::is_integral_v<ToRep> && sizeof(ToRep) <= 8,
                "64-bit integer counts only");
  using Ratio = std::ratio_divide<Period, typename To::period>;
  // A 64-bit count times a 64-bit ratio term is exact in 128 bits.
  const __int128 value = static_cast<__int128>(d.count()) * Ratio::num / Ratio::den;
  if (value > static_cast<__int128>(To::max().count())) return To::max();
  if (value < static_cast<__int128>(To::min().count())) return To::min();
  return To(static_cast<ToRep>(value));
}

// `ms` milliseconds as a To, by default nanoseconds (the steady clock's duration): nanoseconds::max() from
// 2^63 ns on.
template <class To = std::chrono::nanoseconds>
constexpr To saturating_millis(std::uint64_t ms) {
  return saturating_duration_cast<To>(std::chrono::duration<std::uint64_t, std::milli>(ms));
}

// `from + d`, held to the time point's range: time_point::max() for a deadline beyond the clock's last
// instant (time_point::min() for one before its first).
template <class Clock, class Duration, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Duration> saturating_deadline(std::chrono::time_point<Clock, Duration> from,
                                                                       std::chrono::duration<Rep, Period> d) {
  using Point = std::chrono::time_point<Clock, Duration>;
  const Duration step = saturating_duration_cast<Duration>(d);
  typename Duration::rep sum{};
  if (__builtin_add_overflow(from.time_since_epoch().count(), step.count(), &sum)) {
    return step.count() > 0 ? Point::max() : Point::min();
  }
  return Point(Duration(sum));
}

}  // namespace kestrane::base
