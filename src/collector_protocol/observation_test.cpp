/*
 * Tests the frame observation reader and writer: defaulted and unknown keys on read, an exact
 * round trip through to_json, the error texts for refused values, and the positional array form.
 */
#include "collector_protocol/observation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::collector_protocol {
namespace {

// Scale and scroll values are JSON strings, as the viewport reader requires.
const std::string kViewport = R"({"width":800,"height":600,"deviceScaleFactor":"2","scrollX":"0","scrollY":"10.5"})";

// `extra` goes after subtreeNodes and before the closing brace, so it must start with a comma, and
// repeating an earlier key there makes a duplicate. nodes is 2^32, one past the u32 range, to show
// that it reads as 64-bit.
std::string observation(const std::string& extra = "", const std::string& viewport = kViewport,
                        const std::string& frames = "1") {
  return R"({"doctype":"<!doctype html>","html":"<html></html>","requestedUrl":"https://a.test/","finalUrl":"https://a.test/",)"
         R"("baseUrl":"https://a.test/","title":"T","encoding":"UTF-8","viewport":)" +
         viewport + R"(,"frames":)" + frames + R"(,"nodes":4294967296,"subtreeNodes":5)" + extra + "}";
}

TEST(FrameObservation, OptionalKeysDefault) {
  // The unknown debug key with nested arrays and objects is skipped, while the four defaulted keys
  // are absent.
  auto o = frame_observation_from_text(observation(R"(,"debug":{"a":[[1],[2,{"b":[]}]]})"));
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->viewport.device_scale_factor, "2");
  EXPECT_EQ(o->viewport.scroll_y, "10.5");
  EXPECT_EQ(o->nodes, 4294967296u);
  EXPECT_TRUE(o->warnings.empty());
  EXPECT_TRUE(o->visual_fallbacks.empty());
  EXPECT_TRUE(o->frame_owners.empty());
  // An absent selection reads as zero ranges and zero nodes.
  EXPECT_EQ(o->selection, (SelectionObservation{0, 0}));
}

TEST(FrameObservation, RoundTripsThroughItsWriter) {
  FrameObservation o;
  o.doctype = "<!DOCTYPE html>";
  o.html = "<html><body>\"x\"</body></html>";
  o.requested_url = o.final_url = o.base_url = "https://a.test/";
  o.title = "t";
  o.encoding = "UTF-8";
  o.viewport = {1, 2, "1.25", "3", "4"};
  o.frames = 2;
  o.nodes = 10;
  o.subtree_nodes = 12;
  o.warnings = {{"kestrane.cssom.unreadable", "m"}};
  o.visual_fallbacks = {{"vf-1", VisualFallbackKind::Video, "0", "1.5", "10", "20"}};
  o.selection = {1, 3};
  o.frame_owners = {{{0, 1}, {0}}, {{}, {}}};
  // The expected text lists keys in table order, escapes the quotes inside html, and writes the
  // fractional values as the strings given.
  auto text = to_json(o);
  EXPECT_EQ(text,
            R"({"doctype":"<!DOCTYPE html>","html":"<html><body>\"x\"</body></html>","requestedUrl":"https://a.test/",)"
            R"("finalUrl":"https://a.test/","baseUrl":"https://a.test/","title":"t","encoding":"UTF-8","viewport":{"w)"
            R"(idth":1,"height":2,"deviceScaleFactor":"1.25","scrollX":"3","scrollY":"4"},"frames":2,"nodes":10,"sub)"
            R"(treeNodes":12,"warnings":[{"code":"kestrane.cssom.unreadable","message":"m"}],"visualFallbacks":[{"id")"
            R"(:"vf-1","kind":"video","x":"0","y":"1.5","width":"10","height":"20"}],"selection":{"ranges":1,"nodes")"
            R"(:3},"frameOwners":[{"originalPath":[0,1],"retainedPath":[0]},{"originalPath":[],"retainedPath":[]}]})");
  auto back = frame_observation_from_text(text);
  ASSERT_TRUE(back) << back.error().text();
  // Reading the written text gives back an equal value, and writing that value again gives
  // identical text.
  EXPECT_EQ(*back, o);
  EXPECT_EQ(to_json(*back), text);
  // Empty lists are written, not left out.
  EXPECT_EQ(
      to_json(FrameObservation{}),
      R"({"doctype":"","html":"","requestedUrl":"","finalUrl":"","baseUrl":"","title":"","encoding":"","view)"
      R"(port":{"width":0,"height":0,"deviceScaleFactor":"","scrollX":"","scrollY":""},"frames":0,"nodes":0,"s)"
      R"(ubtreeNodes":0,"warnings":[],"visualFallbacks":[],"selection":{"ranges":0,"nodes":0},"frameOwners":[]})");
  // The same text as bytes reads through the payload path; one trailing comma after the record
  // turns it into a protocol_shape failure.
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_TRUE(frame_observation_from_payload(bytes));
  bytes.push_back(',');
  auto bad = frame_observation_from_payload(bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "kestrane.collector.protocol_shape");
  EXPECT_EQ(bad.error().message.rfind("collector observation is malformed: trailing characters at line 1", 0), 0u)
      << bad.error().message;
}

