/*
 * Tests the host's checks on what a collector sends back: the build digest and capability list,
 * the turning of error replies into errors, the validation of frame-owner paths, and frame depth
 * in a frame tree. Every check is a pure function, so each test builds JSON or observation
 * vectors, calls the function, and compares the value or the error's code and message text.
 */
#include "chromium/collector/host_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kestrane::chromium {
namespace {

namespace json = base::json;

// The capture every reply is checked against. The next constant is a different id, used to trigger
// the another-capture rejection.
constexpr const char* kCapture = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kOtherCapture = "cap_01ARZ3NDEKTSV4RRFFQ69G5FAW";

// A parse failure is recorded as a non-fatal failure that names the text, before the value is
// taken.
json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return std::move(value).value();
}

// The digest is compared with itself across two calls and with a default ContentDigest. The
// capabilities are compared through their compact JSON, so their order matters as well as which
// ones are present.
TEST(CollectorHostChecks, HostIdentityIsStableAndAllCapabilitiesAreAskedForInProtocolOrder) {
  EXPECT_EQ(host_build_digest(), host_build_digest());
  EXPECT_NE(host_build_digest(), model::ContentDigest());
  EXPECT_EQ(json::to_compact_string(requested_capabilities().to_json()),
            R"(["adopted-stylesheets","canvas-pixels","closed-shadow-roots","cssom","form-state",)"
            R"("frame-owner-mapping","media-state","open-shadow-roots","responsive-images","selection-capture",)"
            R"("selector-capture","unused-css-removal","unused-font-removal","hidden-element-removal"])");
}

// Builds a reply tagged "error" whose message is always "too many nodes". Details default to an
// empty object.
std::string error_reply(const std::string& capture, const std::string& code, const std::string& details = "{}") {
  return R"({"type":"error","payload":{"captureId":")" + capture + R"(","code":")" + code +
         R"(","message":"too many nodes","details":)" + details + "}}";
}

TEST(CollectorHostChecks, ErrorReplyBecomesTheCollectorsOwnError) {
  auto error = collector_protocol_error(
      parse(error_reply(kCapture, "kestrane.frame.nodes", R"({"limit":10,"attempted":11})")), kCapture);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code.str(), "kestrane.frame.nodes");
  EXPECT_EQ(error->message, "too many nodes");
  EXPECT_EQ(error->stage, model::ErrorStage::Collection);
  EXPECT_FALSE(error->retryable);
  ASSERT_TRUE(error->detail("attempted"));
  // Details arrive as JSON numbers and are kept as whole numbers, so 11 compares equal to
  // json::Value(11).
  EXPECT_EQ(*error->detail("attempted"), json::Value(11));
  // A code outside the catalog is kept as the collector gave it.
  auto unknown = collector_protocol_error(parse(error_reply(kCapture, "kestrane.page.made_up")), kCapture);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code.str(), "kestrane.page.made_up");
  EXPECT_EQ(unknown->stage, model::ErrorStage::Collection);
}

// Each case pairs a reply with the expected start of a protocol_shape message. An empty message
// means the reply is not tagged "error" at all, and then nothing is returned.
TEST(CollectorHostChecks, ErrorReplyForgeries) {
  struct Case {
    std::string reply;
    std::string message;  // empty: not an error reply
  };
  // A bare string or an object with another or no "type" is not an error reply. A missing payload
  // or missing fields is malformed. The capture is checked before the code, so "nodes" under
  // another capture reports the capture. Non-integer or negative details are malformed.
  const Case cases[] = {
      {R"({"type":"descriptor","captureId":"x"})", ""},
      {R"({"captureId":"x"})", ""},
      {R"("error")", ""},
      {R"({"type":"error"})", "collector error response is malformed: "},
      {R"({"type":"error","payload":{"captureId":")" + std::string(kCapture) + R"("}})",
       "collector error response is malformed: "},
      {error_reply(kOtherCapture, "kestrane.frame.nodes"), "collector error response belongs to another capture"},
      {error_reply(kOtherCapture, "nodes"), "collector error response belongs to another capture"},
      {error_reply(kCapture, "frame.nodes"), "collector returned an invalid error code"},
      {error_reply(kCapture, "kestrane.Frame"), "collector returned an invalid error code"},
      {error_reply(kCapture, "kestrane.frame.nodes", R"({"limit":"ten"})"), "collector error response is malformed: "},
      {error_reply(kCapture, "kestrane.frame.nodes", R"({"limit":-1})"), "collector error response is malformed: "},
  };
  for (const Case& c : cases) {
    auto error = collector_protocol_error(parse(c.reply), kCapture);
    if (c.message.empty()) {
      EXPECT_FALSE(error) << c.reply;
      continue;
    }
    ASSERT_TRUE(error) << c.reply;
    EXPECT_EQ(error->code.str(), "kestrane.collector.protocol_shape") << c.reply;
    // Only a prefix is compared, because malformed-reply messages add an explanation after the
    // colon.
    EXPECT_EQ(error->message.substr(0, c.message.size()), c.message) << c.reply << " -> " << error->message;
  }
}

