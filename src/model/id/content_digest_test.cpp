/*
 * Pins the SHA-256 output for two known inputs and checks case-insensitive parsing with lower-case
 * output. It also checks the exact parse failure messages, with their byte positions and character
 * display, and the ordering of digests as std::map keys.
 */
#include "model/id/content_digest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

namespace kestrane::model {
namespace {

// Expected lower-case hexadecimal of SHA-256 for "abc" and for empty input.
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ContentDigest, Sha256OfTextAndBytesAgree) {
  EXPECT_EQ(ContentDigest::sha256("abc").to_hex(), kAbc);
  EXPECT_EQ(ContentDigest::sha256("").to_hex(), kEmpty);
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  EXPECT_EQ(ContentDigest::sha256(bytes), ContentDigest::sha256("abc"));
  std::ostringstream shown;
  shown << ContentDigest::sha256("abc");
  EXPECT_EQ(shown.str(), kAbc);
}

TEST(ContentDigest, ParseAcceptsEitherCaseAndWritesLower) {
  std::string upper(kAbc);
  // Upper-cases every hexadecimal letter.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = ContentDigest::from_str(kAbc);
  auto b = ContentDigest::from_str(upper);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->to_hex(), kAbc);
  EXPECT_EQ(*a, ContentDigest::sha256("abc"));
}

TEST(ContentDigest, ParseFailures) {
  const std::string length = "SHA-256 digest must contain 64 hexadecimal characters";
  std::string g(kAbc);
  g[10] = 'g';
  std::string e_acute(kAbc.substr(0, 62));
  e_acute += "\xC3\xA9";  // 64 bytes, 63 characters
  std::string quote(kAbc);
  quote[0] = '\'';
  std::string control(kAbc);
  control[63] = '\x1b';
  std::string nbsp(kAbc.substr(0, 62));
  nbsp += "\xC2\xA0";
  struct Case {
    std::string text;
    std::string message;
  };
  // The length is checked in bytes before any character. A 63-character text ending in a two-byte
  // sequence is 65 bytes and fails on length, while 62 characters plus two bytes make 64 and fail
  // on the byte at offset 62. The nbsp case shows the lead byte 0xC2 as a character, since only
  // the byte 0xA0 itself is escaped.
  const Case cases[] = {
      {"", length},
      {std::string(kAbc.substr(0, 63)), length},
      {std::string(kAbc) + "0", length},
      {"sha256:" + std::string(kAbc), length},
      {std::string(kAbc.substr(0, 63)) + "\xC3\xA9", length},  // 64 characters, 65 bytes
      {g, "Invalid character 'g' at position 10"},
      {e_acute, "Invalid character '\xC3\x83' at position 62"},  // the byte 0xC3 shown as U+00C3
      {quote, "Invalid character '\\'' at position 0"},
      {control, "Invalid character '\\u{1b}' at position 63"},
      {nbsp, "Invalid character '\xC3\x82' at position 62"},  // U+00C2 is printable
  };
  for (const auto& c : cases) {
    auto parsed = ContentDigest::from_str(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

// Lower-case hexadecimal keeps byte order, so bytewise map order matches text order. The second
// "a" assignment replaces the value instead of adding a key.
TEST(ContentDigest, OrdersBytewiseAsMapKey) {
  std::map<ContentDigest, int> m;
  m[ContentDigest::sha256("b")] = 2;
  m[ContentDigest::sha256("a")] = 1;
  m[ContentDigest::sha256("a")] = 3;
  ASSERT_EQ(m.size(), 2u);
  const auto first = m.begin()->first.to_hex();
  const auto second = std::next(m.begin())->first.to_hex();
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace kestrane::model
