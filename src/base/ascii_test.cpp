
#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace kestrane::base {
namespace {

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: A-Z@[`{"), "content-type: a-z@[`{");
  // UTF-8 bytes of "É" and "İ" are left alone, so a non-ASCII text never folds onto an ASCII one.
  EXPECT_EQ(ascii_lower("\xC3\x89\xC4\xB0"), "\xC3\x89\xC4\xB0");
  EXPECT_EQ(ascii_lower(""), "");
  static_assert(ascii_lower('@') == '@' && ascii_lower('[') == '[' && ascii_lower('Q') == 'q');
}

TEST(AsciiTest, CaseInsensitiveEqualityAndPrefix) {
  struct Case {
    std::string_view a, b;
    bool equal, starts;
  };
  const Case cases[] = {
      {"Set-Cookie", "set-cookie", true, true},
      {"set-cookie", "SET-COOKIE", true, true},
      {"", "", true, true},
      {"abc", "abd", false, false},
      {"abcdef", "ABC", false, true},
      {"ab", "abc", false, false},
      {"@", "`", false, false},  // neighbours of 'A' and 'a' must not fold onto each other
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // "É" and "é" differ: ASCII folding only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.starts) << c.a << " vs " << c.b;
  }
}

TEST(AsciiTest, ClassifiersSeeOnlyAscii) {
  // digit, alpha, hex digit, whitespace
  struct Case {
    char32_t c;
    bool digit, alpha, hex, space;
  };
  const Case cases[] = {
      {'0', true, false, true, false},     {'9', true, false, true, false},     {'a', false, true, true, false},
      {'F', false, true, true, false},     {'g', false, true, false, false},    {'Z', false, true, false, false},
      {'/', false, false, false, false},   {':', false, false, false, false},   {'@', false, false, false, false},
      {'`', false, false, false, false},   {'\f', false, false, false, true},   {'\v', false, false, false, false},
      {' ', false, false, false, true},    {0x141, false, false, false, false},  // U+0141 ends in 0x41 ('A')
      {0x661, false, false, false, false},                                       // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ascii_digit(c.c), c.digit) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_ascii_alpha(c.c), c.alpha) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_ascii_alnum(c.c), c.digit || c.alpha) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_ascii_hex_digit(c.c), c.hex) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_ascii_whitespace(c.c), c.space) << static_cast<unsigned>(c.c);
  }
  // Signed bytes of UTF-8 and an int end-of-input marker are never ASCII.
  const char utf8_byte = '\xC1';  // 0xC1 & 0x7F is 'A'
  EXPECT_FALSE(is_ascii_alpha(utf8_byte) || is_ascii_hex_digit(utf8_byte) || is_ascii_digit(-1));
}

}  // namespace
}  // namespace kestrane::base
