/*
 * Checks that each identifier type writes its expected JSON form and reads it back equal. A
 * failing read must report the exact message of the type check or of the identifier's own parser.
 * compact writes one value to a buffer; the failure table runs every reader through one
 * function-pointer signature.
 */
#include <gtest/gtest.h>

#include "base/bytes/sink.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/id/capture_id.hpp"
#include "model/id/content_digest.hpp"
#include "model/id/ids.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

// Writes one value in the default layout and checks that the writer reported no fault before the
// buffer is taken.
template <class T>
std::string compact(const T& value) {
  base::BufferSink out;
  json::Writer writer(out);
  write_json(writer, value);
  EXPECT_TRUE(writer.ok());
  return std::move(out).take();
}

TEST(IdentifierJson, WrittenFormsAndRoundTrips) {
  auto id = CaptureId::from_str("cap_01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(id);
  // The lower-case input is written upper case, because from_str stores the canonical text.
  EXPECT_EQ(compact(*id), R"("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV")");
  auto id_back = json::read_text(R"("cap_01arz3ndektsv4rrffq69g5fav")", read_capture_id);
  ASSERT_TRUE(id_back);
  EXPECT_EQ(*id_back, *id);

  const ContentDigest digest = ContentDigest::sha256("abc");
  const std::string hex = digest.to_hex();
  EXPECT_EQ(compact(digest), "\"" + hex + "\"");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An upper-case digest reads back equal to the lower-case one it came from.
  auto digest_back = json::read_text("\"" + upper + "\"", read_content_digest);
  ASSERT_TRUE(digest_back);
  EXPECT_EQ(*digest_back, digest);

  // The largest u64 and u32 values pass through in both directions unchanged.
  EXPECT_EQ(compact(FrameId{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(compact(ResourceId{7}), "7");
  EXPECT_EQ(json::read_text("18446744073709551615", read_frame_id)->value, 18446744073709551615ull);
  EXPECT_EQ(json::read_text("4294967295", read_resource_id)->value, 4294967295u);
}

TEST(IdentifierJson, ReadFailuresCarryTheParseMessage) {
  struct Case {
    std::string text;
    json::Read<void> (*read)(json::Source&);
    std::string message;
  };
  // Each reader is wrapped to discard its value so that all of them fit the one pointer type in
  // Case. The lambdas capture nothing, so they convert to that pointer.
  const auto capture = [](json::Source& in) -> json::Read<void> {
    KESTRANE_TRY(read_capture_id(in));
    return {};
  };
  const auto digest = [](json::Source& in) -> json::Read<void> {
    KESTRANE_TRY(read_content_digest(in));
    return {};
  };
  const auto frame = [](json::Source& in) -> json::Read<void> {
    KESTRANE_TRY(read_frame_id(in));
    return {};
  };
  const auto resource = [](json::Source& in) -> json::Read<void> {
    KESTRANE_TRY(read_resource_id(in));
    return {};
  };
  // Capture and digest failures carry the from_str text unchanged. The frame and resource readers
  // refuse negatives, fractions, strings and values above their width before any identifier is
  // built.
  const Case cases[] = {
      {R"("CAP_01ARZ3NDEKTSV4RRFFQ69G5FAV")", capture, "capture ID must start with `cap_`"},
      {R"("cap_01ARZ")", capture, "invalid length"},
      {"null", capture, "invalid type: null, expected a string"},
      {"7", capture, "invalid type: integer `7`, expected a string"},
      {R"("sha256:00")", digest, "SHA-256 digest must contain 64 hexadecimal characters"},
      {"null", digest, "invalid type: null, expected a string"},
      {"-1", frame, "invalid value: integer `-1`, expected u64"},
      {"1.5", frame, "invalid type: floating point `1.5`, expected u64"},
      {R"("1")", frame, "invalid type: string \"1\", expected u64"},
      {"4294967296", resource, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text(c.text, c.read);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // An optional identifier reads null as absent.
  auto optional = json::read_text("null", [](json::Source& in) { return json::read_optional(in, read_capture_id); });
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->has_value());
}

}  // namespace
}  // namespace kestrane::model
