/*
 * Settles a loaded page before collection and prepares its out-of-process frames. settle runs the
 * mode's waits, the optional delay and the collector's freeze in the page's own session, then
 * records the in-flight count and elapsed time. freeze_attached_frames first checks each frame
 * session's runtime through ensure_session_runtime, then freezes it. frame_owner_path combines
 * three DevTools reads: the owner node from the parent session, the owner document's depth from
 * both frame trees, and the pierced DOM path. It accepts the path only when its length matches
 * that depth.
 */
#include "chromium/page/readiness.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "async/sleep.hpp"
#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "chromium/collector/host_checks.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/pierced_dom.hpp"

namespace kestrane::chromium::page {

// Embedded from lazy_load.js and mutation_quiet.js: function expressions called with one argument (the sweep
// options or null; the quiet period in milliseconds).
std::string_view lazy_load_script() noexcept;
std::string_view mutation_quiet_script() noexcept;

namespace json = base::json;
using boost::asio::awaitable;
using model::KestraneError;

namespace {

// A page's setTimeout reads its delay as a 32-bit signed count (WebIDL `long`), so a longer one wraps: 2^32 ms
// becomes no wait at all. The longest delay it keeps stands for every longer one.
std::uint64_t page_timer_milliseconds(std::uint64_t value) {
  // 2^31-1 is the largest signed 32-bit value. For example, 2^32 is clamped to 2147483647 instead
  // of wrapping to 0.
  constexpr std::uint64_t kLongestPageTimer = 2'147'483'647;
  return std::min(value, kLongestPageTimer);
}

// On failure, tags the error with a readinessStep detail naming the stage. A success passes
// through unchanged.
template <class T>
model::Result<T> with_step(model::Result<T> outcome, std::string_view step) {
  if (!outcome) return base::err(std::move(outcome).error().with_detail("readinessStep", step));
  return outcome;
}

}  // namespace

// Builds "(script)(options)". options is JSON null when no sweep is configured, otherwise an
// object with three members. Only the settle time is clamped to the page timer limit; step pixels
// and maximum steps pass through as given.
std::string lazy_load_expression(const model::policy::LazyLoadPolicy& lazy_load) {
  json::Value options = nullptr;
  if (lazy_load.sweep) {
    options = json::Object{{"stepPixels", lazy_load.sweep->step_pixels},
                           {"settleMilliseconds", page_timer_milliseconds(lazy_load.sweep->settle)},
                           {"maximumSteps", lazy_load.sweep->max_steps}};
  }
  return "(" + std::string(lazy_load_script()) + ")(" + json::to_compact_string(options) + ")";
}

// For example, 2^32 ms yields "(script)(2147483647)", so the page waits about 24.8 days instead of
// 0 ms.
std::string mutation_quiet_expression(std::uint64_t milliseconds) {
  return "(" + std::string(mutation_quiet_script()) + ")(" + std::to_string(page_timer_milliseconds(milliseconds)) +
         ")";
}

awaitable<model::Result<bool>> wait_for_mutation_quiet(const ChromiumPage& page, std::uint64_t milliseconds) {
  KESTRANE_CO_TRY_ASSIGN(json::Value quiet, co_await page.evaluate(mutation_quiet_expression(milliseconds)));
  // Anything other than exactly true, such as false or a non-boolean, counts as not quiet. Only a
  // failed evaluation becomes an error.
  co_return quiet == json::Value(true);
}

awaitable<model::Result<SettleOutcome>> settle(const ChromiumPage& page, model::policy::ReadinessPolicy readiness) {
  using model::policy::ReadinessMode;
  const auto start = std::chrono::steady_clock::now();
  SettleOutcome outcome;
  outcome.mode = std::string(model::policy::to_string(readiness.mode));
  const auto network_quiet = base::saturating_millis(readiness.network_quiet);
  switch (readiness.mode) {
    case ReadinessMode::Load:
    // These modes add no wait here; settle goes straight to the shared delay and freeze.
    case ReadinessMode::DomContentLoaded: break;
    case ReadinessMode::NetworkIdle: KESTRANE_CO_TRY(co_await page.activity().wait_for_idle(network_quiet)); break;
    case ReadinessMode::RenderIdle: {
      KESTRANE_CO_TRY_ASSIGN(
          json::Value lazy, with_step(co_await page.evaluate(lazy_load_expression(readiness.lazy_load)), "lazy-fonts"));
      // fonts_ready is true only when the script's reply is an object whose fontsReady member is
      // exactly true.
      const json::Value* fonts = lazy.is_object() ? lazy.get("fontsReady") : nullptr;
      outcome.fonts_ready = fonts != nullptr && *fonts == json::Value(true);
      // The result of this first quiet wait is discarded; only the second quiet wait is recorded
      // in the outcome.
      KESTRANE_CO_TRY(with_step(co_await wait_for_mutation_quiet(page, readiness.mutation_quiet), "mutation-quiet"));
      // A quiet set may still hold a late fetch whose answer the page is about to show: wait for it,
      // unless it has stalled.
      KESTRANE_CO_TRY(co_await page.activity().wait_for_settled(network_quiet, kRequestStall));
      // The quiet check is repeated after the network wait because a fetch that answered in
      // between may have changed the DOM.
      KESTRANE_CO_TRY_ASSIGN(
          outcome.mutation_quiet,
          with_step(co_await wait_for_mutation_quiet(page, readiness.mutation_quiet), "mutation-quiet"));
      // A final network wait also covers requests started during the second quiet window, each
      // bounded by kRequestStall.
      KESTRANE_CO_TRY(co_await page.activity().wait_for_settled(network_quiet, kRequestStall));
      break;
    }
  }
  // The delay applies in every mode, after the mode's waits and before the freeze; a delay of 0
  // skips the sleep.
  if (readiness.delay != 0) co_await async::sleep_for(base::saturating_millis(readiness.delay));
  KESTRANE_CO_TRY(
      with_step(co_await page.collector_call_in_session(page.session_id(), "freeze", json::Array{}), "freeze"));
  // The count is read after the freeze. For Load and DomContentLoaded nothing waited for requests,
  // so it may be above zero.
  KESTRANE_CO_TRY_ASSIGN(outcome.in_flight_requests, co_await page.activity().in_flight());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative count would wrap in the unsigned cast, so it is clamped to 0.
  outcome.elapsed_ms = whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
  co_return outcome;
}

// Trace: attempts 1 to 3 that time out sleep 50, 100 and 200 ms and retry. A timeout on attempt 4
// gives up with attempts = 4. Any other error fails at once with its own retryable flag. A timeout
// that exhausts the retries is always marked retryable.
awaitable<model::Result<void>> ensure_session_runtime(const ChromiumPage& page, std::string session_id) {
  static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(200)};
  std::uint32_t attempts = 0;
  while (true) {
    ++attempts;
    json::Value params =
        json::Object{{"expression", "1"}, {"returnByValue", true}, {"awaitPromise", false}, {"silent", true}};
    auto reply = co_await page.client().command_with_timeout("Runtime.evaluate", std::move(params), session_id,
                                                             std::chrono::milliseconds(750));
    if (reply) co_return model::Result<void>();
    const KestraneError& last = reply.error();
    const bool timed_out = last.code.str() == "kestrane.browser.cdp_timeout";
    if (timed_out && attempts <= 3) {
      // Because attempts is at most 3 here, attempts - 1 stays within kPauses' indices 0 to 2.
      co_await async::sleep_for(kPauses[attempts - 1]);
      continue;
    }
    KestraneError error("kestrane.collector.evaluate",
                        timed_out ? "attached-frame runtime remained busy after bounded retries"
                                  : "attached-frame runtime is unavailable for full-fidelity collection");
    error.retryable = timed_out ? true : last.retryable;
    co_return base::err(std::move(error)
                            .with_detail("attempts", attempts)
                            .with_detail("cause", last.code.str())
                            .with_detail("target", "attached-frame"));
  }
}

