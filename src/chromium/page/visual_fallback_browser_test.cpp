// A canvas whose pixels cannot be read, captured as a PNG screenshot within its limits.
#include "chromium/page/visual_fallback.hpp"

#include "chromium/page/collector_host.hpp"
#include "testing/chromium/page_browser_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::page {

using kestrane::testing::run_awaitable;

namespace {

using test_fixture::PageFixture;

// The spacer div and the zero body margin put the canvas exactly 1500 CSS pixels from the top of
// the document, and the script fills all of it before any image is drawn.
TEST_F(PageFixture, TaintedCanvasBecomesAPngWithinItsLimits) {
  server.serve("/red.svg",
               "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>",
               "image/svg+xml");
  server.serve("/canvas",
               "<!doctype html><body style=margin:0><div style=height:1500px></div>"
               "<canvas id=c width=120 height=80></canvas><script>"
               "const g = document.getElementById('c').getContext('2d'); g.fillStyle = 'red';"
               "g.fillRect(0, 0, 120, 80);</script></body>");
  ChromiumPage& page = open_page(false, true);
  ASSERT_TRUE(navigate(page, server.url("/canvas")));
  // Taint the canvas for certain: draw a cross-origin image that did load.
  ASSERT_EQ(
      run_awaitable(io, page.evaluate("new Promise(r => { const i = new Image(); i.onload = () => {"
                                      " document.getElementById('c').getContext('2d').drawImage(i, 0, 0); r(1); };"
                                      " i.onerror = () => r(0); i.src = '" +
                                      server.url("/red.svg", "localhost") + "'; })"))
          .value(),
      base::json::Value(1));
  const model::CaptureId capture = model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
  browser::CollectionBounds bounds{65536, 100000, 1 << 22, 4, 0, 4};
  auto observed = run_awaitable(
      io, observe_frame(page, page.session_id(), model::FrameId{1}, capture, bounds, model::policy::ContentPolicy{}));
  ASSERT_TRUE(observed) << observed.error().to_string();
  // Only one fallback is expected, the canvas tainted above; it is the value handed to both
  // captures below.
  ASSERT_EQ(observed.value().observation.visual_fallbacks.size(), 1u);
  const collector_protocol::VisualFallback fallback = observed.value().observation.visual_fallbacks[0];

  // A limit of 1 << 20 bytes (1 MiB) leaves ample room for a 120 by 80 screenshot.
  auto png = run_awaitable(io, capture_visual_fallback(page, page.session_id(), fallback, 1 << 20));
  ASSERT_TRUE(png) << png.error().to_string();
  ASSERT_GT(png.value().size(), 8u);
  // The first four bytes are the standard PNG signature, which shows that the decoded screenshot
  // bytes came back.
  EXPECT_EQ(std::string(png.value().begin(), png.value().begin() + 4), "\x89PNG");

  // A 16-byte limit is smaller than any screenshot of this canvas, so the capture has to fail with
  // the resource-limit code instead of returning truncated bytes.
  auto limited = run_awaitable(io, capture_visual_fallback(page, page.session_id(), fallback, 16));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code.str(), "kestrane.resource.limit");
}

}  // namespace
}  // namespace kestrane::chromium::page
