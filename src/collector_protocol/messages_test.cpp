/*
 * Exercises the collector protocol's readers and writers through JSON text and through parsed
 * values: the handshake, capability sets, chunk envelopes in their array and string payload forms,
 * the untagged reply that tries each message kind in turn, and the commands the host sends. Each
 * test builds its input by string concatenation around one fixed capture ID and a 64-character
 * digest. It reads that input with base::json::read_text or a *_from_value function, then checks
 * either the decoded fields or the exact error message.
 */
#include "collector_protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes/crc32.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kestrane::collector_protocol {
namespace {

// Shared by every message below; it has to pass the capture ID check, which the bad-capture-ID
// case shows requires the `cap_` prefix.
constexpr const char* kCapture = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
// Used for both build digests in the handshake and for the descriptor's payload digest.
const std::string kDigest(64, 'a');

// Builds a complete handshake. `extra` is spliced in before the closing brace, so it must begin
// with a comma; to remove a key, a test has to erase text from the result.
std::string handshake_text(const std::string& extra = "") {
  return std::string(R"({"protocol":{"major":1,"minor":5},"captureId":")") + kCapture + R"(","hostBuildSha256":")" +
         kDigest + R"(","collectorBuildSha256":")" + kDigest +
         R"(","requestedCapabilities":["cssom"],"availableCapabilities":["cssom","form-state"],"maximumChunkBytes":65536)" +
         extra + "}";
}

TEST(CollectorMessages, HandshakeReadsAndSkipsUnknownKeys) {
  // An unknown key holding a nested object is skipped without error, and the known fields still
  // read.
  auto h = base::json::read_text(handshake_text(R"(,"eighth":{"x":[1,2]})"), read_collector_handshake);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->protocol, (ProtocolVersion{1, 5}));
  EXPECT_EQ(h->capture_id.str(), kCapture);
  // Only the requested list is compared exactly; the available list is checked by its size, two
  // here.
  EXPECT_EQ(h->requested_capabilities, (CapabilitySet{CollectorCapability::Cssom}));
  EXPECT_EQ(h->available_capabilities.size(), 2u);
  EXPECT_EQ(h->maximum_chunk_bytes, 65536u);
}

TEST(CollectorMessages, HandshakeWithoutChunkSizeNamesTheField) {
  std::string text = handshake_text();
  // Erases the comma, key and value together, so the rest is still valid JSON and only the field
  // is absent.
  text.erase(text.find(R"(,"maximumChunkBytes")"), std::string(R"(,"maximumChunkBytes":65536)").size());
  auto h = base::json::read_text(text, read_collector_handshake);
  ASSERT_FALSE(h);
  // The error names the JSON key, not the C++ member.
  EXPECT_EQ(h.error().message(), "missing field `maximumChunkBytes`");
}

TEST(CollectorMessages, CapabilitySetIsOrderedAndDeduplicated) {
  // The input repeats cssom and lists five names out of order.
  auto set = base::json::read_text(
      R"(["cssom","adopted-stylesheets","cssom","hidden-element-removal","unused-css-removal"])", read_capability_set);
  ASSERT_TRUE(set);
  std::vector<CollectorCapability> expected = {CollectorCapability::AdoptedStylesheets, CollectorCapability::Cssom,
                                               CollectorCapability::UnusedCssRemoval,
                                               CollectorCapability::HiddenElementRemoval};
  // The set keeps one of each name, four in all, in a fixed order that is not the input order;
  // to_json writes in that same order.
  EXPECT_EQ(set->members(), expected);
  EXPECT_EQ(base::json::to_compact_string(set->to_json()),
            R"(["adopted-stylesheets","cssom","unused-css-removal","hidden-element-removal"])");
  // Names must match exactly, so a differently cased name is refused.
  EXPECT_FALSE(base::json::read_text(R"(["CSSOM"])", read_capability_set));
  EXPECT_EQ(CapabilitySet::all().size(), kCollectorCapabilityCount);
  // display_name spells a capability differently from its JSON name; negotiation uses this
  // spelling in its error detail.
  EXPECT_EQ(display_name(CollectorCapability::HiddenElementRemoval), "HiddenElementRemoval");
}

