/*
 * Tests the frame tree functions against a fake browser page and hand-built observations:
 * numbering and refusals in describe_frames, the depth arithmetic, retention and rewriting of
 * owner paths, the inline id floor, collection order, and embedding rendered children into an
 * observed document. Each describe_frames run gets its own single-thread runtime and fake page
 * whose session is "top" and whose top browser frame id is "main". The page's call log is kept so
 * tests can check which owner paths were queried and in what order.
 */
#include "core/pipeline/frame_tree.hpp"

#include <gtest/gtest.h>

#include "document/serialize.hpp"
#include "testing/core/pipeline_test_support.hpp"
#include "testing/core/test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core::pipeline {
namespace {

using browser::AttachedFrame;

// The outcome of one describe_frames run, together with the owner-path queries the fake page
// received, in the order it received them.
struct Described {
  model::Result<std::vector<FrameDescriptor>> result;
  std::vector<std::string> calls;
};

// Defaults of 256 frames and depth 64 are high enough that only the refusal cases reach a limit.
// The result is taken from run_awaitable once the coroutine has finished on `rt`.
Described describe(std::vector<AttachedFrame> attached, std::map<std::string, OwnerPath> paths,
                   std::uint32_t frames = 256, std::uint16_t depth = 64) {
  async::Runtime rt({.worker_threads = 1});
  testing::FakeBrowserScript script;
  script.page_session_id = "top";
  script.owner_paths = std::move(paths);
  // The lambda captures nothing and takes its inputs by value, so the coroutine frame holds its
  // own copies for as long as run_awaitable drives it.
  auto work = [](testing::FakeBrowserScript page_script, std::vector<AttachedFrame> known, std::uint32_t max_frames,
                 std::uint16_t max_depth) -> boost::asio::awaitable<Described> {
    auto page = co_await testing_support::open_fake_page(std::move(page_script));
    auto result = co_await describe_frames(*page.page, "main", std::move(known), max_frames, max_depth);
    std::vector<std::string> calls;
    // Other backend calls made while opening the page are left out, so `calls` lists owner-path
    // queries only.
    for (auto& c : page.backend->calls()) {
      if (c.starts_with("frame_owner_path")) calls.push_back(c);
    }
    co_return Described{std::move(result), std::move(calls)};
  };
  return kestrane::testing::run_awaitable(rt, work(std::move(script), std::move(attached), frames, depth));
}

// The browser frame id is "t-" plus the session, so the owner-path map in each test is keyed by
// "t-a", "t-b" and so on.
AttachedFrame frame(std::string session, std::string parent, std::string url = "https://a.test/") {
  return AttachedFrame{session, "t-" + session, std::move(parent), std::move(url)};
}

TEST(DescribeFrames, NumbersBreadthFirstInReadyOrder) {
  // Listed child before its parent, two top-level frames ordered by owner path, not by list order.
  auto out =
      describe({frame("c", "b"), frame("b", "top"), frame("a", "top")}, {{"t-a", {2}}, {"t-b", {0, 1}}, {"t-c", {3}}});
  ASSERT_TRUE(out.result) << out.result.error().to_string();
  const std::vector<FrameDescriptor> expected{
      {"top", "main", std::nullopt, std::nullopt, 1, 0},
      {"b", "t-b", "top", OwnerPath{0, 1}, 2, 2},
      {"a", "t-a", "top", OwnerPath{2}, 3, 1},
      {"c", "t-c", "b", OwnerPath{3}, 4, 3},
  };
  EXPECT_EQ(*out.result, expected);
  // Owner paths are asked one at a time in the page's order.
  EXPECT_EQ(out.calls,
            (std::vector<std::string>{"frame_owner_path t-c", "frame_owner_path t-b", "frame_owner_path t-a"}));
  // With nothing attached, only the top frame is returned: id 1, depth 0, and no parent or owner
  // path.
  auto alone = describe({}, {});
  ASSERT_TRUE(alone.result);
  EXPECT_EQ(*alone.result, (std::vector<FrameDescriptor>{{"top", "main", std::nullopt, std::nullopt, 1, 0}}));
}

TEST(DescribeFrames, Refusals) {
  struct Case {
    const char* name;
    std::vector<AttachedFrame> attached;
    std::map<std::string, OwnerPath> paths;
    std::uint32_t frames;
    std::uint16_t depth;
    const char* code;
    const char* message;
    std::vector<std::pair<std::string, std::uint64_t>> details;
  };
  // One attached frame plus the top frame makes 2, which is over a limit of 1. A path of {} is
  // refused as empty. x names a parent, "elsewhere", that no frame has. b's depth is a's 1 plus
  // its path length 2, which gives 3 and is over 2.
  const Case cases[] = {
      {"limit before any path",
       {frame("a", "top")},
       {{"t-a", {0}}},
       1,
       64,
       "kestrane.frame.limit",
       "frame count exceeds the configured limit",
       {{"limit", 1}}},
      {"empty path",
       {frame("a", "top")},
       {{"t-a", {}}},
       256,
       64,
       "kestrane.frame.owner",
       "frame owner path is empty",
       {}},
      {"disconnected",
       {frame("a", "top"), frame("x", "elsewhere")},
       {{"t-a", {0}}, {"t-x", {0}}},
       256,
       64,
       "kestrane.frame.topology",
       "attached frame topology is disconnected from the top frame",
       {}},
      {"one too deep",
       {frame("a", "top"), frame("b", "a")},
       {{"t-a", {0}}, {"t-b", {0, 0}}},
       256,
       2,
       "kestrane.frame.depth",
       "frame depth exceeds the configured limit",
       {{"depth", 3}, {"limit", 2}}},
  };
  for (const auto& c : cases) {
    auto out = describe(c.attached, c.paths, c.frames, c.depth);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().code, c.code) << c.name;
    EXPECT_EQ(out.result.error().message, c.message) << c.name;
    EXPECT_EQ(out.result.error().details.size(), c.details.size()) << c.name;
    for (const auto& [key, value] : c.details) {
      ASSERT_NE(out.result.error().detail(key), nullptr) << c.name << " " << key;
      EXPECT_EQ(out.result.error().detail(key)->as_u64(), value) << c.name << " " << key;
    }
    // Only the frame-limit case is refused before any owner path is queried, so only that case
    // checks that no query was made.
    if (std::string_view(c.name) == "limit before any path") {
      EXPECT_TRUE(out.calls.empty());
    }
  }
  // Exactly at the depth limit is accepted.
  auto at_limit = describe({frame("a", "top"), frame("b", "a")}, {{"t-a", {0}}, {"t-b", {0}}}, 256, 2);
  ASSERT_TRUE(at_limit.result);
  EXPECT_EQ(at_limit.result->back().depth, 2);
}

