// Pictures of canvases and videos the collector could not copy: the element is scrolled into view in
// its own target, its rectangle is carried up through every out-of-process frame owner to the top-level
// viewport, and exactly that rectangle is taken as a PNG screenshot.
//
//   KESTRANE_CO_TRY_ASSIGN(std::vector<std::uint8_t> png,
//                          co_await capture_visual_fallback(page, session, fallback, byte_limit));
//
// The pure readers and checks below take untrusted replies of page scripts and the browser.
//
// Thread safety: the operations run on the caller's task and move the live page's scroll positions;
// a page serves one fallback at a time. The pure functions have no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "browser/records.hpp"
#include "collector_protocol/observation.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {

class ChromiumPage;

inline constexpr double kVisualFallbackPixelLimit = 2'000'000.0;

// The collector's "positionVisualFallback" answer: decimal texts.
struct PositionedFallback {
  std::string x, y, width, height;
};

struct ScrolledRect {
  double x = 0, y = 0, width = 0, height = 0, viewport_width = 0, viewport_height = 0;
};

struct FrameOwnerPlacement {
  double x = 0, y = 0, scale_x = 1, scale_y = 1, scroll_x = 0, scroll_y = 0;
};

struct FallbackRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A script reply's "/result/value"; "kestrane.visual_fallback.evaluate" when it threw, ".protocol_shape"
// when it has no value. `label` names the step in the message.
model::Result<base::json::Value> call_result_value(base::json::Value reply, std::string_view label);
// A decimal text (optional sign, fraction, exponent; "inf", "infinity", "nan" in any case).
model::Result<double> fallback_coordinate(std::string_view text, std::string_view name);  // finite, >= 0
model::Result<double> fallback_dimension(std::string_view text, std::string_view name);   // finite, > 0

// Object with the named keys or a positional array; a failure is the reader's text.
base::Result<PositionedFallback, std::string> read_positioned_fallback(const base::json::Value& value);
base::Result<ScrolledRect, std::string> read_scrolled_rect(const base::json::Value& value);
base::Result<FrameOwnerPlacement, std::string> read_frame_owner_placement(const base::json::Value& value);

// The rectangle inside the viewport, one CSS pixel of tolerance on each side.
model::Result<void> check_fits_viewport(const ScrolledRect& rect);
// The scrolled rectangle of a frame's root document in its parent target's root document.
FallbackRect map_to_parent(const ScrolledRect& scrolled, const FrameOwnerPlacement& owner);
// The screenshot's PNG from a "Page.captureScreenshot" reply, within `byte_limit`.
model::Result<std::vector<std::uint8_t>> screenshot_png(const base::json::Value& reply, std::uint64_t byte_limit);

// The scroll script and the owner-placement script (function declarations, embedded from visual_fallback_scroll.js
// and visual_fallback_owner.js).
std::string_view visual_fallback_scroll_script() noexcept;
std::string_view visual_fallback_owner_script() noexcept;

// The PNG of the element the collector registered under `fallback.id`, in the target of `session_id`.
boost::asio::awaitable<model::Result<std::vector<std::uint8_t>>> capture_visual_fallback(
    const ChromiumPage& page, std::string session_id, collector_protocol::VisualFallback fallback,
    std::uint64_t byte_limit);
// The clip in the top-level viewport of a positioned fallback (x, y, width, height hold positioned texts).
boost::asio::awaitable<model::Result<ScrolledRect>> visual_fallback_clip(const ChromiumPage& page,
                                                                         std::string session_id,
                                                                         collector_protocol::VisualFallback fallback);
boost::asio::awaitable<model::Result<ScrolledRect>> scroll_document_rect(const ChromiumPage& page,
                                                                         std::string session_id, FallbackRect rect);
boost::asio::awaitable<model::Result<base::json::Value>> root_isolated_world(const ChromiumPage& page,
                                                                             std::string session_id,
                                                                             std::string world_name);
boost::asio::awaitable<model::Result<FrameOwnerPlacement>> frame_owner_placement(const ChromiumPage& page,
                                                                                 browser::AttachedFrame frame);

}  // namespace kestrane::chromium::page
