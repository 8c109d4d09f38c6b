/*
 * Tests each value grammar in both directions: tables of accepted texts with their exact results,
 * and tables of refused texts that must fail, most with their exact message. The duration tests
 * also tell texts refused only for their size apart from malformed ones. They also check the
 * saturating millisecond conversion.
 */
#include "cli/config/value.hpp"

#include <gtest/gtest.h>

namespace kestrane::cli::config {
namespace {

// Every refusal here must carry the "kestrane.config.value" code; only its message is returned for
// comparison.
std::string refusal_of(const model::KestraneError& e) {
  EXPECT_EQ(e.code, "kestrane.config.value");
  return e.message;
}

TEST(ConfigValueTest, Booleans) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", true}, {"yes", true}, {"0", false}, {"false", false}, {"no", false}}) {
    EXPECT_EQ(parse_bool(text).value(), value) << text;
  }
  // Other letter case, empty text, surrounding spaces and other common words are all refused. The
  // message echoes the text unchanged.
  for (std::string text : {"TRUE", "Yes", "", " yes", "on", "off"}) {
    auto r = parse_bool(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(refusal_of(r.error()), "configuration boolean value `" + text + "` is invalid");
  }
}

TEST(ConfigValueTest, ByteSizes) {
  const std::vector<std::pair<ConfigScalar, std::uint64_t>> accepted = {
      {{std::string("64MiB")}, 67108864},
      {{std::string("64mib")}, 67108864},
      {{std::string("64MIB")}, 67108864},
      {{std::string("007b")}, 7},
      {{std::string("1024")}, 1024},
      {{std::uint64_t{1024}}, 1024},
      {{std::string("0")}, 0},
      {{std::string("3KiB")}, 3072},
      {{std::string("1GiB")}, 1073741824},
      {{std::string("18446744073709551615")}, 18446744073709551615ULL},
  };
  for (const auto& [scalar, bytes] : accepted) EXPECT_EQ(parse_bytes(scalar).value(), bytes);
  // The first two overflow uint64, directly or after multiplying by 2^30. The rest break the
  // grammar through signs, spaces, a missing "i", a short unit, a fraction or the unknown TiB
  // unit.
  for (std::string text : {"18446744073709551616", "17179869184GiB", "+5", " 5", "5 ", "5kb", "64 MiB", "64KB", "64k",
                           "1.5GiB", "64TiB", ""}) {
    auto r = parse_bytes(ConfigScalar{text});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(refusal_of(r.error()), "configuration byte size value `" + text + "` is invalid");
  }
}

TEST(ConfigValueTest, DurationTexts) {
  const std::vector<std::pair<std::string, ConfigDuration>> accepted = {
      {"1.5s", {1, 500000000}}, {"500ms", {0, 500000000}}, {"2m", {120, 0}},
      {"1h", {3600, 0}},        {".5", {0, 500000000}},    {"1.", {1, 0}},
      {"0.3s", {0, 300000000}}, {"0.001s", {0, 1000000}},  {"0.0000000001", {0, 0}},
      {"90", {90, 0}},
  };
  for (const auto& [text, duration] : accepted) {
    auto d = parse_duration_text(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, duration) << text;
  }
  // Refused texts include zero, signs, exponents, upper-case units, spaces, a unit with no number,
  // extra dots and unknown units. A number that converts to infinity is refused too.
  for (std::string text : std::vector<std::string>{"0s", "0", "0.0", "-1s", "1e3", "5S", "5 s", "ms", "", ".", "1.2.3",
                                                   "5sec", "5us", std::string(400, '9')}) {
    EXPECT_FALSE(parse_duration_text(text)) << text;
  }
  EXPECT_FALSE(parse_duration_text("18446744073709551616"));
}

// The grammar counts seconds in a double, so its bound is the double below 2^64; a refusal for size alone is
// told apart from a malformed text, whatever the unit.
TEST(ConfigValueTest, DurationTextsRefusedOnlyForTheirSize) {
  // kMaxDurationTextSeconds itself is accepted and is not reported as too large.
  EXPECT_EQ(parse_duration_text("18446744073709549568"), (ConfigDuration{kMaxDurationTextSeconds, 0}));
  EXPECT_FALSE(duration_text_too_large("18446744073709549568"));
  // Each text is well formed but reaches 2^64 seconds once its unit is applied. For example,
  // 5124095576030432 h × 3600 is 18446744073709555200 s. "18446744073709551615" rounds to 2^64 as
  // a double.
  for (std::string text : std::vector<std::string>{"18446744073709551616", "18446744073709551615",
                                                   "9999999999999999999999s", "18446744073709551616000ms",
                                                   "307445734561825861m", "5124095576030432h", std::string(400, '9')}) {
    EXPECT_FALSE(parse_duration_text(text)) << text;
    EXPECT_TRUE(duration_text_too_large(text)) << text;
  }
  // Malformed, negative, exponent, zero and in-range texts are never reported as too large.
  for (std::string text :
       {"18446744073709551616x", "18446744073709551616 s", "-18446744073709551616", "1e30", "0", "0ms", "", "30s"}) {
    EXPECT_FALSE(duration_text_too_large(text)) << text;
  }
}

TEST(ConfigValueTest, ConfigDurationsAndMilliseconds) {
  EXPECT_EQ(parse_config_duration(ConfigScalar{std::uint64_t{1500}}, "limits.duration").value(),
            (ConfigDuration{1, 500000000}));
  EXPECT_EQ(parse_config_duration(ConfigScalar{std::uint64_t{0}}, "limits.duration").value(), (ConfigDuration{0, 0}));
  auto zero = parse_config_duration(ConfigScalar{std::string("0")}, "limits.duration");
  ASSERT_FALSE(zero);
  EXPECT_EQ(refusal_of(zero.error()), "configuration duration value `0` is invalid");
  auto huge = parse_config_duration(ConfigScalar{std::string("18446744073709551616s")}, "readiness.delay");
  ASSERT_FALSE(huge);
  EXPECT_EQ(refusal_of(huge.error()),
            "configuration duration value `18446744073709551616s` is invalid: `readiness.delay` is too large: at most "
            "18446744073709549568 seconds");
  // "1.5ms" parses to {0, 1500000}, which is 1 whole millisecond, while "0.5ms" rounds down to 0.
  EXPECT_EQ(parse_duration_text("1.5ms")->to_millis(), 1u);
  EXPECT_EQ(parse_duration_text("0.5ms")->to_millis(), 0u);
  // Without saturation this would be 18446744073709551999, which is 384 past UINT64_MAX.
  EXPECT_EQ((ConfigDuration{18446744073709551ULL, 999999999}).to_millis(), 18446744073709551615ULL);
}

TEST(ConfigValueTest, ViewportTexts) {
  for (std::string text : {"1440x900", "1440X900", "+1440x+900"}) {
    auto v = parse_viewport_text(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, (model::policy::Viewport{1440, 900, 1}));
  }
  // Refused texts include a zero side, a missing side, spaces, a third part and a width of 2^32
  // that overflows 32 bits. Also refused are a separator that is neither x nor X, a lone plus, a
  // minus sign and a text with no separator.
  for (std::string text : {"1440x0", "x900", "1440x", "1440 x 900", "1440x900x2", "4294967296x1",
                           "1440\xC3\x97"
                           "900",
                           "+x1", "-1x1", "1440"}) {
    EXPECT_FALSE(parse_viewport_text(text)) << text;
  }
}

}  // namespace
}  // namespace kestrane::cli::config
