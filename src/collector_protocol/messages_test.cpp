#include "collector_protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kestrane::collector_protocol {
namespace {

constexpr const char* kCapture = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kDigest(64, 'a');

std::string handshake_text(const std::string& extra = "") {
  return std::string(R"({"protocol":{"major":1,"minor":5},"captureId":")") + kCapture +
         R"(","hostBuildSha256":")" + kDigest + R"(","collectorBuildSha256":")" + kDigest +
         R"(","requestedCapabilities":["cssom"],"availableCapabilities":["cssom","form-state"],"maximumChunkBytes":65536)" +
         extra + "}";
}

TEST(CollectorMessages, HandshakeReadsAndSkipsUnknownKeys) {
  auto h = base::json::read_text(handshake_text(R"(,"eighth":{"x":[1,2]})"), read_collector_handshake);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->protocol, (ProtocolVersion{1, 5}));
  EXPECT_EQ(h->capture_id.str(), kCapture);
  EXPECT_EQ(h->requested_capabilities, (CapabilitySet{CollectorCapability::Cssom}));
  EXPECT_EQ(h->available_capabilities.size(), 2u);
  EXPECT_EQ(h->maximum_chunk_bytes, 65536u);
}

TEST(CollectorMessages, HandshakeWithoutChunkSizeNamesTheField) {
  std::string text = handshake_text();
  text.erase(text.find(R"(,"maximumChunkBytes")"), std::string(R"(,"maximumChunkBytes":65536)").size());
  auto h = base::json::read_text(text, read_collector_handshake);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "missing field `maximumChunkBytes`");
}

TEST(CollectorMessages, CapabilitySetIsOrderedAndDeduplicated) {
  auto set = base::json::read_text(R"(["cssom","adopted-stylesheets","cssom","hidden-element-removal","unused-css-removal"])",
                                   read_capability_set);
  ASSERT_TRUE(set);
  std::vector<CollectorCapability> expected = {CollectorCapability::AdoptedStylesheets, CollectorCapability::Cssom,
                                               CollectorCapability::UnusedCssRemoval,
                                               CollectorCapability::HiddenElementRemoval};
  EXPECT_EQ(set->members(), expected);
  EXPECT_EQ(base::json::to_compact_string(set->to_json()),
            R"(["adopted-stylesheets","cssom","unused-css-removal","hidden-element-removal"])");
  EXPECT_FALSE(base::json::read_text(R"(["CSSOM"])", read_capability_set));
  EXPECT_EQ(CapabilitySet::all().size(), kCollectorCapabilityCount);
  EXPECT_EQ(display_name(CollectorCapability::HiddenElementRemoval), "HiddenElementRemoval");
}

struct RejectCase {
  const char* name;
  std::string text;
  const char* message;  // nullptr: any failure
};

TEST(CollectorMessages, ChunkAndVersionValueRules) {
  const std::string head = std::string(R"({"captureId":")") + kCapture + R"(","sequence":0,"total":1,)";
  const std::vector<RejectCase> cases = {
      {"byte 256", head + R"("frameId":1,"payloadLength":1,"payloadCrc32":0,"payload":[256]})", nullptr},
      {"negative byte", head + R"("frameId":1,"payloadLength":1,"payloadCrc32":0,"payload":[-1]})", nullptr},
      {"fraction byte", head + R"("frameId":1,"payloadLength":1,"payloadCrc32":0,"payload":[1.5]})", nullptr},
      {"string frame id", head + R"("frameId":"1","payloadLength":0,"payloadCrc32":0,"payload":[]})", nullptr},
      {"bad capture id", R"({"captureId":"x_1","frameId":1,"sequence":0,"total":1,"payloadLength":0,"payloadCrc32":0,"payload":[]})",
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
  auto empty = base::json::read_text(head + R"("frameId":1,"payloadLength":0,"payloadCrc32":0,"payload":[]})",
                                     read_chunk_envelope);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_FALSE(base::json::read_text(R"({"major":1,"minor":65536})", read_protocol_version));
  auto positional = base::json::read_text("[1,65535]", read_protocol_version);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->minor, 65535);
}

// Which kind an untagged reply reads as; the order of the kinds decides overlapping keys.
TEST(CollectorMessages, UntaggedMessageKinds) {
  const std::string id = std::string(R"("captureId":")") + kCapture + "\"";
  const std::string chunk_keys = id + R"(,"frameId":1,"sequence":0,"total":1,"payloadLength":0,"payloadCrc32":0,"payload":[])";
  const std::string descriptor_keys = R"("chunks":1,"encodedBytes":0,"payloadSha256":")" + kDigest + "\"";
  struct Case {
    std::string text;
    std::size_t kind;
  };
  const std::vector<Case> cases = {
      {handshake_text(), 0},
      {"{" + id + R"(,"frameId":7,)" + descriptor_keys + "}", 1},
      {"{" + chunk_keys + "," + descriptor_keys + "}", 1},
      {"{" + chunk_keys + "}", 2},
      {"{" + id + R"(,"frameId":7,"other":true})", 3},
      {"{" + id + R"(,"frameId":7,"type":"error","payload":{)" + id + R"(,"code":"kestrane.frame.limit","message":"m"}})", 3},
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
  auto error = base::json::read_text(cases[8].text, read_collector_message);
  const auto& payload = std::get<CollectorErrorResponse>(*error).payload;
  EXPECT_EQ(payload.code, "kestrane.frame.limit");
  EXPECT_EQ(payload.message, "too many");
  EXPECT_TRUE(payload.details.empty());
  EXPECT_FALSE(std::get<Acknowledgement>(*base::json::read_text("false", read_collector_message)).value);

  for (const std::string& bad : {std::string("null"), std::string(R"({"type":"warning","payload":{}})"),
                                std::string(R"({"type":"error"})"), std::string("[1,2]")}) {
    auto m = base::json::read_text(bad, read_collector_message);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), "data did not match any variant of untagged enum CollectorMessage");
  }
}

TEST(CollectorMessages, ReadsFromDynamicValues) {
  auto value = base::json::parse(handshake_text());
  ASSERT_TRUE(value);
  auto h = collector_handshake_from_value(*value);
  ASSERT_TRUE(h);
  auto d = observation_descriptor_from_value(*value);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "missing field `frameId`");
  auto reply = observation_descriptor_from_reply(*value);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "kestrane.collector.protocol_shape");
  EXPECT_EQ(reply.error().message, "collector descriptor is malformed: missing field `frameId`");
  EXPECT_TRUE(reply.error().details.empty());
}

TEST(CollectorMessages, CommandsCarryPositionalArguments) {
  auto capture = model::CaptureId::from_str(kCapture);
  ASSERT_TRUE(capture);
  auto digest = model::ContentDigest::from_str(kDigest);
  auto hs = CollectorCommand::handshake(*capture, *digest, CapabilitySet{CollectorCapability::Cssom}, 65536);
  EXPECT_EQ(hs.method, "handshake");
  EXPECT_EQ(base::json::to_compact_string(base::json::Value(hs.arguments)),
            std::string(R"([")") + kCapture + R"(",")" + kDigest + R"(",["cssom"],65536])");
  auto rd = CollectorCommand::read(*capture, model::FrameId{3}, 2);
  EXPECT_EQ(base::json::to_compact_string(base::json::Value(rd.arguments)),
            std::string(R"([")") + kCapture + R"(",3,2])");
  EXPECT_TRUE(CollectorCommand::freeze().arguments.empty());
}

}  // namespace
}  // namespace kestrane::collector_protocol
