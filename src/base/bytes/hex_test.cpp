#include "base/bytes/hex.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  auto decoded = hex_decode_lower("00abff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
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

}  // namespace
}  // namespace kestrane::base
