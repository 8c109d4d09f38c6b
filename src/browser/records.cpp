/*
 * Small helpers for the browser records: a debug form of the observation limits, a lookup of the
 * containment error among discovery's errors, and the per-frame collection bounds derived from the
 * capture limits and the counts so far.
 */
#include "browser/records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestrane::browser {

std::string debug_string(const ResourceObservationLimits& limits) {
  return fmt::format("ResourceObservationLimits {{ maximum_resource_bytes: {}, maximum_total_resource_bytes: {} }}",
                     limits.maximum_resource_bytes, limits.maximum_total_resource_bytes);
}

// Returns the first matching error. The pointer refers into `errors` and stays valid only while
// that vector is unchanged.
const model::KestraneError* DiscoveryResult::spawn_refusal() const {
  auto found = std::find_if(errors.begin(), errors.end(),
                            [](const model::KestraneError& e) { return e.code == "kestrane.browser.containment"; });
  return found == errors.end() ? nullptr : &*found;
}

CollectionBounds CollectionBounds::for_frame(const model::policy::CaptureLimits& limits, std::uint64_t nodes_collected,
                                             std::uint64_t payload_charged, std::uint32_t frames_collected,
                                             std::uint16_t frame_depth) {
  // Saturating subtraction: a limit of 100 with 101 used gives 0, not a wrapped value. The
  // decltype keeps the result in the operands' arithmetic type.
  auto remaining = [](auto limit, auto used) { return limit > used ? limit - used : decltype(limit - used){0}; };
  CollectionBounds b;
  b.maximum_chunk_bytes = limits.collector_chunk_bytes;
  b.remaining_nodes = remaining(limits.nodes, nodes_collected);
  b.remaining_payload_bytes = remaining(limits.artifact_bytes, payload_charged);
  b.remaining_frames = remaining(limits.frames, frames_collected);
  b.frame_depth = frame_depth;
  b.maximum_frame_depth = limits.frame_depth;
  return b;
}

}  // namespace kestrane::browser
