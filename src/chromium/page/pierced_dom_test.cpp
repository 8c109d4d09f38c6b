/*
 * Tests PiercedDom on JSON text shaped like DOM.describeNode replies, with no browser involved.
 * One test adds a whole tree in a single description and checks frame owner paths. One feeds
 * descriptions cut off by depth and completes them through take_pending. One checks that nodes
 * with no backend identifier, or not reachable from the document, are rejected. The builders share
 * the counter next_id, so each element, shadow root and document gets a fresh backend identifier,
 * while frames take explicit identifiers that the test cases name.
 */
#include "chromium/page/pierced_dom.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kestrane::chromium::page {
namespace {

namespace json = base::json;

// A parse failure is recorded as a test failure, and a default Value is returned so the following
// add() runs and fails on its own.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(value).value() : json::Value();
}

// Node builders in the shape DOM.describeNode reports.
int next_id = 1;
// Takes the next counter value as the backend identifier; `extra` is a raw JSON fragment appended
// as further members, such as the output of children() or shadow().
std::string element(std::string_view name, std::string_view extra = "") {
  std::string out =
      R"({"nodeType":1,"localName":")" + std::string(name) + R"(","backendNodeId":)" + std::to_string(next_id++);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}
// childNodeCount always equals the number of listed children, so the node reads as fully described
// and never lands in pending.
std::string children(std::initializer_list<std::string> list) {
  std::string out = R"("childNodeCount":)" + std::to_string(list.size()) + R"(,"children":[)";
  bool first = true;
  for (const std::string& item : list) {
    if (!first) out += ",";
    out += item;
    first = false;
  }
  return out + "]";
}
// Produces a shadowRoots member holding one root (nodeType 11) of the given mode: "open", "closed"
// or "user-agent".
std::string shadow(std::string_view mode, std::initializer_list<std::string> list) {
  return R"("shadowRoots":[{"nodeType":11,"shadowRootType":")" + std::string(mode) + R"(","backendNodeId":)" +
         std::to_string(next_id++) + "," + children(list) + "}]";
}
std::string document(std::initializer_list<std::string> list) {
  return R"({"nodeType":9,"backendNodeId":)" + std::to_string(next_id++) + "," + children(list) + "}";
}
// Frames take explicit identifiers (101 to 106) that stay clear of the counter's small values in
// these tests.
std::string frame(int id, std::string_view extra = "") {
  std::string out = R"({"nodeType":1,"localName":"iframe","backendNodeId":)" + std::to_string(id);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// Expected indices: 101 is 0, 103 in the host's light subtree is 1, the closed root's 102 is 2,
// the nested open root's 104 is 3, and 105 is 4. The SVG iframe is not counted; if it were, 105
// would be 5. 106 is index 0 inside 105's content document, giving {4, 0}.
TEST(PiercedDom, FrameOwnerPathsCountShadowRootsAfterTheLightTreeAndSkipTemplatesAndUserAgentRoots) {
  // 101: light frame; host with a light frame (103) and a closed root holding 102 and a nested open root
  // (104); a frame inside template content (not counted); a frame in a user-agent root (not counted);
  // an SVG "iframe"; 105 after; 106 inside a same-process frame's document (inside 105's content).
  const std::string text = document({element(
      "html",
      children({element(
          "body",
          children({frame(101),
                    element("div", children({frame(103)}) + "," +
                                       shadow("closed", {frame(102), element("span", shadow("open", {frame(104)}))})),
                    element("template",
                            R"("templateContent":{"nodeType":11,"backendNodeId":900,)" + children({frame(901)}) + "}"),
                    element("video", shadow("user-agent", {frame(902)})), element("iframe", R"("isSVG":true)"),
                    frame(105, R"("contentDocument":)" +
                                   document({element("html", children({element("p"), frame(106)}))}))}))}))});
  PiercedDom dom;
  ASSERT_TRUE(dom.add(parse(text)));
  // Every builder sets childNodeCount to match its children, so one description leaves nothing to
  // chase.
  EXPECT_TRUE(dom.take_pending().empty());

  const std::vector<std::pair<std::int64_t, std::optional<std::vector<std::uint32_t>>>> cases{
      {101, std::vector<std::uint32_t>{0}},
      {103, std::vector<std::uint32_t>{1}},
      {102, std::vector<std::uint32_t>{2}},
      {104, std::vector<std::uint32_t>{3}},
      {105, std::vector<std::uint32_t>{4}},
      {106, std::vector<std::uint32_t>{4, 0}},
      {901, std::nullopt},  // template content is inert
      {902, std::nullopt},  // user-agent roots are not the page's
      {999, std::nullopt},  // unknown
  };
  for (const auto& [owner, expected] : cases) EXPECT_EQ(dom.frame_owner_path(owner), expected) << owner;
  // Only the closed root is listed; the open and user-agent roots are not.
  ASSERT_EQ(dom.closed_shadow_roots().size(), 1u);
}

// Trace: reply 1 lists body 2 with a count of 2 but no children, so pending is {2}. Reply 2 gives
// div 3 (count 0), whose closed root 4 has a count of 1 but no children, so pending is {4}. Iframe
// 5 has no count and is not chased. Reply 3 fills root 4 with iframe 6. That makes six nodes, 1 to
// 6.
TEST(PiercedDom, DescriptionsCutByDepthAreCompletedFromLaterDescriptions) {
  // The first reply stops at the body (children cut off) and at a closed root whose content was cut off.
  PiercedDom dom;
  ASSERT_TRUE(dom.add(parse(
      R"({"nodeType":9,"backendNodeId":1,"childNodeCount":1,"children":[
           {"nodeType":1,"localName":"body","backendNodeId":2,"childNodeCount":2}]})")));
  EXPECT_EQ(dom.take_pending(), std::vector<std::int64_t>{2});
  ASSERT_TRUE(dom.add(parse(
      R"({"nodeType":1,"localName":"body","backendNodeId":2,"childNodeCount":2,"children":[
           {"nodeType":1,"localName":"div","backendNodeId":3,"childNodeCount":0,
            "shadowRoots":[{"nodeType":11,"shadowRootType":"closed","backendNodeId":4,"childNodeCount":1}]},
           {"nodeType":1,"localName":"iframe","backendNodeId":5}]})")));
  EXPECT_EQ(dom.take_pending(), std::vector<std::int64_t>{4});
  ASSERT_TRUE(dom.add(parse(
      R"({"nodeType":11,"shadowRootType":"closed","backendNodeId":4,"childNodeCount":1,"children":[
           {"nodeType":1,"localName":"iframe","backendNodeId":6}]})")));
  // Describing a node twice adds nothing twice; a repeated description without children ends the chase.
  ASSERT_TRUE(dom.add(parse(R"({"nodeType":1,"localName":"body","backendNodeId":2,"childNodeCount":2})")));
  EXPECT_TRUE(dom.take_pending().empty());
  EXPECT_EQ(dom.size(), 6u);
  EXPECT_EQ(dom.closed_shadow_roots(), std::vector<std::int64_t>{4});
  // Iframe 6 sits in div 3's shadow tree, which comes right after div 3's light subtree and so
  // before iframe 5: 6 is index 0 and 5 is index 1.
  EXPECT_EQ(dom.frame_owner_path(6), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(dom.frame_owner_path(5), (std::vector<std::uint32_t>{1}));
}

TEST(PiercedDom, RejectsNodesWithoutIdentityOrOutsideTheDocument) {
  PiercedDom dom;
  // A node with no backendNodeId fails even as the first, document-giving call.
  EXPECT_FALSE(dom.add(parse(R"({"nodeType":9,"childNodeCount":0})")));
  ASSERT_TRUE(dom.add(parse(R"({"nodeType":9,"backendNodeId":1,"childNodeCount":0})")));
  // Node 7 was never listed as pending and is not part of the document, so add rejects it as a
  // shape error.
  auto stranger = dom.add(parse(R"({"nodeType":1,"localName":"p","backendNodeId":7})"));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code, "kestrane.browser.cdp_shape");
  PiercedDom fresh;
  // A child with no backend identifier fails the whole description, even when it is nested.
  EXPECT_FALSE(fresh.add(parse(R"({"nodeType":9,"backendNodeId":1,"children":[{"nodeType":1}]})")));
}

}  // namespace
}  // namespace kestrane::chromium::page
