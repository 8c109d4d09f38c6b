/*
 * Tests the in-memory writer's all-or-nothing byte cap, including a zero cap, and
 * portable_file_stem through a table of inputs and expected stems.
 */
#include "storage/memory_writer.hpp"

#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace kestrane::storage {
namespace {

using testing::bytes_of;

TEST(MemoryArtifactWriter, EnforcesTheLimitWithoutPartialWrites) {
  MemoryArtifactWriter w(10);
  ASSERT_TRUE(w.write(bytes_of("abcd")));
  ASSERT_TRUE(w.write(bytes_of("efghij")));
  // The writer already holds 10 bytes under limit 10, so one more byte is refused whole, and the
  // contents and digest stay those of the first 10 bytes.
  auto refused = w.write(bytes_of("k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), fs::IoKind::FileTooLarge);
  EXPECT_EQ(refused.error().text(), "artifact exceeds the in-memory byte limit");
  EXPECT_EQ(w.size(), 10u);
  auto out = std::move(w).finish();
  EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), "abcdefghij");
  EXPECT_EQ(out.length, 10u);
  EXPECT_EQ(out.sha256, ContentDigest::sha256(std::string_view("abcdefghij")));
}

TEST(MemoryArtifactWriter, ZeroLimit) {
  MemoryArtifactWriter w(0);
  // An empty slice fits even under a zero limit.
  EXPECT_TRUE(w.write({}));
  EXPECT_FALSE(w.write(bytes_of("x")));
  auto out = std::move(w).finish();
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_EQ(out.sha256, ContentDigest::sha256(std::string_view()));
}

TEST(PortableFileStem, Table) {
  struct Case {
    std::string in, want;
  };
  // A run of rejected characters becomes one '-', but a '-' in the input is kept, so "a - b" gives
  // "a---b". With 95 a's, the 2-byte é would reach 97 bytes and is skipped, while the later 1-byte
  // 'b' still fits.
  const Case cases[] = {
      {"Hello, World!", "hello-world"},
      {"Report_2024 Final", "report_2024-final"},
      {"a - b", "a---b"},
      {"--Notes--", "notes"},
      {"\xC3\x9C"
       "BER gr\xC3\xB6\xC3\x9F"
       "e",
       "\xC3\xBC"
       "ber-gr\xC3\xB6\xC3\x9F"
       "e"},
      {"CON", "capture"},
      {"Com1", "capture"},
      {"lpt9", "capture"},
      {"con-1", "con-1"},
      {"COM10", "com10"},
      {"com0", "com0"},
      {"", "capture"},
      {"!!!", "capture"},
      {"...", "capture"},
      {"\xE2\x85\xA7 x\xC2\xB2", "\xE2\x85\xB7-x\xC2\xB2"},  // letter number and other number are kept
      {std::string(100, 'a'), std::string(96, 'a')},
      {std::string(95, 'a') + "\xC3\xA9"
                              "b",
       std::string(95, 'a') + "b"},
      // Capital I with dot above lowers to two characters: i and U+0307.
      {"\xC4\xB0", "i\xCC\x87"},
      {std::string(94, 'a') + "\xC4\xB0", std::string(94, 'a') + "i"},
      {"bad\xFFname", "bad-name"},
  };
  // The input is streamed on failure so that the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(portable_file_stem(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrane::storage
