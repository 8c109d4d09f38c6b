// The host's checks of what a frame's collector says, before anything it says is trusted: the host
// build identity it must echo, the capabilities the host asks for, error replies, frame-owner paths,
// and the depth of a frame in the browser's frame tree.
//
// Every function is pure: it reads its arguments and returns a value or an error.
//
// Thread safety: free functions without shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "collector_protocol/messages.hpp"
#include "collector_protocol/observation.hpp"
#include "model/id/content_digest.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

// SHA-256 of a fixed text naming the host component, its version and the collector protocol; the same
// value for the whole life of a build.
const model::ContentDigest& host_build_digest();

// Every capability, in protocol order.
collector_protocol::CapabilitySet requested_capabilities();

// Nothing when `reply` is not tagged "error"; otherwise the collector's own error (stage "collection",
// not retryable, its details as whole numbers) or a "kestrane.collector.protocol_shape" failure when
// the error reply is malformed, belongs to another capture or names an invalid code. Either error is
// the caller's to report.
std::optional<model::KestraneError> collector_protocol_error(const base::json::Value& reply,
                                                             std::string_view capture_id);

// Non-empty paths of matching length, no original and no retained path repeated.
model::Result<void> validate_frame_owner_paths(const std::vector<collector_protocol::FrameOwnerObservation>& owners);

// The depth of `frame_id` in a "Page.getFrameTree" result (the root frame is 0), nothing when the frame
// is not in it. Walks with an explicit stack: the tree comes from the browser and may be deep.
model::Result<std::optional<std::uint16_t>> frame_depth_in_tree(const base::json::Value& tree,
                                                                std::string_view frame_id);

}  // namespace kestrane::chromium
