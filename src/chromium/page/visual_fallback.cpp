/*
 * Captures a PNG of an element that the collector registered under an id. It first asks the
 * collector, in the element's own target, to position the element, and gets back decimal texts.
 * Those texts are parsed into a rectangle, which is scrolled into view by a script in an isolated
 * world. The scrolled rectangle is then carried up through each out-of-process frame owner until
 * the page's own session is reached. The final top-level rectangle is checked against a pixel
 * limit and passed as the clip of `Page.captureScreenshot`. The parsers accept either objects or
 * positional arrays from script and browser replies, and they report failures as plain text, which
 * the callers wrap in `KestraneError` codes.
 */
#include "chromium/page/visual_fallback.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "base/bytes/base64.hpp"
#include "chromium/page/chromium_page.hpp"

namespace kestrane::chromium::page {

namespace json = base::json;
using boost::asio::awaitable;
using model::KestraneError;

namespace {

// Decimal grammar with an optional sign; from_chars alone refuses "+" and never reads hexadecimal here.
base::Result<double, std::string> parse_decimal(std::string_view text) {
  // Empty text is rejected here, before `front()` is read below.
  if (text.empty()) return base::err(std::string("cannot parse a number from empty text"));
  std::string_view digits = text;
  // `from_chars` refuses a leading '+', so one '+' is stripped by hand. A bare "+" is rejected,
  // and so is a sign right after it, so "+-1" cannot slip through as -1 and "++1" fails too.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
      return base::err(std::string("invalid decimal number"));
    }
  }
  double value = 0;
  const char* last = digits.data() + digits.size();
  // `general` takes fixed and scientific forms but no hexadecimal, and `from_chars` also reads
  // "inf", "infinity" and "nan" without regard to case.
  auto [end, ec] = std::from_chars(digits.data(), last, value, std::chars_format::general);
  // The whole text must be consumed, so "1.5px" stops at 'p' and fails. Out-of-range results are
  // kept and mapped below.
  if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::err(std::string("invalid decimal number"));
  }
  // On `result_out_of_range`, `from_chars` leaves `value` untouched, so the result is rebuilt from
  // the sign and the exponent's sign. "1e-400" gives 0.0, "-1e-400" gives -0.0, and "1e400" gives
  // +infinity.
  if (ec == std::errc::result_out_of_range) {
    // Still a number: too small rounds to zero, too large to an infinity.
    const bool negative = digits.front() == '-';
    // Only the first 'e' or 'E' is looked at, and a '-' right after it marks underflow. Without an
    // exponent, the overflow branch is taken.
    const std::size_t exponent = digits.find_first_of("eE");
    const bool tiny = exponent != std::string_view::npos && exponent + 1 < digits.size() && digits[exponent + 1] == '-';
    value = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return value;
}

// Reads `count` named members (object) or positional values (array) through `read_one`.
template <std::size_t N, class ReadOne>
base::Result<void, std::string> read_fields(const json::Value& value, const std::array<std::string_view, N>& names,
                                            ReadOne read_one) {
  // Array form: the length must be exactly N, and element i is read as `names[i]`.
  if (const json::Array* array = value.as_array()) {
    if (array->size() != N) {
      return base::err("invalid length " + std::to_string(array->size()) + ", expected " + std::to_string(N) +
                       " elements");
    }
    for (std::size_t i = 0; i < N; ++i) {
      KESTRANE_TRY(read_one(i, (*array)[i]));
    }
    return {};
  }
  // Object form: each name must appear exactly once. Keys not in `names` match nothing in the
  // inner loop and are ignored.
  const json::Object* object = value.as_object();
  if (object == nullptr) return base::err(std::string("expected an object or an array"));
  std::array<bool, N> seen{};
  for (const auto& [key, member] : *object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      // A key the object yields twice is refused rather than letting the later value win.
      if (seen[i]) return base::err("duplicate field `" + std::string(key) + "`");
      seen[i] = true;
      KESTRANE_TRY(read_one(i, member));
    }
  }
  // Missing names are reported in `names` order, so the first absent one is named.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return base::err("missing field `" + std::string(names[i]) + "`");
  }
  return {};
}