struct RejectCase {
  const char* name;
  std::string text;
  // When this is null, only the failure itself is checked.
  const char* message;  // nullptr: any failure
};

TEST(CollectorMessages, ChunkAndVersionValueRules) {
  // Every case shares these keys and adds frameId and the payload fields, so each fault sits in a
  // single field.
  const std::string head = std::string(R"({"captureId":")") + kCapture + R"(","sequence":0,"total":1,)";
  // A payload array element must be an integer from 0 to 255, and frameId must be a number, not a
  // string. A repeated key fails instead of letting the later value win.
  const std::vector<RejectCase> cases = {
      {"byte 256", head + R"("frameId":1,"payloadLength":1,"payloadCrc32":0,"payload":[256]})", nullptr},
      {"negative byte", head + R"("frameId":1,"payloadLength":1,"payloadCrc32":0,"payload":[-1]})", nullptr},
      {"fraction byte", head + R"("frameId":1,"payloadLength":1,"payloadCrc32":0,"payload":[1.5]})", nullptr},
      {"string frame id", head + R"("frameId":"1","payloadLength":0,"payloadCrc32":0,"payload":[]})", nullptr},
      {"bad capture id",
       R"({"captureId":"x_1","frameId":1,"sequence":0,"total":1,"payloadLength":0,"payloadCrc32":0,"payload":[]})",
       "capture ID must start with `cap_`"},
      {"duplicate key", head + R"("frameId":1,"frameId":2,"payloadLength":0,"payloadCrc32":0,"payload":[]})",
       "duplicate field `frameId`"},
  };
  for (const auto& c : cases) {
    auto r = base::json::read_text(c.text, read_chunk_envelope);
    ASSERT_FALSE(r) << c.name;
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // An empty array with a declared length of 0 is a valid envelope with an empty payload.
  auto empty = base::json::read_text(head + R"("frameId":1,"payloadLength":0,"payloadCrc32":0,"payload":[]})",
                                     read_chunk_envelope);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->payload.empty());
  // Minor versions are 16-bit, so 65536 is refused, while 65535 is accepted. As the next read
  // shows, the version can be an object or a [major, minor] array.
  EXPECT_FALSE(base::json::read_text(R"({"major":1,"minor":65536})", read_protocol_version));
  auto positional = base::json::read_text("[1,65535]", read_protocol_version);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->minor, 65535);
}

