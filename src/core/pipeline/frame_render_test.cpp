/*
 * Exercises render_frame_document through a resource harness that records page loads, resource
 * records and emitted events. Each test renders a small page as frame 1 against kRoot. The tests
 * check group-by-group loading, the numbering and rendering of inline frames, and the emptying of
 * frames inside inert templates. They also check the refusals for depth, base URL and resource
 * budget, and that a remote browser never has a local file read for it.
 */
#include "core/pipeline/frame_render.hpp"

#include <gtest/gtest.h>

#include "testing/core/resource_test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core::pipeline {
namespace {

using testing_support::failure_of;
using testing_support::ResourceHarness;
using testing_support::url;

// Base against which every relative reference in the test pages resolves; resources are added to
// the harness under it.
constexpr const char* kRoot = "http://127.0.0.1:8000/";

// Runs one rendering to completion on a runtime with a single worker thread, as frame 1 at the
// given nesting depth.
model::Result<std::string> render(ResourceHarness& h, std::string html, std::uint16_t depth = 0) {
  async::Runtime rt({.worker_threads = 1});
  auto work = [](ResourceHarness& harness, std::string text, std::uint16_t max_depth) {
    return render_frame_document(std::move(text), url(kRoot), *harness.context, *harness.state, 1, max_depth);
  };
  return kestrane::testing::run_awaitable(rt, work(h, std::move(html), depth));
}

// A page with n images named 0.png to n-1.png; an n of 0 leaves only the doctype and the body.
std::string images(int n) {
  std::string html = "<!DOCTYPE html><body>";
  for (int i = 0; i < n; ++i) html += "<img src=\"" + std::to_string(i) + ".png\">";
  return html;
}

TEST(FrameRender, LoadsInGroupsAndResolvesEachGroupBeforeTheNext) {
  struct Case {
    std::uint16_t concurrent;
    int references;
    int most_in_flight;
  };
  // The second case shows a configured width of 0 behaving as 1: one load in flight, each resolved
  // before the next starts.
  for (const Case c : {Case{8, 20, 8}, Case{0, 3, 1}}) {
    ResourceHarness h;
    h.request.limits.concurrent_resources = c.concurrent;
    h.start();
    for (int i = 0; i < c.references; ++i) h.add(std::string(kRoot) + std::to_string(i) + ".png", "x", "image/png");
    std::vector<std::size_t> records_at_load;
    // Each load notes how many resource records exist when it starts. With width 8, load 10 sees
    // 10 / 8 * 8 = 8 records: the first group of eight is resolved and the second has not begun
    // resolving.
    h.page.on_load = [&](const std::string&) { records_at_load.push_back(h.state->records.size()); };
    auto out = render(h, images(c.references));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(h.page.max_in_flight, c.most_in_flight);
    ASSERT_EQ(records_at_load.size(), static_cast<std::size_t>(c.references));
    const std::size_t width = std::max<std::size_t>(c.concurrent, 1);
    for (std::size_t i = 0; i < records_at_load.size(); ++i) {
      EXPECT_EQ(records_at_load[i], i / width * width) << "load " << i;
    }
    // Every reference was rewritten, so no quoted .png URL is left in the output.
    EXPECT_EQ(out->find(".png\""), std::string::npos) << *out;
    EXPECT_TRUE(h.state->validate_complete());
    // Every reference is numbered before any is resolved.
    auto events = h.drain();
    for (int i = 0; i < c.references; ++i) EXPECT_EQ(events[i], "discovered " + std::to_string(i));
    // The first event after the discovery events is progress, so no resolution happened during
    // numbering.
    EXPECT_EQ(events[c.references], "progress 1");
  }
}

TEST(FrameRender, InlineFramesAreRenderedAndNumbered) {
  ResourceHarness h;
  // The argument makes 4 the next frame identifier, as the assertions bear out: the uncaptured
  // inline frame takes 4 and leaves 5 next.
  h.start(4);
  h.add(std::string(kRoot) + "p.gif", "GIF89a", "image/gif");
  // The first frame has no identifier, so it is rendered as a frame of its own; the second already
  // carries one and keeps its srcdoc as written.
  auto out = render(h,
                    "<body><iframe srcdoc=\"<p>hi</p><img src=p.gif>\"></iframe>"
                    "<iframe data-kestrane-frame-id=\"2\" srcdoc=\"<p>kept</p>\"></iframe></body>");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_NE(out->find("data-kestrane-frame-id=\"4\""), std::string::npos) << *out;
  EXPECT_NE(out->find("data:image/gif;base64,R0lGODlh"), std::string::npos) << *out;
  EXPECT_NE(out->find("data-kestrane-frame-id=\"2\" srcdoc=\"&lt;p&gt;kept&lt;/p&gt;\""), std::string::npos) << *out;
  EXPECT_EQ(h.state->next_frame_id, 5u);
  // document, html, head, body, p, text, img
  EXPECT_EQ(h.drain()[0], "frame 4 nodes 7");
  // The image is recorded against the inline frame that referenced it, not against frame 1.
  EXPECT_EQ(h.record(0).frame_id, model::FrameId{4});
}

TEST(FrameRender, FramesInsideInertTemplatesBecomeEmptyEmbeddedDocuments) {
  ResourceHarness h;
  h.start(2);
  h.add(std::string(kRoot) + "child.html", "<p>never fetched</p>", "text/html");
  // The first template is inert: its first frame loses src and gets an empty srcdoc, rendered as a
  // whole empty document with identifier 2; its second keeps its own srcdoc and takes 3. The
  // shadow root's frame already has identifier 1 and is not rendered again.
  auto out = render(h,
                    "<body><template><iframe src=\"child.html\" title=\"a\"></iframe>"
                    "<iframe src=\"child.html\" srcdoc=\"<p>own</p>\"></iframe></template>"
                    "<template shadowrootmode=\"open\"><iframe data-kestrane-frame-id=\"1\" srcdoc=\"\"></iframe>"
                    "</template></body>");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->find(" src="), std::string::npos) << *out;
  EXPECT_NE(out->find("<iframe title=\"a\" srcdoc=\"&lt;html&gt;&lt;head&gt;&lt;/head&gt;&lt;body&gt;&lt;/body&gt;"
                      "&lt;/html&gt;\" data-kestrane-frame-id=\"2\">"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("&lt;p&gt;own&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;\" data-kestrane-frame-id=\"3\""),
            std::string::npos)
      << *out;
  EXPECT_EQ(h.state->template_frames, 2u) << "the shadow root's live frame is not counted again";
  EXPECT_TRUE(h.page.loads.empty()) << "an inert frame's document is never fetched";
  EXPECT_TRUE(h.state->records.empty());
}

TEST(FrameRender, Refusals) {
  struct Case {
    const char* name;
    std::string html;
    std::uint16_t depth;
    std::uint16_t frame_depth;
    std::uint32_t resources;
    std::uint32_t already_counted;
    const char* code;
    const char* message;
  };
  // Each case sets the starting depth, the depth limit, the resource limit and how many resources
  // earlier work already counted.
  const Case cases[] = {
      {"nested inline frame past the depth limit",
       "<iframe srcdoc=\"<iframe srcdoc='<p>deep</p>'></iframe>\"></iframe>", 1, 2, 10, 0, "kestrane.frame.depth",
       "frame depth exceeds the configured limit"},
      {"frame base that is no URL", "<iframe data-kestrane-frame-base=\"not a url\" srcdoc=\"<p>x</p>\"></iframe>", 0,
       64, 10, 0, "kestrane.collector.base_url", nullptr},
      {"more references than remain", images(3), 0, 64, 5, 3, "kestrane.resource.limit",
       "document resource count exceeds the configured limit"},
      {"one reference when none remain", images(1), 0, 64, 5, 5, "kestrane.resource.limit",
       "document resource count exceeds the configured limit"},
      {"no reference when none remain", images(0), 0, 64, 5, 5, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ResourceHarness h;
    h.request.limits.frame_depth = c.frame_depth;
    h.request.limits.resources = c.resources;
    h.start();
    // Counting beforehand uses up part of the budget: with a limit of 5 and 3 counted, 2 remain,
    // so three images are refused, while a page with no images passes even with none left.
    for (std::uint32_t i = 0; i < c.already_counted; ++i) ASSERT_TRUE(h.state->count_resource());
    auto out = render(h, c.html, c.depth);
    if (!c.code) {
      EXPECT_TRUE(out) << c.name;
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code, c.code) << c.name;
    if (c.message) {
      EXPECT_EQ(out.error().message, c.message) << c.name;
    }
    // Starting at depth 1, the outer inline frame renders at depth 2; its nested frame would be at
    // depth 3, past the limit of 2.
    if (std::string_view(c.code) == "kestrane.frame.depth") {
      EXPECT_EQ(out.error().detail("depth")->as_u64(), 3u);
      EXPECT_EQ(out.error().detail("limit")->as_u64(), 2u);
    }
  }
}

TEST(FrameRender, RemoteBrowsersNeverReadLocalFiles) {
  ResourceHarness h;
  h.request.browser = model::request::BrowserSpec::remote(url("ws://127.0.0.1:9222/devtools/browser/x"));
  h.start();
  // The file URL is refused before any load: the page sees no request, the rendering still
  // succeeds, and the refusal is kept as the resource's failure.
  auto out = render(h, "<img src=\"file:///etc/hostname\">");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(h.page.loads.empty());
  ASSERT_NE(failure_of(h.record(0)), nullptr);
  EXPECT_EQ(failure_of(h.record(0))->code, "kestrane.input.remote_file");
  EXPECT_EQ(failure_of(h.record(0))->message, "remote browser resources cannot address the coordinator filesystem");
}

}  // namespace
}  // namespace kestrane::core::pipeline