// Fills each slot with a JSON number. `out` starts zeroed, but on success every slot has been
// written, because `read_fields` demands all N.
template <std::size_t N>
base::Result<std::array<double, N>, std::string> read_numbers(const json::Value& value,
                                                              const std::array<std::string_view, N>& names) {
  std::array<double, N> out{};
  KESTRANE_TRY(
      read_fields(value, names, [&](std::size_t i, const json::Value& member) -> base::Result<void, std::string> {
        std::optional<double> number = member.as_double();
        // A member must both be a JSON number and convert to a double, or it fails with that
        // member's name.
        if (!member.is_number() || !number) return base::err("`" + std::string(names[i]) + "` is not a number");
        out[i] = *number;
        return {};
      }));
  return out;
}

// JSON cannot carry infinities or NaN, so any non-finite field is sent to the scroll script as
// null.
json::Value rect_value(const FallbackRect& rect) {
  auto number = [](double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); };
  return json::Object{
      {"x", number(rect.x)}, {"y", number(rect.y)}, {"width", number(rect.width)}, {"height", number(rect.height)}};
}

}  // namespace

// Unwraps a `Runtime.callFunctionOn` reply. Any `exceptionDetails` on an object reply wins over a
// result, and its `text` is used when it is a string, with a generic message otherwise.
model::Result<json::Value> call_result_value(json::Value reply, std::string_view label) {
  if (const json::Value* details = reply.get("exceptionDetails"); reply.is_object() && details != nullptr) {
    const json::Value* text = details->get("text");
    std::string what = text && text->as_string() ? *text->as_string() : "browser evaluation failed";
    return base::err(KestraneError("kestrane.visual_fallback.evaluate", std::string(label) + ": " + what));
  }
  // The value is copied out of `reply`, which this function owns because it takes it by value.
  const json::Value* value = reply.pointer("/result/value");
  if (value == nullptr) {
    return base::err(
        KestraneError("kestrane.visual_fallback.protocol_shape", std::string(label) + ": browser returned no value"));
  }
  return json::Value(*value);
}

// Coordinates may be zero. "-0" parses to -0.0, which is not below 0, so it is accepted, while
// "nan", "inf" and "-1" fail the finiteness or sign check.
model::Result<double> fallback_coordinate(std::string_view text, std::string_view name) {
  auto parsed = parse_decimal(text);
  if (!parsed) {
    return base::err(KestraneError("kestrane.visual_fallback.bounds", "visual fallback " + std::string(name) +
                                                                          " coordinate is invalid: " + parsed.error()));
  }
  double value = parsed.value();
  if (!std::isfinite(value) || value < 0) {
    return base::err(
        KestraneError("kestrane.visual_fallback.bounds",
                      "visual fallback " + std::string(name) + " coordinate must be finite and non-negative"));
  }
  return value;
}

// Same parse as for coordinates, but zero is refused as well, so "0" and "-0" fail and "0.5"
// passes.
model::Result<double> fallback_dimension(std::string_view text, std::string_view name) {
  auto parsed = parse_decimal(text);
  if (!parsed) {
    return base::err(KestraneError("kestrane.visual_fallback.bounds",
                                   "visual fallback " + std::string(name) + " is invalid: " + parsed.error()));
  }
  double value = parsed.value();
  if (!std::isfinite(value) || value <= 0) {
    return base::err(KestraneError("kestrane.visual_fallback.bounds",
                                   "visual fallback " + std::string(name) + " must be finite and positive"));
  }
  return value;
}

// The collector's position answer stays as unparsed strings here. Their numeric rules are applied
// later by `fallback_coordinate` and `fallback_dimension` in `visual_fallback_clip`.
base::Result<PositionedFallback, std::string> read_positioned_fallback(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kNames{"x", "y", "width", "height"};
  std::array<std::string, 4> texts;
  KESTRANE_TRY(
      read_fields(value, kNames, [&](std::size_t i, const json::Value& member) -> base::Result<void, std::string> {
        if (!member.as_string()) return base::err("`" + std::string(kNames[i]) + "` is not a string");
        texts[i] = *member.as_string();
        return {};
      }));
  // `texts` follows `kNames` order, which is the member order of `PositionedFallback`.
  return PositionedFallback{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])};
}

