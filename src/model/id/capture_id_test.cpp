/*
 * Checks CaptureId generation, the big-endian Crockford text of Ulid, case canonicalisation on
 * parse, and the exact failure message for each malformed input. Every check goes through the
 * public generate, from_str, to_string, str and stream operator, so a change to the prefix, the
 * alphabet, the order of the checks or a message text shows up here.
 */
#include "model/id/capture_id.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <set>
#include <sstream>

namespace kestrane::model {
namespace {

using namespace std::chrono_literals;

// Thirty characters are the four-character prefix plus 26 ULID characters. Streaming with setw(40)
// must still give exactly the text, so the stream operator writes no padding.
TEST(CaptureId, GeneratedIdRoundTripsAndCarriesTheTime) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'123ms);
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const CaptureId id = CaptureId::generate(now);
    ASSERT_EQ(id.str().size(), 30u);
    auto parsed = CaptureId::from_str(id.str());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, id);
    std::ostringstream shown;
    shown << std::setw(40) << id;
    EXPECT_EQ(shown.str(), id.str());
    seen.insert(id.str());
    // The first 10 characters encode the 48-bit millisecond timestamp.
    EXPECT_EQ(id.str().substr(4, 10), "01HF7YAT3V");
  }
  // All 32 identifiers share one millisecond yet differ, which only the random 80 bits can bring
  // about.
  EXPECT_EQ(seen.size(), 32u);
}

// Twenty-six characters hold 130 bits, two more than the 128 stored. The first character therefore
// carries only the top three bits and stays within "0" to "7": all bits set gives "7", and only
// the top bit (0x80 in the first byte) gives 4 in that character.
TEST(CaptureId, UlidTextEncodesBitsBigEndian) {
  Ulid ulid;
  EXPECT_EQ(ulid.to_string(), "00000000000000000000000000");
  ulid.bytes[15] = 1;
  EXPECT_EQ(ulid.to_string(), "00000000000000000000000001");
  ulid.bytes.fill(0xFF);
  EXPECT_EQ(ulid.to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ulid.bytes.fill(0);
  ulid.bytes[0] = 0x80;
  EXPECT_EQ(ulid.to_string(), "40000000000000000000000000");
}

// A first character of "7" is the largest accepted, just below the over-128-bit refusal.
TEST(CaptureId, ParseCanonicalisesCase) {
  auto lower = CaptureId::from_str("cap_01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->str(), "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  auto upper = CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, *upper);
  auto max = CaptureId::from_str("cap_7zzzzzzzzzzzzzzzzzzzzzzzzz");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->str(), "cap_7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(CaptureId, ParseFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string ok26 = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // The prefix is compared case-sensitively and before the length, so an upper-case prefix or a
  // bare ULID fails on the prefix. The length is then counted in bytes before any character is
  // decoded. U, I, L and O are refused in either case.
  const Case cases[] = {
      {"", "capture ID must start with `cap_`"},
      {"cap", "capture ID must start with `cap_`"},
      {"CAP_" + ok26, "capture ID must start with `cap_`"},
      {"cap-" + ok26, "capture ID must start with `cap_`"},
      {ok26, "capture ID must start with `cap_`"},
      {"cap_", "invalid length"},
      {"cap_" + ok26.substr(0, 25), "invalid length"},
      {"cap_" + ok26 + "0", "invalid length"},
      {"cap_01ARZ3NDEKTSV4RRFFQ69G5FAU", "invalid character"},
      {"cap_01ARZ3NDEKTSV4RRFFQ69G5FAI", "invalid character"},
      {"cap_01ARZ3NDEKTSV4RRFFQ69G5FAL", "invalid character"},
      {"cap_01ARZ3NDEKTSV4RRFFQ69G5FAo", "invalid character"},
      {"cap_01ARZ3NDEKTSV4RRFFQ69G5FA-", "invalid character"},
      // 13 two-byte characters are 26 bytes: the length passes, the characters do not.
      {"cap_" +
           [] {
             // Builds 26 bytes from 13 repeats of one two-byte sequence.
             std::string s;
             for (int i = 0; i < 13; ++i) s += "\xC3\xA9";
             return s;
           }(),
       "invalid character"},
      // Above 128 bits: refused instead of silently dropping the high bits.
      {"cap_8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "ULID value exceeds 128 bits"},
      {"cap_Z0000000000000000000000000", "ULID value exceeds 128 bits"},
      {"cap_80000000000000000000000-00", "invalid character"},
  };
  // Every case must fail with exactly its listed message, so the order of the checks in from_str
  // is pinned too: "8…-00" reports the bad character although its first character would also
  // overflow.
  for (const auto& c : cases) {
    auto parsed = CaptureId::from_str(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kestrane::model
