/*
 * Tests the self-extracting HTML export: the exact layout and gzip member of an encoded sample
 * artifact, and the verdict verify_self_extracting gives each kind of tampering. payload_of and
 * with_payload find the payload by the same marker the encoder writes and swap it, so each case
 * changes one thing in an otherwise good file.
 */
#include "export/self_extracting.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/bytes/deflate.hpp"
#include "base/bytes/sha256.hpp"
#include "export/test_support.hpp"

namespace kestrane::exports {
namespace {

constexpr std::string_view kMarker =
    "<script id=\"kestrane-compressed\" type=\"application/octet-stream\" data-sha256=\"";

std::string payload_of(const std::string& file) {
  // The payload starts after the `">` that closes the marker's digest attribute and ends at the
  // next "</script>".
  const std::size_t start = file.find("\">", file.find(kMarker)) + 2;
  return file.substr(start, file.find("</script>", start) - start);
}

std::string with_payload(const std::string& file, std::string_view payload) {
  return test::replace_first(file, payload_of(file), payload);
}

TEST(SelfExtractingExport, FileIsTheShellAroundOneGzipMember) {
  const auto s = test::sample_artifact();
  auto first = encode_self_extracting(s.html);
  ASSERT_TRUE(first) << first.error();
  // Encoding twice gives identical bytes, which the re-rendering check depends on.
  EXPECT_EQ(*first, *encode_self_extracting(s.html));
  ASSERT_TRUE(verify_self_extracting(*first));

  const std::string payload = payload_of(*first);
  // 957 is the whole shell: 449 bytes before the digest, 64 digest digits, 2 for `">` and the
  // 442-byte tail.
  EXPECT_EQ(first->size(), 957 + payload.size());
  EXPECT_EQ(first->find(kMarker), 449 - kMarker.size());
  EXPECT_EQ(first->substr(449, 64), base::sha256_hex(s.html));
  EXPECT_TRUE(first->ends_with("})();\n</script>"));
  // The first line feed after the marker ends the payload's "</script>", 9 bytes into the 442-byte
  // tail.
  EXPECT_EQ(first->find('\n', first->find(kMarker)), first->size() - 442 + std::string_view("</script>").size());

  auto member = base::base64_decode(payload);
  ASSERT_TRUE(member);
  // The size check keeps the 10-byte header comparison within the member.
  ASSERT_GE(member->size(), 18u);
  const std::uint8_t header[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0xff};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), member->begin()));
  auto inflated = base::inflate_bounded(std::string_view(reinterpret_cast<const char*>(member->data()), member->size()),
                                        base::DeflateContainer::gzip, 1 << 20);
  ASSERT_TRUE(inflated);
  EXPECT_EQ(inflated->bytes, s.html);
  // Since consumed equals the member's size, nothing follows the one gzip member.
  EXPECT_EQ(inflated->consumed, member->size());  // exactly one member
}

TEST(SelfExtractingExport, TamperedFilesAreRefusedWithTheRightFinding) {
  const auto s = test::sample_artifact();
  const std::string good = *encode_self_extracting(s.html);
  const std::string payload = payload_of(good);
  const std::string digest = base::sha256_hex(s.html);
  std::string upper = digest;
  // The upper-case hex of the right digest still fails both flags.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This is a genuine rendering, so structure passes while content fails.
  const std::string plain = *render_self_extracting("<p>not an artifact</p>");
  auto gzip_of = [](std::string_view text) {
    return base::base64_encode(*base::deflate_compress(text, {.level = 9, .container = base::DeflateContainer::gzip}));
  };

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // "ok", flags, or the start of the message
  };
  // In the "false,true" cases the payload holds the right HTML inside a file that is not its exact
  // rendering, as with surrounding white space, a trailing line feed or level 1 compression.
  const std::vector<Case> cases = {
      {"surrounding white space in the payload", with_payload(good, " \n" + payload + "\n "), "false,true"},
      {"line feed appended", good + "\n", "false,true"},
      {"payload split over lines", with_payload(good, payload.substr(0, 40) + "\n" + payload.substr(40)),
       "self-extracting payload is not valid base64: "},
      {"upper-case digest", test::replace_first(good, digest, upper), "false,false"},
      {"digest of other bytes", test::replace_first(good, digest, base::sha256_hex("x")), "false,false"},
      {"short digest", test::replace_first(good, digest, digest.substr(1)), "false,false"},
      {"payload compressed elsewhere (level 1)",
       with_payload(good, base::base64_encode(*base::deflate_compress(
                              s.html, {.level = 1, .container = base::DeflateContainer::gzip}))),
       "false,true"},
      {"payload of a page that is no artifact", with_payload(good, gzip_of("<p>not an artifact</p>")), "false,false"},
      {"rendering of a page that is no artifact", plain, "true,false"},
      {"payload inflating past 64 MiB", with_payload(good, base::base64_encode(test::zero_bomb(65 << 20, true))),
       "false,false"},
      {"payload not gzip", with_payload(good, base::base64_encode(std::string_view("plain text"))),
       "artifact format verification I/O failed: "},
      {"gzip header alone",
       with_payload(good, base::base64_encode(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10))),
       "artifact format verification I/O failed: "},
      {"no payload element (an artifact)", s.html, "false,false"},
      {"no end tag", good.substr(0, good.find("</script>")), "false,false"},
      {"not UTF-8", test::replace_first(good, "Opening", "Open\xc3ing"), "self-extracting output is not valid UTF-8: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_self_extracting(c.bytes);
    if (c.expected == "ok") {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "kestrane.export.verify");
    // Flag pairs are at most 11 characters ("false,false") and every expected message prefix is
    // longer, so a length of 12 separates the two kinds.
    if (c.expected.size() < 12) {
      EXPECT_EQ(result.error().message, "SelfExtractingHtml output failed format-specific verification");
      EXPECT_EQ(test::flags_of(result.error()), c.expected);
    } else {
      EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
    }
  }
}

}  // namespace
}  // namespace kestrane::exports