TEST(FrameObservation, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // the start of the error text
  };
  // Each case fails in one place and is matched on the start of the error text. frames is u32, so
  // 4294967296 fails there even though nodes accepts the same number. observation() already holds
  // a title, so the extra one is a duplicate.
  const std::vector<Case> cases = {
      {"number scale factor",
       observation("", R"({"width":800,"height":600,"deviceScaleFactor":2,"scrollX":"0","scrollY":"0"})"),
       "invalid type: integer `2`, expected a string"},
      {"negative frames", observation("", kViewport, "-1"), "invalid value: integer `-1`, expected u32"},
      {"frames beyond 32 bits", observation("", kViewport, "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"unknown fallback kind",
       observation(R"(,"visualFallbacks":[{"id":"a","kind":"image","x":"0","y":"0","width":"1","height":"1"}])"),
       "unknown variant `image`, expected `canvas` or `video`"},
      {"null selection", observation(R"(,"selection":null)"),
       "invalid type: null, expected struct SelectionObservation"},
      {"duplicate title", observation(R"(,"title":"again")"), "duplicate field `title`"},
      {"missing viewport key", observation("", R"({"width":1,"height":1,"deviceScaleFactor":"1","scrollX":"0"})"),
       "missing field `scrollY`"},
      {"not a record", "\"text\"", "invalid type: string \"text\", expected struct FrameObservation"},
  };
  for (const auto& c : cases) {
    auto r = frame_observation_from_text(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(FrameObservation, PositionalForm) {
  // The first eleven elements in table order, with the viewport itself positional as five
  // elements; the closing bracket is added by each use.
  const std::string eleven = R"(["<!doctype html>","<html></html>","u","u","u","t","UTF-8",[1,2,"1","0","0"],1,2,3)";
  auto complete = frame_observation_from_text(eleven + "]");
  ASSERT_TRUE(complete) << complete.error().text();
  EXPECT_EQ(complete->subtree_nodes, 3u);
  // Appends the four defaulted elements: empty warnings and fallbacks, selection as [ranges,
  // nodes], and one owner given as a pair of empty paths.
  auto with_owner = frame_observation_from_text(eleven + R"(,[],[],[0,0],[[[],[]]]])");
  ASSERT_TRUE(with_owner) << with_owner.error().text();
  ASSERT_EQ(with_owner->frame_owners.size(), 1u);

  // Ten elements lack a required one, and the message counts all fifteen table entries.
  auto ten = frame_observation_from_text(
      R"(["<!doctype html>","<html></html>","u","u","u","t","UTF-8",[1,2,"1","0","0"],1,2])");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message(), "invalid length 10, expected struct FrameObservation with 15 elements");
  // A sixteenth element is refused as trailing characters rather than as a length error.
  auto long_array = frame_observation_from_text(eleven + R"(,[],[],[0,0],[],1])");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message(), "trailing characters");
}

}  // namespace
}  // namespace kestrane::collector_protocol