// In array form the six numbers must come in exactly this order.
base::Result<ScrolledRect, std::string> read_scrolled_rect(const json::Value& value) {
  static constexpr std::array<std::string_view, 6> kNames{
      "x", "y", "width", "height", "viewportWidth", "viewportHeight"};
  KESTRANE_TRY_ASSIGN(auto n, read_numbers(value, kNames));
  return ScrolledRect{n[0], n[1], n[2], n[3], n[4], n[5]};
}

// Positional order here is x, y, scaleX, scaleY, scrollX, scrollY, matching the struct's member
// order.
base::Result<FrameOwnerPlacement, std::string> read_frame_owner_placement(const json::Value& value) {
  static constexpr std::array<std::string_view, 6> kNames{"x", "y", "scaleX", "scaleY", "scrollX", "scrollY"};
  KESTRANE_TRY_ASSIGN(auto n, read_numbers(value, kNames));
  return FrameOwnerPlacement{n[0], n[1], n[2], n[3], n[4], n[5]};
}

// Each edge may overshoot by one CSS pixel. In an 800-wide viewport, x = -0.5 with width 801 ends
// at 800.5 and passes, while x = 10 with width 800 ends at 810 and fails.
model::Result<void> check_fits_viewport(const ScrolledRect& r) {
  if (r.x < -1 || r.y < -1 || r.x + r.width > r.viewport_width + 1 || r.y + r.height > r.viewport_height + 1) {
    return base::err(
        KestraneError("kestrane.visual_fallback.viewport", "visual fallback does not fit inside its browser viewport")
            .with_detail("width", r.width)
            .with_detail("height", r.height)
            .with_detail("viewportWidth", r.viewport_width)
            .with_detail("viewportHeight", r.viewport_height));
  }
  return {};
}

// Scales the frame-local rectangle, offsets it by the owner's position, then adds the parent's
// scroll to get parent-document coordinates. For example, s.x = 10, scale 2, owner x 100 and
// scroll 50 give 50 + 20 + 100 = 170, and width 30 becomes 60.
FallbackRect map_to_parent(const ScrolledRect& s, const FrameOwnerPlacement& p) {
  return FallbackRect{p.scroll_x + ((s.x * p.scale_x) + p.x), p.scroll_y + ((s.y * p.scale_y) + p.y),
                      p.scale_x * s.width, p.scale_y * s.height};
}

// `data` must be a string field of an object reply. The size limit is checked against the decoded
// byte count, so the whole payload is decoded before it can be refused.
model::Result<std::vector<std::uint8_t>> screenshot_png(const json::Value& reply, std::uint64_t byte_limit) {
  const json::Value* data = reply.is_object() ? reply.get("data") : nullptr;
  if (data == nullptr || !data->as_string()) {
    return base::err(
        KestraneError("kestrane.visual_fallback.protocol_shape", "screenshot response has no encoded PNG"));
  }
  auto decoded = base::base64_decode(*data->as_string());
  if (!decoded) {
    return base::err(KestraneError("kestrane.visual_fallback.encoding",
                                   "screenshot response is not valid base64: " + decoded.error().message()));
  }
  if (decoded.value().size() > byte_limit) {
    // The limit error carries both the decoded size and the limit.
    return base::err(KestraneError::limit("kestrane.resource.limit",
                                          "visual fallback exceeds the configured resource byte limit",
                                          decoded.value().size(), byte_limit));
  }
  return std::move(decoded).value();
}

