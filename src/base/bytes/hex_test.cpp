/*
 * Checks lower-case encoding and both decoders on good and malformed text. Also checks that digit
 * values exist only for the sixteen digits in each case.
 */
#include "base/bytes/hex.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  auto decoded = hex_decode_lower("00abff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  // Odd length, upper case given to the strict decoder, and a non-digit must each give no result.
  for (std::string_view bad : {"0", "AB", "0g", "abc"}) {
    EXPECT_FALSE(hex_decode_lower(bad)) << bad;
  }
}

TEST(Hex, DecodesEitherCase) {
  auto decoded = hex_decode("00AbfF");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  for (std::string_view bad : {"0", "0G", "abc", " 0", "0x"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

TEST(Hex, DigitValueAcceptsOnlyTheSixteenDigitsOfEitherCase) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value(U'f'), 15);
  // The neighbours of each range, a byte above 0x7F whatever char's signedness, and a wide digit.
  for (char32_t c : {U'/', U':', U'@', U'G', U'`', U'g', U'\uFF10', U'\u0130', char32_t{0x100 + 'a'}}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<std::uint32_t>(c);
  }
  // Where char is signed, 0xE1 as char is negative. The char overload converts through unsigned
  // char first, so it is judged as a code point above 0x7F and rejected.
  EXPECT_EQ(hex_digit_value(static_cast<char>(0xE1)), -1);
}

}  // namespace
}  // namespace kestrane::base
