/*
 * Checks crc32 against fixed values and shows that a CRC can be continued: for every split point,
 * feeding the second part into crc32_update with the first part's value gives the value of the
 * whole input. It also checks that Crc32Sink, fed one byte at a time, reports the same value and
 * the byte count.
 */
#include "base/bytes/crc32.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::base {
namespace {

TEST(Crc32, KnownValuesAndContinuation) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xe8b7be43},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
      {std::string(4, '\0'), 0x2144df1c},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32(c.input), c.crc) << c.input;
    // Split at every point: continuing from the first half's value gives the whole's.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      std::string_view s(c.input);
      EXPECT_EQ(crc32_update(crc32(s.substr(0, cut)), as_byte_span(s.substr(cut))), c.crc);
    }
    Crc32Sink sink;
    for (char ch : c.input) sink.put(ch);
    EXPECT_EQ(sink.value(), c.crc);
    EXPECT_EQ(sink.size(), c.input.size());
  }
}

}  // namespace
}  // namespace kestrane::base
