/*
 * Checks the three base64 paths against fixed texts. Encoding and strict decoding must round-trip
 * the vectors, and sink streaming must equal base64_encode. The strict decoder must refuse
 * non-canonical texts with the expected error kind and offset. The forgiving decoder must accept
 * and refuse like the browser cases listed, and must stop at the output limit.
 */
#include "base/bytes/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::base {
namespace {

// Copies the bytes exactly, so embedded zero bytes survive the comparison.
std::string to_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, EncodesAndDecodesKnownTexts) {
  struct Case {
    std::string plain;
    std::string_view encoded;
  };
  // The last two vectors hold a zero byte and produce '+' and '/', the top two alphabet
  // characters.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    // Checks the size formula against each known encoding, empty input included.
    EXPECT_EQ(base64_encoded_size(c.plain.size()), c.encoded.size());
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message();
    EXPECT_EQ(to_string(*decoded), c.plain);
  }
}

TEST(Base64, StreamsLargeInputIntoASinkInChunks) {
  std::string plain;
  // 10000 bytes are more than three chunks of 3072, so the last chunk holds 784 bytes and ends in
  // padding.
  for (int i = 0; i < 10000; ++i) plain.push_back(static_cast<char>(i * 7 + i / 256));
  BufferSink sink;
  ASSERT_TRUE(base64_encode_to(sink, as_byte_span(plain)));
  EXPECT_EQ(sink.str(), base64_encode(plain));
  auto back = base64_decode(sink.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(to_string(*back), plain);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  using Kind = Base64Error::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    std::size_t offset;
  };
  // Each offset follows the decoder's order of checks: length first, then the inner groups, then
  // the last group.
  const Case cases[] = {
      {"Zg", Kind::kLength, 2},  // missing padding
      {"Zg=", Kind::kLength, 3},
      {"Zm9vY", Kind::kLength, 5},
      {"Zg===", Kind::kLength, 5},
      {"Zh==", Kind::kTrailingBits, 1},  // 'h' leaves bits after the single byte
      {"Zm9=", Kind::kTrailingBits, 2},  // '9' leaves bits after the two bytes
      {"Zm9vYh==", Kind::kTrailingBits, 5},
      {"Z===", Kind::kPadding, 1},
      {"====", Kind::kPadding, 0},
      {"Zg=a", Kind::kPadding, 2},      // padding before data
      {"Zg==Zm8=", Kind::kPadding, 2},  // padding in an inner group
      {"Zm9v Zg==", Kind::kLength, 9},
      {"Zm 9", Kind::kCharacter, 2},  // white space is not skipped
      {"Zm9\n", Kind::kCharacter, 3},
      {"-_8=", Kind::kCharacter, 0},  // URL-safe alphabet
      {"Zm8_", Kind::kCharacter, 3},
      {"Zm9vZm\x80v", Kind::kCharacter, 6},
  };
  for (const auto& c : cases) {
    auto result = base64_decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().offset, c.offset) << c.text;
  }
  // Fixes the message wording for two kinds.
  EXPECT_EQ(base64_decode("Zh==").error().message(), "invalid base64: non-zero trailing bits at offset 1");
  EXPECT_EQ(base64_decode("Zg").error().message(), "invalid base64: length 2 is not a multiple of 4");
}

}  // namespace
}  // namespace kestrane::base

namespace kestrane::base {
namespace {

TEST(Base64Forgiving, DecodesWhatBrowsersAccept) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  // Cover missing padding, white space between characters and between the two '=', and trailing
  // bits that are dropped.
  const Case cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {" Y W\tJj\n", "abc"},
      {"YQ= =", "a"},
      {"YR==", "a"},  // trailing bits dropped
      {"YWJjZA", "abcd"},
      {"YWJjZGVm", "abcdef"},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode_forgiving(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
  }
}

TEST(Base64Forgiving, RefusesWhatBrowsersRefuse) {
  using Kind = Base64Error::Kind;
  struct Case {
    const char* text;
    Kind kind;
    std::size_t offset;
  };
  // "YWJj!AAA" fails at the '!' even though four characters follow it.
  const Case cases[] = {
      {"Y", Kind::kLength, 1},           {"YWJjZ", Kind::kLength, 5},   {"YQ=", Kind::kPadding, 2},
      {"YQ===", Kind::kPadding, 4},      {"YWJj=", Kind::kPadding, 4},  {"Y=Q=", Kind::kPadding, 1},
      {"YW-j", Kind::kCharacter, 2},     {"YW_j", Kind::kCharacter, 2}, {"YWJj\v", Kind::kCharacter, 4},
      {"YWJj!AAA", Kind::kCharacter, 4},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode_forgiving(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
  }
}

TEST(Base64Forgiving, RoundTripsLongInputsSplitByLineBreaks) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::string text = base64_encode(bytes);
  std::string wrapped;
  // Wraps at 76 characters with CRLF, so white space falls both inside and between groups.
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  auto decoded = base64_decode_forgiving(wrapped);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
}

TEST(Base64Forgiving, StopsAtTheOutputLimitWithoutReadingFurther) {
  // Exact fits pass at every tail length, with and without white space and padding; one byte more
  // fails, and a fault past the limit is never reached.
  struct Case {
    std::string text;
    std::size_t limit;
    bool fits;
  };
  // 3000 bytes give a 4000-character text, long enough for the fast path to run until it reaches
  // the limit.
  const std::string long_text = base64_encode(std::string(3000, 'x'));
  const Case cases[] = {
      {"YWJj", 3, true},      {"YWJj", 2, false},    {"YWJjZA", 4, true},     {"YWJjZA==", 3, false},
      {"YWJjZGU", 5, true},   {"YWJjZGU", 4, false}, {"Y W J j", 3, true},    {"Y W J j", 2, false},
      {"", 0, true},          {"YQ", 0, false},      {long_text, 3000, true}, {long_text, 2999, false},
      {"YWJj!!!!", 2, false},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode_forgiving(c.text, c.limit);
    EXPECT_EQ(decoded.has_value(), c.fits) << c.text.substr(0, 16) << " within " << c.limit;
    // Error details are checked only when a failure was expected and one occurred.
    if (!decoded && !c.fits) {
      EXPECT_EQ(decoded.error().kind, Base64Error::Kind::kOutputLimit) << c.text.substr(0, 16);
      EXPECT_EQ(decoded.error().offset, c.limit);
    }
  }
}

}  // namespace
}  // namespace kestrane::base