// Frames are processed in the order targets() lists them. After a failure, earlier frames remain
// frozen and later ones are left untouched.
awaitable<model::Result<void>> freeze_attached_frames(const ChromiumPage& page) {
  KESTRANE_CO_TRY_ASSIGN(std::vector<browser::AttachedFrame> frames, co_await page.targets().frames());
  for (const browser::AttachedFrame& frame : frames) {
    KESTRANE_CO_TRY(co_await ensure_session_runtime(page, frame.session_id));
    KESTRANE_CO_TRY(co_await page.collector_call_in_session(frame.session_id, "freeze", json::Array{}));
  }
  co_return model::Result<void>();
}

awaitable<model::Result<std::vector<browser::AttachedFrame>>> attached_frames_bounded(const ChromiumPage& page,
                                                                                      std::uint32_t bound) {
  co_return co_await page.targets().frames_bounded(bound);
}

// Steps: read the owner's backend node in the parent session, then find the owner document's frame
// id in the frame's own tree, then its depth in the parent's tree. The pierced DOM path must hold
// depth + 1 indices.
awaitable<model::Result<std::vector<std::uint32_t>>> frame_owner_path(const ChromiumPage& page,
                                                                      browser::AttachedFrame frame) {
  const CdpClient& client = page.client();
  const std::string& parent_session = frame.parent_session_id;
  // An out-of-process frame's target id is its frame id.
  json::Value owner_params = json::Object{{"frameId", frame.target_id}};
  KESTRANE_CO_TRY_ASSIGN(json::Value owner, co_await page.prefer_frame_target_error(co_await client.command(
                                                "DOM.getFrameOwner", std::move(owner_params), parent_session)));
  const json::Value* node = owner.is_object() ? owner.get("backendNodeId") : nullptr;
  // Fails when the member is missing or is not an integer that as_i64 can read.
  if (node == nullptr || !node->is_integer() || !node->as_i64()) {
    co_return base::err(KestraneError("kestrane.frame.owner", "frame owner response has no backend node identifier"));
  }
  const std::int64_t backend_node = *node->as_i64();
  KESTRANE_CO_TRY_ASSIGN(json::Value own_tree, co_await page.prefer_frame_target_error(co_await client.command(
                                                   "Page.getFrameTree", json::Object{}, frame.session_id)));
  // The parentId of the frame's own root entry identifies the owner document as a frame in the
  // parent target.
  const json::Value* parent = own_tree.pointer("/frameTree/frame/parentId");
  if (parent == nullptr || !parent->as_string()) {
    co_return base::err(KestraneError("kestrane.frame.owner", "attached frame has no owner document identifier"));
  }
  const std::string parent_frame = *parent->as_string();
  KESTRANE_CO_TRY_ASSIGN(json::Value parent_tree, co_await page.prefer_frame_target_error(co_await client.command(
                                                      "Page.getFrameTree", json::Object{}, parent_session)));
  KESTRANE_CO_TRY_ASSIGN(std::optional<std::uint16_t> depth, frame_depth_in_tree(parent_tree, parent_frame));
  if (!depth)
    co_return base::err(KestraneError("kestrane.frame.owner", "owner document is absent from its frame tree"));
  // The largest uint16 depth is rejected with its own error code.
  if (*depth == 65535) {
    co_return base::err(KestraneError("kestrane.frame.depth", "frame depth exceeds the supported numeric range"));
  }
  // For example, depth 0 (the owner document is the parent target's root) expects a path of one
  // index; an owner inside a same-process child frame expects two.
  const std::uint32_t expected = static_cast<std::uint32_t>(*depth) + 1;
  // Read from DevTools rather than an in-page world: only it sees closed shadow roots, which the
  // collector counts too once they are recorded.
  KESTRANE_CO_TRY_ASSIGN(PiercedDom dom,
                         co_await page.prefer_frame_target_error(co_await read_pierced_dom(client, parent_session)));
  std::optional<std::vector<std::uint32_t>> path = dom.frame_owner_path(backend_node);
  // A path of the wrong length means the owner was found at another nesting level than the frame
  // trees report, so it is rejected like a missing path.
  if (!path || path->size() != expected) {
    co_return base::err(
        KestraneError("kestrane.frame.owner", "frame owner path is absent from the isolated parent world"));
  }
  co_return std::move(*path);
}

}  // namespace kestrane::chromium::page
