/*
 * Tests UtcTime and RFC 3339 text both ways, and the saturating duration helpers. Formatting cases
 * are read back by the parsers to check that each text names the same instant; refusal tables pin
 * the exact message and byte offset of each error; the saturation tests probe the edges of 64-bit
 * nanosecond and millisecond counts and of the steady clock's time points.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrane::base {
namespace {

// Dereferences from_unix, so nanos given here must be below 1'000'000'000.
UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return *UtcTime::from_unix(seconds, nanos); }

constexpr std::int64_t k2024 = 1714564800;  // 2024-05-01T12:00:00Z

TEST(Rfc3339, FormatsWithTheFewestExactFractionDigits) {
  struct Case {
    UtcTime time;
    std::string_view z;
    std::string_view numeric;
  };
  // The cases cover zero, one-nanosecond and trailing-zero fractions, a negative second with a
  // fraction, a leap day, and the first and last seconds RFC 3339 can write.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {at(k2024), "2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00"},
      {at(k2024, 125'000'000), "2024-05-01T12:00:00.125Z", "2024-05-01T12:00:00.125+00:00"},
      {at(k2024, 125'000), "2024-05-01T12:00:00.000125Z", "2024-05-01T12:00:00.000125+00:00"},
      {at(k2024, 1), "2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.000000001+00:00"},
      {at(k2024, 100'000'000), "2024-05-01T12:00:00.100Z", "2024-05-01T12:00:00.100+00:00"},
      {at(k2024, 999'999'999), "2024-05-01T12:00:00.999999999Z", "2024-05-01T12:00:00.999999999+00:00"},
      {at(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999+00:00"},
      {at(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {at(-62167219200), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {at(253402300799, 500'000'000), "9999-12-31T23:59:59.500Z", "9999-12-31T23:59:59.500+00:00"},
  };
  // Each case is checked in both suffixes, through the expanded writer, and back through the
  // parser.
  for (const auto& c : cases) {
    auto z = format_rfc3339(c.time);
    ASSERT_TRUE(z) << z.error();
    EXPECT_EQ(*z, c.z);
    EXPECT_EQ(*format_rfc3339(c.time, UtcSuffix::kNumericZero), c.numeric);
    // Inside 0 to 9999 the expanded writer gives the same text as the plain one.
    EXPECT_EQ(format_rfc3339_expanded(c.time, UtcSuffix::kZ), c.z);
    // Every text reads back as the same instant.
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.time) << c.z;
    EXPECT_EQ(*parse_rfc3339(c.numeric), c.time) << c.numeric;
  }
}

TEST(Rfc3339, YearsOutsideTheRfcRangeNeedTheExpandedForm) {
  struct Case {
    UtcTime time;
    std::string_view expanded;
  };
  // -62167219200 is 0000-01-01T00:00:00Z, so one hour earlier is in year -1; 253402300800 is the
  // first second of year 10000.
  const Case cases[] = {
      {at(-62167219200 - 3600), "-0001-12-31T23:00:00+00:00"},
      {at(253402300800), "+10000-01-01T00:00:00+00:00"},
      {at(-62167219200 - 25LL * 146097 * 86400), "-10000-01-01T00:00:00+00:00"},  // 25 cycles of 400 years
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_expanded(c.time, UtcSuffix::kNumericZero), c.expanded);
    auto refused = format_rfc3339(c.time);
    ASSERT_FALSE(refused) << c.expanded;
    // The plain writer refuses each of these years with a message naming RFC 3339.
    EXPECT_NE(refused.error().find("cannot be written in RFC 3339"), std::string::npos);
    // The plain parser refuses a signed year even where it would name a valid instant.
    EXPECT_FALSE(parse_rfc3339(c.expanded)) << c.expanded;
  }
  // Whatever the expanded form writes reads back as the same instant, the extremes of the range included.
  const UtcTime round_trips[] = {
      cases[0].time,
      cases[1].time,
      cases[2].time,
      at(253402300799),
      at(-62167219200),
      at(253402300799 + 1800, 1),
      at(std::numeric_limits<std::int64_t>::min()),
      at(std::numeric_limits<std::int64_t>::max(), 999'999'999),
  };
  for (const UtcTime t : round_trips) {
    for (const UtcSuffix suffix : {UtcSuffix::kZ, UtcSuffix::kNumericZero}) {
      const std::string text = format_rfc3339_expanded(t, suffix);
      auto back = parse_rfc3339_expanded(text);
      ASSERT_TRUE(back) << text << ": " << back.error();
      EXPECT_EQ(*back, t) << text;
    }
  }
  // The plain parser accepts year 9999 with a negative offset that moves the instant into year
  // 10000, which only the expanded writer can write back.
  EXPECT_EQ(format_rfc3339_expanded(*parse_rfc3339("9999-12-31T23:30:00-01:00"), UtcSuffix::kZ),
            "+10000-01-01T00:30:00Z");
  EXPECT_EQ(*parse_rfc3339_expanded("+10000-01-01T00:30:00Z"), *parse_rfc3339("9999-12-31T23:30:00-01:00"));
  // The expanded parser also reads unsigned years and offsets.
  EXPECT_EQ(*parse_rfc3339_expanded("2024-05-01T14:00:00+02:00"), at(k2024));

  // One text per instant: a sign only outside 0 to 9999, no leading zero beyond four digits; and only
  // instants a 64-bit second count holds.
  const struct {
    std::string_view text;
    std::string_view message;
  } refusals[] = {
      {"+2024-05-01T12:00:00Z", "invalid RFC 3339 date-time at offset 0: a signed year must lie outside 0 to 9999"},
      {"+9999-05-01T12:00:00Z", "invalid RFC 3339 date-time at offset 0: a signed year must lie outside 0 to 9999"},
      {"-0000-05-01T12:00:00Z", "invalid RFC 3339 date-time at offset 0: a signed year must lie outside 0 to 9999"},
      {"+010000-01-01T00:00:00Z", "invalid RFC 3339 date-time at offset 1: leading zero in an expanded year"},
      {"-001-01-01T00:00:00Z", "invalid RFC 3339 date-time at offset 4: expected a digit"},
      {"+999999999999-01-01T00:00:00Z", "invalid RFC 3339 date-time at offset 0: year out of range"},
      {"+1000000000000-01-01T00:00:00Z", "invalid RFC 3339 date-time at offset 0: year out of range"},
      {"-999999999999-01-01T00:00:00Z", "invalid RFC 3339 date-time at offset 0: year out of range"},
      {"+10000-13-01T00:00:00Z", "invalid RFC 3339 date-time at offset 7: month out of range"},
  };
  // Twelve digits pass the digit loop and fail the 128-bit check at offset 0; a thirteenth digit
  // fails in the loop itself with the same message.
  for (const auto& c : refusals) {
    auto t = parse_rfc3339_expanded(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

// Offsets up to plus or minus 23:59 are accepted and applied; a year 0 or 9999 written with an
// offset may land outside 0 to 9999.
TEST(Rfc3339, ReadsAnyOffsetAndConvertsToUtc) {
  struct Case {
    std::string_view text;
    UtcTime time;
  };
  const Case cases[] = {
      {"2024-05-01T14:00:00+02:00", at(k2024)},
      {"2024-05-01T07:30:00-04:30", at(k2024)},
      {"2024-05-01T12:00:00-00:00", at(k2024)},
      {"2024-05-01t12:00:00z", at(k2024)},
      {"2024-05-02T11:59:00+23:59", at(k2024)},
      {"2024-05-01T12:00:00.5Z", at(k2024, 500'000'000)},
      {"2024-05-01T12:00:00.1234567891234Z", at(k2024, 123'456'789)},  // beyond nanoseconds: truncated
      {"0000-01-01T00:00:00+01:00", at(-62167219200 - 3600)},          // lands in year -1
      {"9999-12-31T23:59:59-23:59", at(253402300799 + 86340)},         // lands in year 10000
      {"2000-02-29T00:00:00Z", at(951782400)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.time) << c.text;
  }
}

TEST(Rfc3339, RefusesTextsOutsideTheGrammar) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Each message gives the byte offset from the start of the text where reading stopped, with
  // "(input ended)" when that is the end; a space instead of 'T', a missing seconds field, an
  // offset without a colon and a sign before the year are all outside the grammar.
  const Case cases[] = {
      {"", "invalid RFC 3339 date-time at offset 0: expected a digit (input ended)"},
      {"2024-05-01", "invalid RFC 3339 date-time at offset 10: expected 'T' (input ended)"},
      {"2024-05-01 12:00:00Z", "invalid RFC 3339 date-time at offset 10: expected 'T'"},
      {"2024-05-01T12:00Z", "invalid RFC 3339 date-time at offset 16: expected ':'"},
      {"2024-05-01T12:00:00", "invalid RFC 3339 date-time at offset 19: expected a time zone offset (input ended)"},
      {"2024-05-01T12:00:00.Z", "invalid RFC 3339 date-time at offset 20: expected a digit"},
      {"2024-05-01T12:00:00+0200", "invalid RFC 3339 date-time at offset 22: expected ':'"},
      {"2024-05-01T12:00:00+02", "invalid RFC 3339 date-time at offset 22: expected ':' (input ended)"},
      {"2024-05-01T12:00:00UTC", "invalid RFC 3339 date-time at offset 19: expected a time zone offset"},
      {"2024-05-01T12:00:00Z ", "invalid RFC 3339 date-time at offset 20: unexpected text after the date-time"},
      {"2024-5-01T12:00:00Z", "invalid RFC 3339 date-time at offset 6: expected a digit"},
      {"+2024-05-01T12:00:00Z", "invalid RFC 3339 date-time at offset 0: expected a digit"},
      {"2024-13-01T12:00:00Z", "invalid RFC 3339 date-time at offset 5: month out of range"},
      {"2024-00-01T12:00:00Z", "invalid RFC 3339 date-time at offset 5: month out of range"},
      {"2023-02-29T12:00:00Z", "invalid RFC 3339 date-time at offset 8: day out of range"},
      {"1900-02-29T12:00:00Z", "invalid RFC 3339 date-time at offset 8: day out of range"},
      {"2024-04-31T12:00:00Z", "invalid RFC 3339 date-time at offset 8: day out of range"},
      {"2024-05-00T12:00:00Z", "invalid RFC 3339 date-time at offset 8: day out of range"},
      {"2024-05-01T24:00:00Z", "invalid RFC 3339 date-time at offset 11: hour out of range"},
      {"2024-05-01T12:60:00Z", "invalid RFC 3339 date-time at offset 14: minute out of range"},
      {"2016-12-31T23:59:60Z", "invalid RFC 3339 date-time at offset 17: leap seconds are not supported"},
      {"2024-05-01T12:00:61Z", "invalid RFC 3339 date-time at offset 17: second out of range"},
      {"2024-05-01T12:00:00+24:00", "invalid RFC 3339 date-time at offset 20: offset hour out of range"},
      {"2024-05-01T12:00:00-01:60", "invalid RFC 3339 date-time at offset 23: offset minute out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

TEST(UtcTime, ConvertsToAndFromChrono) {
  using namespace std::chrono;
  // 2024-05-01T12:00:00Z plus 7 ns, the k2024 second.
  const auto tp = sys_days(year(2024) / 5 / 1) + hours(12) + nanoseconds(7);
  const UtcTime t = UtcTime::from_sys(tp);
  EXPECT_EQ(t, at(k2024, 7));
  EXPECT_EQ(t.to_sys(), tp);
  // Before 1970 the fraction still counts forward from a whole second.
  EXPECT_EQ(UtcTime::from_sys(sys_time<milliseconds>(milliseconds(-1))), at(-1, 999'000'000));
  EXPECT_FALSE(UtcTime::from_unix(0, 1'000'000'000));
  EXPECT_FALSE(at(253402300799).to_sys());  // year 9999 is beyond 64-bit nanoseconds
  // The defaulted comparison orders by seconds first, so the last fraction of an earlier second
  // compares lower.
  EXPECT_LT(at(-1, 999'999'999), at(0));
}

TEST(SaturatingDuration, MillisecondsHoldAtTheLongestNanosecondCount) {
  using std::chrono::nanoseconds;
  constexpr std::uint64_t kLastExact = 9'223'372'036'854;  // 2^63 ns is 9223372036854.775808 ms
  struct Case {
    std::uint64_t ms;
    nanoseconds expected;
  };
  // kLastExact ms is 9223372036854000000 ns, below 2^63 - 1; one more millisecond would be
  // 9223372036855000000 ns, past it, so the result holds at nanoseconds::max().
  const Case cases[] = {
      {0, nanoseconds(0)},
      {1, nanoseconds(1'000'000)},
      {120'000, nanoseconds(120'000'000'000)},
      {kLastExact, nanoseconds(9'223'372'036'854'000'000)},
      {kLastExact + 1, nanoseconds::max()},
      {10'000'000'000'000, nanoseconds::max()},  // the wrap once gave -8446744073709551616 ns
      {std::uint64_t{1} << 63, nanoseconds::max()},
      {std::numeric_limits<std::uint64_t>::max(), nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_millis(c.ms), c.expected) << c.ms;
}

TEST(SaturatingDuration, CastsTruncateTowardZeroAndHoldToTheTargetRange) {
  using namespace std::chrono;
  using U64Millis = duration<std::uint64_t, std::milli>;
  // Every u64 count above the signed millisecond range lands at milliseconds::max().
  EXPECT_EQ(saturating_duration_cast<milliseconds>(U64Millis(std::numeric_limits<std::uint64_t>::max())),
            milliseconds::max());
  // milliseconds::max() times 10^6 exceeds any nanosecond count; computed in 128 bits it saturates
  // instead of wrapping.
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(milliseconds::max()), nanoseconds::max());
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(milliseconds::min()), nanoseconds::min());
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(seconds(-2)), nanoseconds(-2'000'000'000));
  // Within range, exactly what duration_cast gives.
  for (const nanoseconds d :
       {nanoseconds(1'999'999), nanoseconds(-1'999'999), nanoseconds::max(), nanoseconds::min()}) {
    // Truncation toward zero: 1999999 ns is 1 ms and -1999999 ns is -1 ms, as duration_cast gives.
    EXPECT_EQ(saturating_duration_cast<milliseconds>(d), duration_cast<milliseconds>(d)) << d.count();
  }
  // A negative count has no unsigned value, so it holds at the target's minimum, zero.
  EXPECT_EQ(saturating_duration_cast<U64Millis>(milliseconds(-1)), U64Millis(0));
}

TEST(SaturatingDuration, DeadlinesPastTheClockAreItsLastInstant) {
  using namespace std::chrono;
  using Point = steady_clock::time_point;
  // near_end plus one second is exactly Point::max(); plus two would overflow and saturates to it.
  const Point near_end = Point::max() - seconds(1);
  struct Case {
    Point from;
    nanoseconds d;
    Point expected;
  };
  // Zero and in-range steps add plainly; overflow upward gives Point::max() and underflow below
  // the first instant gives Point::min().
  const Case cases[] = {
      {Point(seconds(5)), nanoseconds(0), Point(seconds(5))},
      {Point(seconds(5)), seconds(2), Point(seconds(7))},
      {near_end, seconds(1), Point::max()},
      {near_end, seconds(2), Point::max()},
      {Point(seconds(5)), nanoseconds::max(), Point::max()},
      {Point::min() + seconds(1), seconds(-2), Point::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_deadline(c.from, c.d), c.expected)
        << c.from.time_since_epoch().count() << " + " << c.d.count();
  }
  // A u64 count of milliseconds saturates before the addition.
  const Point now = steady_clock::now();
  // The u64 maximum first saturates to nanoseconds::max(), whose sum with now overflows and gives
  // Point::max().
  EXPECT_EQ(saturating_deadline(now, duration<std::uint64_t, std::milli>(std::numeric_limits<std::uint64_t>::max())),
            Point::max());
  // Within range the result equals plain addition.
  EXPECT_EQ(saturating_deadline(now, milliseconds(1)), now + milliseconds(1));
}

}  // namespace
}  // namespace kestrane::base