// Both payload forms, read and then checked on their own: the string form is held to the same length and
// CRC-32 checks as the array form (the CRC is always that of `bytes`, what the collector meant to send).
TEST(CollectorMessages, ChunkPayloadForms) {
  // `fault` and `code` belong to different stages: a fault stops the case at reading, and a code
  // stops it at validate. When both are null, the decoded payload must equal `bytes`.
  struct Case {
    const char* name;
    std::string payload;  // JSON text of "payload"
    std::string bytes;    // the bytes meant, and "payloadLength" unless `length` is set
    const char* fault;    // reading fault (prefix), or nullptr
    const char* code;     // validation failure, or nullptr
    // -1 means the envelope declares the size of `bytes`; a non-negative value declares a length
    // other than what the payload holds.
    std::int64_t length = -1;
  };
  // Fault messages are matched by prefix and name the offset in the payload string where reading
  // stopped. The validation cases read cleanly and fail only in validate. For example, "decoded
  // shorter than declared" has one byte in `bytes` but declares length 2. In the checksum case the
  // CRC is that of `bytes`, which differ from the payload's content.
  const std::vector<Case> cases = {
      {"empty string", R"("")", "", nullptr, nullptr},
      {"empty array", "[]", "", nullptr, nullptr},
      {"one byte", R"("QQ==")", "A", nullptr, nullptr},
      {"one byte as array", "[65]", "A", nullptr, nullptr},
      {"two bytes, one pad", R"("QUI=")", "AB", nullptr, nullptr},
      {"three bytes, no pad", R"("QUJD")", "ABC", nullptr, nullptr},
      {"every byte value", R"("AP+AfwE=")", std::string("\x00\xff\x80\x7f\x01", 5), nullptr, nullptr},
      {"unpadded", R"("QQ")", "A", "invalid base64: length 2 is not a multiple of 4", nullptr},
      {"one pad short", R"("QQ=")", "A", "invalid base64: length 3 is not a multiple of 4", nullptr},
      {"three pads", R"("Q===")", "A", "invalid base64: misplaced padding at offset 1", nullptr},
      {"pad inside", R"("QQ==QUJD")", "AABC", "invalid base64: misplaced padding at offset 2", nullptr},
      {"pad before data", R"("QU=D")", "AB", "invalid base64: misplaced padding at offset 2", nullptr},
      {"non-zero trailing bits", R"("QR==")", "A", "invalid base64: non-zero trailing bits at offset 1", nullptr},
      {"non-zero trailing bits, one pad", R"("QUJ=")", "AB", "invalid base64: non-zero trailing bits at offset 2",
       nullptr},
      {"url alphabet", R"("-_8=")", "\xfb\xff", "invalid base64: invalid character at offset 0", nullptr},
      {"white space", R"("QU I")", "AB", "invalid base64: invalid character at offset 2", nullptr},
      {"line break", R"("QUJD\nQUJD")", "ABCABC", "invalid base64: length 9 is not a multiple of 4", nullptr},
      {"escaped outside alphabet", R"("QU\u00e9")", "AB", "invalid base64: invalid character at offset 2", nullptr},
      {"number", "65", "A", "invalid type: integer `65`, expected a sequence", nullptr},
      {"byte 256", "[256]", "A", "invalid value: integer `256`, expected u8", nullptr},
      {"decoded shorter than declared", R"("QQ==")", "A", nullptr, "kestrane.collector.chunk_length", 2},
      {"decoded longer than declared", R"("QUJD")", "ABC", nullptr, "kestrane.collector.chunk_length", 2},
      {"array longer than declared", "[65,66]", "AB", nullptr, "kestrane.collector.chunk_length", 1},
      {"checksum of other bytes", R"("QUI=")", "AC", nullptr, "kestrane.collector.chunk_checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For "one byte", `length` is -1, so the envelope declares bytes.size(), which is 1. For
    // "array longer than declared", it declares 1 while the array holds two elements.
    const std::uint64_t length = c.length < 0 ? c.bytes.size() : static_cast<std::uint64_t>(c.length);
    // The CRC is computed from `bytes`, not from the payload text, so a payload holding other
    // bytes fails only the checksum check in validate.
    const std::string text = std::string(R"({"captureId":")") + kCapture + R"(","frameId":1,"sequence":0,"total":1,)" +
                             R"("payloadLength":)" + std::to_string(length) + R"(,"payloadCrc32":)" +
                             std::to_string(base::crc32(c.bytes)) + R"(,"payload":)" + c.payload + "}";
    auto read = base::json::read_text(text, read_chunk_envelope);
    if (c.fault) {
      ASSERT_FALSE(read);
      // rfind with position 0 matches only at the start, so this checks that the message begins
      // with the fault text and allows more text after it.
      EXPECT_EQ(read.error().message().rfind(c.fault, 0), 0u) << read.error().message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    // A reply the page returned reads the same way.
    auto from_value = chunk_envelope_from_value(base::json::parse(text).value());
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, *read);
    // Every case calls validate with 16; the longest payload here is five bytes.
    auto valid = read->validate(16);
    if (c.code) {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(valid) << valid.error();
    // Successful cases compare the payload byte for byte, including the zero byte in the
    // every-byte-value case.
    EXPECT_EQ(std::string(read->payload.begin(), read->payload.end()), c.bytes);
  }
}

// Which kind an untagged reply reads as; the order of the kinds decides overlapping keys.
TEST(CollectorMessages, UntaggedMessageKinds) {
  // Key fragments reused to build inputs that satisfy one kind or several kinds at once.
  const std::string id = std::string(R"("captureId":")") + kCapture + "\"";
  const std::string chunk_keys =
      id + R"(,"frameId":1,"sequence":0,"total":1,"payloadLength":0,"payloadCrc32":0,"payload":[])";
  const std::string descriptor_keys = R"("chunks":1,"encodedBytes":0,"payloadSha256":")" + kDigest + "\"";
  struct Case {
    std::string text;
    std::size_t kind;
  };
  // Kinds are tried in index order and unknown keys are skipped, so the first kind whose required
  // keys are all present wins. Chunk keys plus descriptor keys read as kind 1. An error wrapper
  // that also has captureId and frameId reads as kind 3, not 5.
  const std::vector<Case> cases = {
      {handshake_text(), 0},
      {"{" + id + R"(,"frameId":7,)" + descriptor_keys + "}", 1},
      {"{" + chunk_keys + "," + descriptor_keys + "}", 1},
      {"{" + chunk_keys + "}", 2},
      {"{" + id + R"(,"frameId":7,"other":true})", 3},
      {"{" + id + R"(,"frameId":7,"type":"error","payload":{)" + id +
           R"(,"code":"kestrane.frame.limit","message":"m"}})",
       3},
      {"true", 4},
      {"false", 4},
      {R"({"type":"error","payload":{)" + id + R"(,"code":"kestrane.frame.limit","message":"too many"}})", 5},
      {R"({"payload":{)" + id + R"(,"code":"c","message":"m","details":{"limit":3}},"type":0,"x":1})", 5},
  };
  for (const auto& c : cases) {
    auto m = base::json::read_text(c.text, read_collector_message);
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(m->index(), c.kind) << c.text;
  }
  // cases[8] is the tagged error reply whose message is "too many"; it has no details key, so its
  // details are empty.
  auto error = base::json::read_text(cases[8].text, read_collector_message);
  const auto& payload = std::get<CollectorErrorResponse>(*error).payload;
  EXPECT_EQ(payload.code, "kestrane.frame.limit");
  EXPECT_EQ(payload.message, "too many");
  EXPECT_TRUE(payload.details.empty());
  // A false acknowledgement still reads successfully, as kind 4 with value false.
  EXPECT_FALSE(std::get<Acknowledgement>(*base::json::read_text("false", read_collector_message)).value);

  // Null, an unknown type tag, an error tag without a payload and a plain array each fit no kind,
  // and all four get the same untagged failure message.
  for (const std::string& bad : {std::string("null"), std::string(R"({"type":"warning","payload":{}})"),
                                 std::string(R"({"type":"error"})"), std::string("[1,2]")}) {
    auto m = base::json::read_text(bad, read_collector_message);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), "data did not match any variant of untagged enum CollectorMessage");
  }
}