// 65534+1 still fits in 16 bits but 65535+1 does not. A path length of 65536 is refused on its
// own, before any addition, and the message carries the standard conversion error text.
TEST(ChildFrameDepth, NumericRange) {
  EXPECT_EQ(child_frame_depth(3, 2).value(), 5);
  EXPECT_EQ(child_frame_depth(65534, 1).value(), 65535);
  auto overflow = child_frame_depth(65535, 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "frame depth exceeds the supported numeric range");
  auto long_path = child_frame_depth(0, 65536);
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().message,
            "frame owner path exceeds the supported depth range: out of range integral type conversion attempted");
}

// Only frame_owners is filled, because retention reads nothing else from an observation.
collector_protocol::FrameObservation observed(std::vector<collector_protocol::FrameOwnerObservation> owners) {
  collector_protocol::FrameObservation o;
  o.frame_owners = std::move(owners);
  return o;
}

TEST(RetainObservedFrames, KeepsSurvivingOwnersAndRewritesTheirPaths) {
  const std::vector<FrameDescriptor> described{
      {"top", "main", std::nullopt, std::nullopt, 1, 0}, {"a", "t-a", "top", OwnerPath{0}, 2, 1},
      {"b", "t-b", "top", OwnerPath{1}, 3, 1},     // owner removed by the collector
      {"c", "t-c", "top", OwnerPath{2}, 4, 1},     // owner kept with an empty retained path
      {"bb", "t-bb", "b", OwnerPath{0}, 5, 2},     // parent dropped
      {"aa", "t-aa", "a", OwnerPath{0, 3}, 6, 3},  // nested; its parent survived
  };
  // Trace: a's path {0} matches top's first entry and becomes {4}; the later {0}→{9} is ignored.
  // Path {1} maps to an empty path and path {2} has no entry, and neither frame survives. bb goes
  // with its parent b even though b's observation maps {0}. aa is rewritten {0,3}→{1} and keeps id
  // 6 and depth 3.
  FrameObservations observations{
      {"top", observed({{{0}, {4}}, {{1}, {}}, {{0}, {9}}})},  // the first matching entry counts
      {"a", observed({{{0, 3}, {1}}})},
      {"b", observed({{{0}, {0}}})},
  };
  // Frames made while rendering are numbered above every described frame, not above the kept count.
  EXPECT_EQ(next_inline_frame_id(described), 7u);
  auto kept = retain_observed_frame_descriptors(described, observations);
  ASSERT_TRUE(kept);
  const std::vector<FrameDescriptor> expected{
      {"top", "main", std::nullopt, std::nullopt, 1, 0},
      {"a", "t-a", "top", OwnerPath{4}, 2, 1},
      {"aa", "t-aa", "a", OwnerPath{1}, 6, 3},
  };
  EXPECT_EQ(*kept, expected);
  // The top frame stays even unobserved; an empty list is refused.
  auto top_only = retain_observed_frame_descriptors({described.front(), described[1]}, {});
  ASSERT_TRUE(top_only);
  EXPECT_EQ(top_only->size(), 1u);
  auto empty = retain_observed_frame_descriptors({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "top frame descriptor is missing");

  // Depth descending puts aa (3) first, then a (1), then top (0); frame ids only break ties
  // between equal depths.
  auto order = in_collection_order(expected);
  EXPECT_EQ(order[0].frame_id, 6u);
  EXPECT_EQ(order[1].frame_id, 2u);
  EXPECT_EQ(order[2].frame_id, 1u);
}

// `retained` lists "second" before "first", so only the owner-path sort ({0} before {1}) can put
// "first" into iframe one.
TEST(EmbedChildFrames, EmbedsInOwnerPathOrderIntoTheObservedDocument) {
  collector_protocol::FrameObservation top;
  top.doctype = "<!DOCTYPE html>";
  top.html = "<html><body><iframe id=one></iframe><iframe id=two></iframe></body></html>";
  top.viewport.scroll_x = "0";
  top.viewport.scroll_y = "12.5";
  auto doc = observation_document(top);
  ASSERT_TRUE(doc);
  const std::vector<FrameDescriptor> retained{
      {"top", "main", std::nullopt, std::nullopt, 1, 0},
      {"second", "t2", "top", OwnerPath{1}, 3, 1},
      {"first", "t1", "top", OwnerPath{0}, 2, 1},
  };
  RenderedFrames rendered{{"first", "<p>one</p>"}, {"second", "<p>two</p>"}};
  ASSERT_TRUE(embed_child_frames(*doc, "top", retained, rendered));
  const std::string html = document::serialize_document(*doc);
  EXPECT_NE(html.find("data-kestrane-scroll-y=\"12.5\""), std::string::npos) << html;
  const auto one = html.find("id=\"one\"");
  const auto two = html.find("id=\"two\"");
  ASSERT_NE(one, std::string::npos);
  EXPECT_NE(html.find("data-kestrane-frame-id=\"2\"", one), std::string::npos) << html;
  // The child's markup shows up escaped inside iframe one, and it comes before iframe two begins.
  EXPECT_LT(html.find("&lt;p&gt;one", one), two) << html;
  EXPECT_NE(html.find("&lt;p&gt;two", two), std::string::npos) << html;

  // A leaf frame changes nothing, even without outputs; a missing child output is refused.
  EXPECT_TRUE(embed_child_frames(*doc, "second", retained, {}));
  auto missing = embed_child_frames(*doc, "top", retained, {{"first", "<p>one</p>"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "child frame output is missing before parent embedding");
}

}  // namespace
}  // namespace kestrane::core::pipeline
