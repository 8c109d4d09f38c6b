/*
 * Tests round trips in both framings, both at the exact output size and one byte under it. Also
 * checks the gzip header that is written, and that truncated, corrupted, foreign and empty input
 * all fail.
 */
#include "base/bytes/deflate.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

TEST(Deflate, RoundTripsRawAndGzipWithinTheLimit) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919) + ",";
  for (auto container : {DeflateContainer::raw, DeflateContainer::gzip}) {
    auto packed = deflate_compress(text, {.level = 6, .container = container});
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), text.size());
    auto exact = inflate_bounded(*packed, container, text.size());
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->bytes, text);
    EXPECT_FALSE(exact->over_limit);
    EXPECT_EQ(exact->consumed, packed->size());
    // With the limit one below the true size, inflation stops after limit + 1 bytes, which here is
    // the whole text, and sets over_limit.
    auto short_by_one = inflate_bounded(*packed, container, text.size() - 1);
    ASSERT_TRUE(short_by_one);
    EXPECT_TRUE(short_by_one->over_limit);
    EXPECT_EQ(short_by_one->bytes.size(), text.size());  // limit + 1, then it stops
  }
  auto empty = inflate_bounded(*deflate_compress("", {}), DeflateContainer::raw, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_FALSE(empty->over_limit);
}

TEST(Deflate, GzipHeaderCarriesNoTimeOrNameAndTheGivenSystem) {
  auto packed = deflate_compress("abc", {.level = 9, .container = DeflateContainer::gzip, .gzip_os = 0xFF});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->substr(0, 10), std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  auto fast = deflate_compress("abc", {.level = 1, .container = DeflateContainer::gzip, .gzip_os = 3});
  EXPECT_EQ(fast->substr(8, 2), std::string_view("\x04\x03", 2));
}

TEST(Deflate, CorruptAndTruncatedStreamsFail) {
  auto packed = *deflate_compress(std::string(1000, 'x'), {.container = DeflateContainer::gzip});
  // Cutting off the last four bytes removes part of the gzip trailer, so the stream ends early and
  // inflation fails.
  EXPECT_FALSE(inflate_bounded(packed.substr(0, packed.size() - 4), DeflateContainer::gzip, 1 << 20));
  auto wrong_crc = packed;
  // A gzip trailer is the CRC-32 followed by the input size, four bytes each. Flipping a bit six
  // bytes from the end therefore lands inside the CRC.
  wrong_crc[wrong_crc.size() - 6] ^= 1;
  auto failed = inflate_bounded(wrong_crc, DeflateContainer::gzip, 1 << 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "incorrect data check");
  EXPECT_FALSE(inflate_bounded("not compressed", DeflateContainer::gzip, 1 << 20));
  EXPECT_FALSE(inflate_bounded("", DeflateContainer::raw, 1 << 20));
}

}  // namespace
}  // namespace kestrane::base