TEST(CollectorMessages, ReadsFromDynamicValues) {
  // One parsed value is read three ways. As a handshake it succeeds; as a descriptor it fails on
  // the first missing key.
  auto value = base::json::parse(handshake_text());
  ASSERT_TRUE(value);
  auto h = collector_handshake_from_value(*value);
  ASSERT_TRUE(h);
  auto d = observation_descriptor_from_value(*value);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "missing field `frameId`");
  // from_reply turns the reading failure into a KestraneError with the protocol_shape code, the
  // reader's text after a fixed prefix, and no details.
  auto reply = observation_descriptor_from_reply(*value);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "kestrane.collector.protocol_shape");
  EXPECT_EQ(reply.error().message, "collector descriptor is malformed: missing field `frameId`");
  EXPECT_TRUE(reply.error().details.empty());
}

// Each command holds a method name and a positional arguments array, in construction order.
TEST(CollectorMessages, CommandsCarryPositionalArguments) {
  auto capture = model::CaptureId::from_str(kCapture);
  ASSERT_TRUE(capture);
  auto digest = model::ContentDigest::from_str(kDigest);
  auto hs = CollectorCommand::handshake(*capture, *digest, CapabilitySet{CollectorCapability::Cssom}, 65536);
  EXPECT_EQ(hs.method, "handshake");
  // Handshake arguments are the capture ID, the digest, the capability names as an array, and then
  // the chunk size.
  EXPECT_EQ(base::json::to_compact_string(base::json::Value(hs.arguments)),
            std::string(R"([")") + kCapture + R"(",")" + kDigest + R"(",["cssom"],65536])");
  // A read command carries the capture ID, the frame ID as a number, and the final 2.
  auto rd = CollectorCommand::read(*capture, model::FrameId{3}, 2);
  EXPECT_EQ(base::json::to_compact_string(base::json::Value(rd.arguments)),
            std::string(R"([")") + kCapture + R"(",3,2])");
  // freeze carries no arguments at all.
  EXPECT_TRUE(CollectorCommand::freeze().arguments.empty());
}

}  // namespace
}  // namespace kestrane::collector_protocol
