#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane::base {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  std::string_view input;
  std::string expected;
};

// Maximal subparts: one U+FFFD per invalid lead byte, and per valid prefix cut short.
const LossyCase kLossy[] = {
    {"", ""},
    {"plain ascii", "plain ascii"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
    {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // U+D7FF U+E000 U+10FFFF
    // The Unicode standard's own example (Table 3-8).
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", std::string("a") + std::string(R) + std::string(R) +
                                                                 std::string(R) + "b" + std::string(R) + "c" +
                                                                 std::string(R) + std::string(R) + "d"},
    {"\xC0\xAF", std::string(R) + std::string(R)},                                            // overlong '/'
    {"\xE0\x80\x80", std::string(R) + std::string(R) + std::string(R)},                       // overlong
    {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},                       // surrogate
    {"\xF0\x80\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},  // overlong
    {"\xF4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},  // > U+10FFFF
    {"\xF5\xFF\xFE", std::string(R) + std::string(R) + std::string(R)},
    {"x\xE2\x82", "x" + std::string(R)},  // cut at the end
    {"\xE2\x82x", std::string(R) + "x"},
    {"\xF0\x9D\x84", std::string(R)},
    {"\xF0\x9D\x84\xC3\xA9", std::string(R) + "\xC3\xA9"},
    {"0123456789abcdef\x80", "0123456789abcdef" + std::string(R)},  // after the fast path
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  for (const auto& c : kLossy) {
    EXPECT_EQ(utf8_decode_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8, StreamingDecoderMatchesWholeTextAtEverySplit) {
  for (const auto& c : kLossy) {
    const std::size_t n = c.input.size();
    for (std::size_t a = 0; a <= n; ++a) {
      for (std::size_t b = a; b <= n; ++b) {
        Utf8LossyDecoder decoder;
        std::string out;
        decoder.feed(c.input.substr(0, a), out);
        decoder.feed(c.input.substr(a, b - a), out);
        decoder.feed(c.input.substr(b), out);
        decoder.finish(out);
        EXPECT_EQ(out, c.expected) << testing::PrintToString(c.input) << " split " << a << "," << b;
      }
    }
  }
}

TEST(Utf8, ValidationReportsTheFirstIllFormedByte) {
  struct Case {
    std::string_view input;
    std::size_t offset;
    std::size_t length;
    bool truncated;
  };
  const Case cases[] = {
      {"\x80", 0, 1, false},
      {"ab\xC3", 2, 1, true},
      {"ab\xC3(", 2, 1, false},
      {"\xC3\xA9\xE2\x82", 2, 2, true},
      {"\xE2\x82\xACz\xF0\x9D\x84z", 4, 3, false},
      {"\xED\xA0\x80", 0, 1, false},
      {"\xF4\x90", 0, 1, false},
      {"0123456789abcdefgh\xFF", 18, 1, false},
  };
  for (const auto& c : cases) {
    auto e = utf8_validate(c.input);
    ASSERT_TRUE(e) << testing::PrintToString(c.input);
    EXPECT_EQ(e->offset, c.offset) << testing::PrintToString(c.input);
    EXPECT_EQ(e->length, c.length) << testing::PrintToString(c.input);
    EXPECT_EQ(e->truncated, c.truncated) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(utf8_validate("ab\xC3")->message(), "incomplete UTF-8 sequence at byte offset 2");
  EXPECT_EQ(utf8_validate("\xE2\x82\xACz\xF0\x9D\x84z")->message(),
            "ill-formed UTF-8 sequence of 3 bytes at byte offset 4");
  EXPECT_EQ(utf8_validate("\x80")->message(), "ill-formed UTF-8 sequence of 1 byte at byte offset 0");
}

TEST(Utf8, DecodesCodePointsAndEncodesThemBack) {
  std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xE2\x82z";
  std::vector<char32_t> points;
  std::string round_trip;
  for (std::size_t pos = 0; pos < text.size();) {
    points.push_back(utf8_decode_one(text, pos));
    append_utf8(round_trip, points.back());
  }
  EXPECT_EQ(points, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001D11E', kReplacementCharacter, U'z'}));
  EXPECT_EQ(round_trip, utf8_decode_lossy(text));

  std::string out;
  for (char32_t c : {char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}, char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF" + std::string(R) +
                     std::string(R));
}

}  // namespace
}  // namespace kestrane::base
