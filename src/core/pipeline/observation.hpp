// Frame observation, the collection step of frame capture: every frame is observed through the in-page
// collector one after another, deepest first, under one capture budget spanning all frames. Each
// observation is charged (payload, frames, nodes), its canvas and video stand-ins are replaced by
// bitmaps the browser takes (or, under the "warn" policy, by a placeholder and a warning), the frame is
// reported with "frame.collected", and the observation is filed under the frame's session identifier.
//
// Thread safety: runs on the capture job's task; the page session is used one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/interfaces.hpp"
#include "capture/budget.hpp"
#include "collector_protocol/observation.hpp"
#include "core/capture_service/progress.hpp"
#include "core/pipeline/frame_tree.hpp"
#include "model/request/request.hpp"

namespace kestrane::core::pipeline {

// One frame to observe: its browser session, the capture's number for it and its nesting depth.
struct ObservationTarget {
  std::string session_id;
  std::uint64_t frame_id = 0;
  std::uint16_t depth = 0;
};

// "data:" + media type + ";base64," + padded base64 of `bytes`.
std::string base64_data_url(std::string_view media_type, std::span<const std::uint8_t> bytes);

// Observes `targets` in collection order (depth descending, then frame id ascending), charging `budget`
// and filling `observations`. observe_frame is raced against the job's token; nothing else is.
boost::asio::awaitable<model::Result<void>> collect_frame_observations(browser::PageSession& page, JobProgress& job,
                                                                       const model::request::CaptureRequest& request,
                                                                       std::vector<ObservationTarget> targets,
                                                                       capture::CaptureBudget& budget,
                                                                       FrameObservations& observations);

// Replaces every visual fallback of `observation` by its bitmap as a PNG data URL, re-serialises its
// html and empties its fallback list. A failed bitmap under "fail" ends the call with that error; under
// "warn" it leaves the empty image placeholder and a "kestrane.canvas/video.capture_failed" warning.
boost::asio::awaitable<model::Result<void>> materialize_visual_fallbacks(
    browser::PageSession& page, const std::string& session_id, collector_protocol::FrameObservation& observation,
    std::uint64_t resource_byte_limit, model::policy::MissingResourcePolicy policy);

}  // namespace kestrane::core::pipeline
