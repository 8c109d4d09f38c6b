/*
 * Checks that trimming removes ASCII and multi-byte white space from both ends, keeps inner
 * spaces, a non-white format character and ill-formed bytes, and turns all-white or empty input
 * into "".
 */
#include "base/unicode_space.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

TEST(UnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"), "x");
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_white_space(" \xC2"), "\xC2");                   // ill-formed stays
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
}

}  // namespace
}  // namespace kestrane::base