// Reads the root frame id from `Page.getFrameTree` in the given session and creates an isolated
// world there. The world keeps the script apart from the page's own globals.
awaitable<model::Result<json::Value>> root_isolated_world(const ChromiumPage& page, std::string session_id,
                                                          std::string world_name) {
  KESTRANE_CO_TRY_ASSIGN(json::Value tree,
                         co_await page.client().command("Page.getFrameTree", json::Object{}, session_id));
  const json::Value* frame_id = tree.pointer("/frameTree/frame/id");
  if (frame_id == nullptr || !frame_id->as_string()) {
    co_return base::err(KestraneError("kestrane.visual_fallback.frame", "visual fallback target has no root frame"));
  }
  json::Value params = json::Object{{"frameId", *frame_id}, {"worldName", std::move(world_name)}};
  KESTRANE_CO_TRY_ASSIGN(json::Value world,
                         co_await page.client().command("Page.createIsolatedWorld", std::move(params), session_id));
  // The execution context id is passed back as a JSON value without any type check.
  const json::Value* context = world.is_object() ? world.get("executionContextId") : nullptr;
  if (context == nullptr) {
    co_return base::err(
        KestraneError("kestrane.visual_fallback.frame", "visual fallback target world has no execution context"));
  }
  co_return json::Value(*context);
}