// Each owner holds two paths. Repeats within either field are rejected, but the same path may
// appear in different fields of different owners.
TEST(CollectorHostChecks, FrameOwnerPaths) {
  using Owners = std::vector<collector_protocol::FrameOwnerObservation>;
  const std::string mismatched = "collector frame owner paths must be non-empty and have matching depths";
  const std::string repeated = "collector frame owner paths must be unique";
  struct Case {
    Owners owners;
    std::string message;
  };
  // An empty list passes. An empty path and paths of lengths 2 and 1 are mismatched. The next two
  // cases repeat {1} in the second field and {0} in the first.
  const Case cases[] = {
      {{}, ""},
      {{{{0}, {0}}, {{1}, {1}}, {{1, 0}, {1, 0}}}, ""},
      {{{{}, {}}}, mismatched},
      {{{{0, 2}, {0}}}, mismatched},
      {{{{0}, {1}}, {{1}, {1}}}, repeated},
      {{{{0}, {0}}, {{0}, {1}}}, repeated},
      // An original path may equal another owner's retained path.
      {{{{1}, {0}}, {{2}, {1}}}, ""},
  };
  for (const Case& c : cases) {
    auto checked = validate_frame_owner_paths(c.owners);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      // to_string renders an error as "code: message".
      EXPECT_EQ(checked.error().to_string(), "kestrane.collector.protocol_shape: " + c.message);
    }
  }
}

// "root" is depth 0, "a" and "b" are depth 1, and "a2" is depth 2. An unknown frame is a success
// holding nullopt. The string "none" as b's childFrames is read as no children, not as an error.
TEST(CollectorHostChecks, FrameDepthInTree) {
  const json::Value tree = parse(R"({"frameTree":{"frame":{"id":"root"},"childFrames":[
      {"frame":{"id":"a"},"childFrames":[{"frame":{"id":"a1"}},{"frame":{"id":"a2"}}]},
      {"frame":{"id":"b"},"childFrames":"none"}]}})");
  struct Case {
    std::string frame;
    std::optional<std::uint16_t> depth;
  };
  for (const Case& c : {Case{"root", 0}, Case{"a", 1}, Case{"b", 1}, Case{"a2", 2}, Case{"zz", std::nullopt}}) {
    auto depth = frame_depth_in_tree(tree, c.frame);
    // Success is asserted first, and the optional inside is then compared, so "not found" and
    // "failed" stay distinct.
    ASSERT_TRUE(depth) << depth.error().to_string();
    EXPECT_EQ(depth.value(), c.depth) << c.frame;
  }
  struct Bad {
    std::string tree;
    std::string error;
  };
  // A top level that is not an object, or that lacks "frameTree", has no root. A root without an
  // id fails even though a child "a" exists. A child whose id is a number gets the child-specific
  // message.
  const Bad bad[] = {
      {R"([])", "kestrane.frame.topology: frame tree response has no root"},
      {R"({"frame":{"id":"a"}})", "kestrane.frame.topology: frame tree response has no root"},
      {R"({"frameTree":{"frame":{},"childFrames":[{"frame":{"id":"a"}}]}})",
       "kestrane.frame.topology: frame tree entry has no frame identifier"},
      {R"({"frameTree":{"frame":{"id":"r"},"childFrames":[{"frame":{"id":7}}]}})",
       "kestrane.frame.topology: child frame tree entry has no frame identifier"},
  };
  for (const Bad& b : bad) {
    auto depth = frame_depth_in_tree(parse(b.tree), "a");
    ASSERT_FALSE(depth) << b.tree;
    EXPECT_EQ(depth.error().to_string(), b.error);
  }
}

}  // namespace
}  // namespace kestrane::chromium
