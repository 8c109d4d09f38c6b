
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

}  // namespace
}  // namespace kestrane::base
