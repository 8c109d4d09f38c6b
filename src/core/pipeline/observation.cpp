#include "core/pipeline/observation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "base/utf8.hpp"
#include "core/pipeline/cancellation.hpp"
#include "document/artifact/fallback.hpp"
#include "document/document.hpp"
#include "document/serialize.hpp"
#include "model/error/error.hpp"

namespace kestrane::core::pipeline {

using base::err;
using model::KestraneError;

std::string base64_data_url(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  std::string out = "data:";
  out += media_type;
  out += ";base64,";
  out += base::base64_encode(bytes);
  return out;
}

// Bitmaps are all captured first and applied to a single parse of the html. Under "fail", a
// failure returns at once, with the html, fallbacks and warnings as they were.
boost::asio::awaitable<model::Result<void>> materialize_visual_fallbacks(
    browser::PageSession& page, const std::string& session_id, collector_protocol::FrameObservation& observation,
    std::uint64_t resource_byte_limit, model::policy::MissingResourcePolicy policy) {
  std::vector<std::pair<std::string, std::string>> pictures;
  for (const auto& fallback : observation.visual_fallbacks) {
    auto bitmap = co_await page.capture_visual_fallback(session_id, fallback, resource_byte_limit);
    if (bitmap) {
      pictures.emplace_back(fallback.id, base64_data_url("image/png", *bitmap));
      continue;
    }
    if (policy == model::policy::MissingResourcePolicy::Fail) co_return err(std::move(bitmap).error());
    // Every kind other than Video gets the canvas warning code. Either way the fallback id is
    // bound to the empty image placeholder, so its marker is still resolved.
    const bool video = fallback.kind == collector_protocol::VisualFallbackKind::Video;
    pictures.emplace_back(fallback.id, std::string(document::empty_resource_data_url(document::ResourceKind::Image)));
    observation.warnings.push_back({video ? "kestrane.video.capture_failed" : "kestrane.canvas.capture_failed",
                                    std::string(collector_protocol::to_string(fallback.kind)) +
                                        " bitmap capture failed: " + bitmap.error().message});
  }
  // This runs only after every bitmap attempt has finished; each collected id is then resolved in
  // the parsed document.
  document::Document doc = document::Document::parse(observation.html);
  for (const auto& [id, url] : pictures) KESTRANE_CO_TRY(doc.resolve_visual_fallback(id, url));
  base::BufferSink text;
  // Only the root's children are written out, so the stored html has no wrapper for the document
  // node itself.
  for (document::NodeId child : doc.nodes[doc.root].children) {
    if (!document::serialize_node(doc, child, nullptr, text))
      co_return err(KestraneError("kestrane.artifact.serialize",
                                  "visual fallback document could not be serialized: the serializer failed"));
  }
  std::string html = std::move(text).take();
  // The html is replaced only after it serialises and checks as UTF-8. On either failure the
  // observation keeps its original html and fallback list, but any warnings added above stay.
  if (auto bad = base::utf8_validate(html))
    co_return err(
        KestraneError("kestrane.artifact.serialize", "visual fallback document is not valid UTF-8: " + bad->message()));
  observation.html = std::move(html);
  observation.visual_fallbacks.clear();
  co_return model::Result<void>{};
}

namespace {

// A frame past what is left of the artifact or node limit is a page too large to capture: the message
// says which limit and how it is raised. Other payload faults (a transfer that breaks its own plan) keep
// theirs.
KestraneError naming_page_limit(KestraneError error, const browser::CollectionBounds& bounds,
                                const model::policy::CaptureLimits& limits) {
  // Only the collector payload-limit and frame-node codes are considered, and only when their
  // "limit" detail equals this frame's remaining bound or the whole-capture limit. Example:
  // limits.nodes = 10 and a frame.nodes error whose limit is 10 gives "the page exceeds the DOM
  // node limit of 10 nodes…". The message always states the capture-wide figure, even when the
  // detail matched the remaining bound.
  const bool payload = error.code == "kestrane.collector.payload_limit";
  if (!payload && error.code != "kestrane.frame.nodes") return error;
  const auto found = error.details.find("limit");
  if (found == error.details.end()) return error;
  const std::optional<std::uint64_t> limit = found->second.as_u64();
  if (!payload) {
    if (limit != bounds.remaining_nodes && limit != limits.nodes) return error;
    error.message = fmt::format(
        "the page exceeds the DOM node limit of {} nodes; a profile's or a request's limits.nodes raises it",
        limits.nodes);
    return error;
  }
  if (limit != bounds.remaining_payload_bytes && limit != limits.artifact_bytes) return error;
  error.message = fmt::format(
      "the page exceeds the artifact limit of {} bytes; a profile's limits.artifact_bytes (a request's "
      "limits.artifactBytes) raises it",
      limits.artifact_bytes);
  return error;
}

}  // namespace

boost::asio::awaitable<model::Result<void>> collect_frame_observations(browser::PageSession& page, JobProgress& job,
                                                                       const model::request::CaptureRequest& request,
                                                                       std::vector<ObservationTarget> targets,
                                                                       capture::CaptureBudget& budget,
                                                                       FrameObservations& observations) {
  // Stable sort into collection order, so children are observed before their parents. Targets that
  // share a depth and frame id keep their input order.
  std::stable_sort(targets.begin(), targets.end(), [](const ObservationTarget& a, const ObservationTarget& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.frame_id < b.frame_id;
  });
  const auto& limits = request.limits;
  const async::CancellationToken token = job.control()->token();
  for (const auto& target : targets) {
    // Bounds are rebuilt from what the budget has used so far, so each frame's remaining node and
    // payload allowances shrink as earlier frames are charged.
    const browser::CollectionBounds bounds = browser::CollectionBounds::for_frame(
        limits, budget.nodes_used(), budget.payload_bytes_used(), budget.frames_used(), target.depth);
    auto frame = co_await cancellable(
        token, page.observe_frame(target.session_id, job.id(), target.frame_id, request.content, bounds));
    if (!frame) co_return err(naming_page_limit(std::move(frame).error(), bounds, limits));
    browser::ObservedFrame observed = std::move(frame).value();
    // Payload is charged before the fallbacks are materialised. The bitmaps are therefore taken
    // even when the frame or node charge below then fails.
    if (auto charged = budget.reserve_payload_bytes(observed.payload_bytes); !charged)
      co_return err(naming_page_limit(std::move(charged).error(), bounds, limits));
    collector_protocol::FrameObservation& observation = observed.observation;
    if (!observation.visual_fallbacks.empty()) {
      KESTRANE_CO_TRY(co_await materialize_visual_fallbacks(page, target.session_id, observation, limits.resource_bytes,
                                                            request.content.missing_resources));
    }
    // The frame and node charges come after the bitmaps and before the event. If either fails, the
    // frame is neither reported nor stored. Nodes are charged from subtree_nodes.
    KESTRANE_CO_TRY(budget.reserve_frames(observation.frames));
    KESTRANE_CO_TRY(budget.reserve_nodes(observation.subtree_nodes));
    // The event reports the frame's own node count, not its subtree count.
    job.emit(event::FrameCollected{target.frame_id, observation.nodes});
    // A repeated session id replaces the earlier observation instead of failing.
    observations.insert_or_assign(target.session_id, std::move(observation));
  }
  co_return model::Result<void>{};
}

}  // namespace kestrane::core::pipeline
