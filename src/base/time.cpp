/*
 * Converts UtcTime's second count to a proleptic Gregorian date and back, writes RFC 3339 text
 * from it and reads such text into a UtcTime. format_rfc3339 and format_rfc3339_expanded both
 * compute the date with civil_from_days and hand it to format_parts; they differ only in whether a
 * year outside 0 to 9999 is refused. parse_rfc3339 and parse_rfc3339_expanded both run an
 * Rfc3339Reader, whose flag decides whether a signed year is accepted, and whose fields are turned
 * into seconds through days_from_civil.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace kestrane::base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Division rounded toward negative infinity, so instants before 1970 fall on the right day:
// floor_div(-1, 86400) is 0 - 1 = -1, the day 1969-12-31, where plain division would give 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date and back (H. Hinnant's algorithms, in 64 bits so
// that every UtcTime has a date).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last; January and February belong to the previous
  // year.
  y -= m <= 2;
  // An era is 400 years of 146097 days; flooring puts year -1 in era -1 with yoe 399, so yoe stays
  // in 0 to 399.
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: for May, mp is 2 and (153 * 2 + 2) / 5 is 61, the days
  // of March and April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the era's leap days before dividing by 365, giving yoe in 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds back the year that days_from_civil took off for January and February.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Gregorian rule; year 0 is a leap year, and negative years work because C++ remainders of exact
// multiples are zero.
bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must lie in 1 to 12; the reader checks the month before asking.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::string format_parts(UtcTime t, UtcSuffix suffix, const Civil& date) {
  // Flooring keeps in_day in 0 to 86399 before 1970 too: -1 s is day -1 with in_day 86399, written
  // 23:59:59.
  const std::int64_t days = floor_div(t.unix_seconds(), kSecondsPerDay);
  const auto in_day = static_cast<unsigned>(t.unix_seconds() - days * kSecondsPerDay);
  std::string out;
  // Years outside 0 to 9999 carry a sign and at least four digits: -1 is "-0001", 10000 is
  // "+10000".
  if (date.year < 0) {
    out = fmt::format("-{:04}", -date.year);
  } else if (date.year > 9999) {
    out = fmt::format("+{:04}", date.year);
  } else {
    out = fmt::format("{:04}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, in_day / 3600,
                 in_day / 60 % 60, in_day % 60);
  const std::uint32_t ns = t.nanos();
  // The fewest of 3, 6 or 9 digits that are exact: 125000000 ns is ".125", 100000000 is ".100",
  // 125000 is ".000125", 1 is ".000000001".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", ns);
    }
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

}  // namespace

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  // Keeps the fraction below one second, so each instant has one representation and the defaulted
  // comparison orders by seconds, then nanos.
  if (nanos >= 1'000'000'000u) return std::nullopt;
  return UtcTime(seconds, nanos);
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> UtcTime::to_sys() const {
  std::int64_t ns;
  // The nanosecond count leaves 64 bits outside roughly years 1677 to 2262; either overflow gives
  // nullopt instead of a wrapped time point.
  if (__builtin_mul_overflow(seconds_, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(nanos_), &ns)) {
    return std::nullopt;
  }
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
}

Result<std::string, std::string> format_rfc3339(UtcTime t, UtcSuffix suffix) {
  const Civil date = civil_from_days(floor_div(t.unix_seconds(), kSecondsPerDay));
  // The date is computed first only to check the year.
  if (date.year < 0 || date.year > 9999) {
    return err(fmt::format("the year {} cannot be written in RFC 3339 (0 to 9999)", date.year));
  }
  return format_parts(t, suffix, date);
}

std::string format_rfc3339_expanded(UtcTime t, UtcSuffix suffix) {
  return format_parts(t, suffix, civil_from_days(floor_div(t.unix_seconds(), kSecondsPerDay)));
}

namespace {

// Reads the text left to right with pos_; each helper advances pos_ only past what it accepted and
// on error returns a message with the byte offset where it stopped, or the offset handed to
// fail_at.
class Rfc3339Reader {
 public:
  Rfc3339Reader(std::string_view text, bool expanded) : text_(text), expanded_(expanded) {}

  Result<UtcTime, std::string> read() {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    // Only the expanded reader takes a sign; the plain one sends "+2024" to digits, which fails at
    // offset 0.
    if (expanded_ && !at_end() && (text_[0] == '+' || text_[0] == '-')) {
      KESTRANE_TRY(signed_year(year));
    } else {
      KESTRANE_TRY(digits(4, year));
    }
    KESTRANE_TRY(expect('-', "'-'"));
    // Start offsets are kept so that range errors, checked after both fields are read, point at
    // the field: "2024-13-01" fails at offset 5.
    const std::size_t month_at = pos_;
    KESTRANE_TRY(two_digits(month));
    KESTRANE_TRY(expect('-', "'-'"));
    const std::size_t day_at = pos_;
    KESTRANE_TRY(two_digits(day));
    if (month < 1 || month > 12) return fail_at(month_at, "month out of range");
    // The limit depends on the year: 1900-02-29 and 2023-02-29 are refused, 2000-02-29 is read.
    if (day < 1 || day > days_in_month(year, month)) return fail_at(day_at, "day out of range");
    if (at_end() || (text_[pos_] != 'T' && text_[pos_] != 't')) return fail("expected 'T'");
    ++pos_;
    const std::size_t time_at = pos_;
    KESTRANE_TRY(two_digits(hour));
    KESTRANE_TRY(expect(':', "':'"));
    KESTRANE_TRY(two_digits(minute));
    KESTRANE_TRY(expect(':', "':'"));
    KESTRANE_TRY(two_digits(second));
    // All three time fields are read before any range check, so a syntax error is reported first;
    // time_at + 3 and + 6 are where minute and second start.
    if (hour > 23) return fail_at(time_at, "hour out of range");
    if (minute > 59) return fail_at(time_at + 3, "minute out of range");
    if (second == 60) return fail_at(time_at + 6, "leap seconds are not supported");
    if (second > 59) return fail_at(time_at + 6, "second out of range");
    std::uint32_t nanos = 0;
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      std::size_t count = 0;
      // Digits past the ninth are consumed but not added, which truncates the fraction.
      for (; !at_end() && is_digit(text_[pos_]); ++pos_, ++count) {
        if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      }
      if (count == 0) return fail("expected a digit");
      // Scales to nanoseconds: ".5" has count 1 and becomes 5 times 10^8.
      for (; count < 9; ++count) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    if (at_end()) return fail("expected a time zone offset");
    const char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
    } else if (sign == '+' || sign == '-') {
      ++pos_;
      const std::size_t offset_at = pos_;
      unsigned oh, om;
      KESTRANE_TRY(two_digits(oh));
      KESTRANE_TRY(expect(':', "':'"));
      KESTRANE_TRY(two_digits(om));
      if (oh > 23) return fail_at(offset_at, "offset hour out of range");
      if (om > 59) return fail_at(offset_at + 3, "offset minute out of range");
      // Subtracted below: "14:00:00+02:00" is 50400 - 7200 seconds into the day, 12:00Z.
      offset_seconds = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
      return fail("expected a time zone offset");
    }
    if (!at_end()) return fail("unexpected text after the date-time");
    // Signed years reach past the range of a 64-bit second count; the date is checked in 128 bits.
    const __int128 seconds = static_cast<__int128>(days_from_civil(year, month, day)) * kSecondsPerDay + hour * 3600 +
                             minute * 60 + second - offset_seconds;
    // Rejects instants beyond the 64-bit second count, reporting offset 0.
    if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max()) {
      return fail_at(0, "year out of range");
    }
    // nanos is at most 999999999 here, so from_unix returns a value.
    return *UtcTime::from_unix(static_cast<std::int64_t>(seconds), nanos);
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return pos_ >= text_.size(); }

  Err<std::string> fail_at(std::size_t at, std::string_view what) const {
    return err(fmt::format("invalid RFC 3339 date-time at offset {}: {}", at, what));
  }
  // Adds "(input ended)" when the failure is at the end of the text.
  Err<std::string> fail(std::string_view what) const {
    return fail_at(pos_, at_end() ? fmt::format("{} (input ended)", what) : std::string(what));
  }

  Result<void, std::string> expect(char c, std::string_view name) {
    if (at_end() || text_[pos_] != c) return fail(fmt::format("expected {}", name));
    ++pos_;
    return {};
  }

  template <class T>
  Result<void, std::string> digits(int count, T& value) {
    // Reads exactly count digits with no sign; used for the four-digit year and the two-digit
    // fields.
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end() || !is_digit(text_[pos_])) return fail("expected a digit");
      value = value * 10 + static_cast<T>(text_[pos_++] - '0');
    }
    return {};
  }
  Result<void, std::string> two_digits(unsigned& value) { return digits(2, value); }

  // The expanded form's year, exactly as format_rfc3339_expanded writes it: a sign, then four digits or
  // more without a leading zero; "+" only above 9999 and "-" only below 0, so each instant has one text.
  Result<void, std::string> signed_year(std::int64_t& year) {
    // Called only when the current character is '+' or '-'.
    const bool negative = text_[pos_++] == '-';
    const std::size_t start = pos_;
    year = 0;
    while (!at_end() && is_digit(text_[pos_])) {
      // Twelve digits hold every year of a 64-bit second count (about 2.9e11).
      if (pos_ - start == 12) return fail_at(0, "year out of range");
      year = year * 10 + (text_[pos_++] - '0');
    }
    const std::size_t count = pos_ - start;
    // Fewer than four digits: "-001-" fails at offset 4, where the digits stop.
    if (count < 4) return fail("expected a digit");
    if (count > 4 && text_[start] == '0') return fail_at(start, "leading zero in an expanded year");
    // "+9999", "+2024" and "-0000" are refused because the unsigned form already writes those
    // years.
    if (negative ? year == 0 : year <= 9999) return fail_at(0, "a signed year must lie outside 0 to 9999");
    if (negative) year = -year;
    return {};
  }

  // A view into the caller's text, read only while read() runs.
  std::string_view text_;
  bool expanded_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<UtcTime, std::string> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text, false).read(); }

Result<UtcTime, std::string> parse_rfc3339_expanded(std::string_view text) { return Rfc3339Reader(text, true).read(); }

}  // namespace kestrane::base