// Scrolls `rect`, given in the root document's coordinates, into view in the target of
// `session_id`. It returns that rectangle in viewport coordinates, together with the viewport
// size. Each call creates a fresh isolated world.
awaitable<model::Result<ScrolledRect>> scroll_document_rect(const ChromiumPage& page, std::string session_id,
                                                            FallbackRect rect) {
  KESTRANE_CO_TRY_ASSIGN(json::Value context,
                         co_await root_isolated_world(page, session_id, "kestrane-visual-fallback"));
  // The rectangle is the script's single argument, wrapped as a by-value `CallArgument`.
  json::Value argument = json::Object{{"value", rect_value(rect)}};
  // `returnByValue` makes the reply carry the plain object that `read_scrolled_rect` needs, and
  // `awaitPromise` waits until any asynchronous scrolling resolves.
  json::Value params = json::Object{{"executionContextId", std::move(context)},
                                    {"functionDeclaration", std::string(visual_fallback_scroll_script())},
                                    {"arguments", json::Array{std::move(argument)}},
                                    {"returnByValue", true},
                                    {"awaitPromise", true},
                                    {"silent", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value reply,
                         co_await page.client().command("Runtime.callFunctionOn", std::move(params), session_id));
  KESTRANE_CO_TRY_ASSIGN(json::Value value, call_result_value(std::move(reply), "scroll visual fallback into view"));
  auto scrolled = read_scrolled_rect(value);
  if (!scrolled) {
    co_return base::err(KestraneError("kestrane.visual_fallback.protocol_shape",
                                      "visual fallback viewport response is invalid: " + scrolled.error()));
  }
  // A rectangle that is still outside the viewport after scrolling is refused here, so it never
  // becomes a clip or a mapped rectangle.
  KESTRANE_CO_TRY(check_fits_viewport(scrolled.value()));
  co_return scrolled.value();
}

// Finds where a child frame's owner element sits in the parent target. It asks the parent session
// for the owner's backend node, resolves that node in an isolated world of the parent frame, and
// runs the owner script on it.
awaitable<model::Result<FrameOwnerPlacement>> frame_owner_placement(const ChromiumPage& page,
                                                                    browser::AttachedFrame frame) {
  const CdpClient& client = page.client();
  auto owner_error = [](std::string message) {
    return KestraneError("kestrane.visual_fallback.frame_owner", std::move(message));
  };
  // An out-of-process frame's target id is its frame id.
  json::Value owner_params = json::Object{{"frameId", frame.target_id}};
  // `DOM.getFrameOwner` is sent to the parent session, because that is where the owner element
  // lives.
  KESTRANE_CO_TRY_ASSIGN(json::Value owner, co_await client.command("DOM.getFrameOwner", std::move(owner_params),
                                                                    frame.parent_session_id));
  const json::Value* node = owner.is_object() ? owner.get("backendNodeId") : nullptr;
  // The backend node id must be a JSON integer that fits an i64.
  if (node == nullptr || !node->is_integer() || !node->as_i64()) {
    co_return base::err(owner_error("visual fallback frame owner has no backend node identifier"));
  }
  const std::int64_t backend_node = *node->as_i64();
  // The child's own frame tree gives its `parentId`, which is the frame that holds the owner
  // element.
  KESTRANE_CO_TRY_ASSIGN(json::Value tree,
                         co_await client.command("Page.getFrameTree", json::Object{}, frame.session_id));
  const json::Value* parent = tree.pointer("/frameTree/frame/parentId");
  if (parent == nullptr || !parent->as_string()) {
    co_return base::err(owner_error("visual fallback frame has no owner document"));
  }
  json::Value world_params = json::Object{{"frameId", *parent}, {"worldName", "kestrane-visual-fallback-owner"}};
  KESTRANE_CO_TRY_ASSIGN(json::Value world, co_await client.command("Page.createIsolatedWorld", std::move(world_params),
                                                                    frame.parent_session_id));
  const json::Value* context = world.is_object() ? world.get("executionContextId") : nullptr;
  if (context == nullptr)
    co_return base::err(owner_error("visual fallback frame owner world has no execution context"));
  // Resolving the node inside the isolated world gives a remote object id that is usable only in
  // that world's context.
  json::Value resolve_params = json::Object{{"backendNodeId", backend_node}, {"executionContextId", *context}};
  KESTRANE_CO_TRY_ASSIGN(json::Value resolved, co_await client.command("DOM.resolveNode", std::move(resolve_params),
                                                                       frame.parent_session_id));
  const json::Value* object_id = resolved.pointer("/object/objectId");
  if (object_id == nullptr || !object_id->as_string()) {
    co_return base::err(owner_error("visual fallback frame owner could not be resolved"));
  }
  const std::string object = *object_id->as_string();
  json::Value call_params = json::Object{{"objectId", object},
                                         {"functionDeclaration", std::string(visual_fallback_owner_script())},
                                         {"returnByValue", true},
                                         {"awaitPromise", true},
                                         {"silent", true}};
  // The call result is held without checking it, so that the remote object is released on success
  // and on failure alike.
  auto called = co_await client.command("Runtime.callFunctionOn", std::move(call_params), frame.parent_session_id);
  json::Value release_params = json::Object{{"objectId", object}};
  (void)co_await client.command("Runtime.releaseObject", std::move(release_params), frame.parent_session_id);
  if (!called) co_return base::err(std::move(called).error());
  KESTRANE_CO_TRY_ASSIGN(json::Value value,
                         call_result_value(std::move(called).value(), "locate visual fallback frame owner"));
  auto placement = read_frame_owner_placement(value);
  if (!placement) {
    co_return base::err(KestraneError("kestrane.visual_fallback.protocol_shape",
                                      "visual fallback frame owner response is invalid: " + placement.error()));
  }
  co_return placement.value();
}

// Parses the positioned texts, then climbs from `session_id` up to the page's session. At each
// level it scrolls the rectangle, finds that session's frame, and maps the rectangle into the
// parent. If `session_id` already is the page's session, only the final scroll runs.
awaitable<model::Result<ScrolledRect>> visual_fallback_clip(const ChromiumPage& page, std::string session_id,
                                                            collector_protocol::VisualFallback fallback) {
  // The x and y coordinates must be finite and at least 0, and the width and height finite and
  // above 0, before any browser command is sent.
  FallbackRect rect;
  KESTRANE_CO_TRY_ASSIGN(rect.x, fallback_coordinate(fallback.x, "x"));
  KESTRANE_CO_TRY_ASSIGN(rect.y, fallback_coordinate(fallback.y, "y"));
  KESTRANE_CO_TRY_ASSIGN(rect.width, fallback_dimension(fallback.width, "width"));
  KESTRANE_CO_TRY_ASSIGN(rect.height, fallback_dimension(fallback.height, "height"));
  KESTRANE_CO_TRY_ASSIGN(std::vector<browser::AttachedFrame> frames, co_await page.targets().frames());
  std::string current = std::move(session_id);
  // Parent links end at the page's own session; the snapshot is taken once.
  while (current != page.session_id()) {
    // The rectangle is scrolled in the current target before mapping, so the owner placement is
    // read against the scroll that has just been applied.
    KESTRANE_CO_TRY_ASSIGN(ScrolledRect scrolled, co_await scroll_document_rect(page, current, rect));
    const browser::AttachedFrame* frame = nullptr;
    for (const browser::AttachedFrame& each : frames) {
      if (each.session_id == current) {
        frame = &each;
        break;
      }
    }
    // A session missing from the snapshot taken before the loop ends the climb with an error.
    if (frame == nullptr) {
      co_return base::err(
          KestraneError("kestrane.visual_fallback.frame", "visual fallback frame is no longer attached"));
    }
    KESTRANE_CO_TRY_ASSIGN(FrameOwnerPlacement placement, co_await frame_owner_placement(page, *frame));
    rect = map_to_parent(scrolled, placement);
    // Moves up one level, to the session that attached this frame.
    current = frame->parent_session_id;
  }
  // The top-level scroll returns the rectangle in the page viewport, already checked to fit there,
  // and that rectangle becomes the screenshot clip.
  co_return co_await scroll_document_rect(page, page.session_id(), rect);
}

awaitable<model::Result<std::vector<std::uint8_t>>> capture_visual_fallback(const ChromiumPage& page,
                                                                            std::string session_id,
                                                                            collector_protocol::VisualFallback fallback,
                                                                            std::uint64_t byte_limit) {
  // The collector receives the fallback id as its only argument.
  json::Value arguments = json::Array{json::Value(fallback.id)};
  KESTRANE_CO_TRY_ASSIGN(json::Value answer, co_await page.collector_call_in_session(
                                                 session_id, "positionVisualFallback", std::move(arguments)));
  auto positioned = read_positioned_fallback(answer);
  if (!positioned) {
    co_return base::err(KestraneError("kestrane.visual_fallback.protocol_shape",
                                      "visual fallback position response is invalid: " + positioned.error()));
  }
  // Only the position fields are replaced by the collector's texts, and every other field of
  // `fallback` is kept.
  collector_protocol::VisualFallback located = fallback;
  located.x = std::move(positioned.value().x);
  located.y = std::move(positioned.value().y);
  located.width = std::move(positioned.value().width);
  located.height = std::move(positioned.value().height);
  KESTRANE_CO_TRY_ASSIGN(ScrolledRect clip,
                         co_await visual_fallback_clip(page, std::move(session_id), std::move(located)));
  // The area is measured in CSS pixels. 2000 × 1000 equals the 2,000,000 limit and passes, while
  // 2001 × 1000 is refused.
  const double pixels = clip.width * clip.height;
  if (pixels > kVisualFallbackPixelLimit) {
    co_return base::err(KestraneError("kestrane.visual_fallback.pixel_limit",
                                      "visual fallback bounds exceed the screenshot pixel limit")
                            .with_detail("pixels", pixels)
                            .with_detail("limit", kVisualFallbackPixelLimit));
  }
  // The clip is in top-level viewport coordinates at scale 1. `captureBeyondViewport` is false
  // because the clip was just checked to fit the viewport.
  json::Value clip_value =
      json::Object{{"x", clip.x}, {"y", clip.y}, {"width", clip.width}, {"height", clip.height}, {"scale", 1}};
  json::Value params = json::Object{
      {"format", "png"}, {"fromSurface", true}, {"captureBeyondViewport", false}, {"clip", std::move(clip_value)}};
  // The screenshot is always taken in the page's own session, whatever target the element lives
  // in.
  KESTRANE_CO_TRY_ASSIGN(json::Value reply, co_await page.client().command("Page.captureScreenshot", std::move(params),
                                                                           page.session_id()));
  co_return screenshot_png(reply, byte_limit);
}

}  // namespace kestrane::chromium::page
