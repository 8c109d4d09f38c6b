#include "base/bytes/large_buffer.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

// Both sides of the huge-page threshold: content survives growth and copies are exact.
TEST(LargeBuffer, GrowsAndCopiesKeepingContent) {
  for (std::size_t size : {std::size_t{100}, kLargeBuffer + 12345}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    std::string s = text.substr(0, size / 2);
    reserve_large(s, size * 2);
    EXPECT_GE(s.capacity(), size * 2);
    EXPECT_EQ(s, text.substr(0, size / 2));
    s.append(text, size / 2);
    EXPECT_EQ(s, text);
    EXPECT_EQ(copy_large(text), text);
  }
  std::string small = "abc";
  reserve_large(small, 2);  // never shrinks
  EXPECT_EQ(small, "abc");
}

}  // namespace
}  // namespace kestrane::base
