/*
 * Host-side checks on what the in-page collector and the browser report. It supplies the host's
 * build digest and the capability set to request, and it turns an error-tagged collector reply
 * into a `KestraneError`. It also checks that frame owner paths are consistent and unique, and
 * finds a frame's depth in a frame tree response. Every function is stateless apart from the
 * digest, which is computed once.
 */
#include "chromium/collector/host_checks.hpp"

#include <set>
#include <string>
#include <utility>

#include <variant>

namespace kestrane::chromium {

namespace json = base::json;
using model::KestraneError;

namespace {

// Changing the host or the protocol changes the identity the collector must echo.
constexpr std::string_view kHostIdentity = "kestrane-host/0.1.0 collector-protocol/1.5";

// Looks up the nested `frame.id` member; returns null when any step of that path is absent.
const json::Value* frame_id_of(const json::Value& node) { return node.pointer("/frame/id"); }

}  // namespace

// Hashed once from `kHostIdentity` on first use; later calls return the same object.
const model::ContentDigest& host_build_digest() {
  static const model::ContentDigest digest = model::ContentDigest::sha256(kHostIdentity);
  return digest;
}

// The host always asks for every capability the protocol defines.
collector_protocol::CapabilitySet requested_capabilities() { return collector_protocol::CapabilitySet::all(); }

// Returns nullopt only when the reply is not an error-tagged object, so callers can run it on
// every reply. Any error-tagged reply yields an error: a protocol-shape error when it is
// malformed, or the collector's own error rebuilt.
std::optional<KestraneError> collector_protocol_error(const json::Value& reply, std::string_view capture_id) {
  const json::Value* type = reply.get("type");
  if (!reply.is_object() || type == nullptr || !type->as_string() || *type->as_string() != "error") return std::nullopt;
  auto message = collector_protocol::collector_message_from_value(reply);
  if (!message)
    return KestraneError("kestrane.collector.protocol_shape",
                         "collector error response is malformed: " + message.error().text());
  const auto* response = std::get_if<collector_protocol::CollectorErrorResponse>(&message.value());
  if (response == nullptr)
    return KestraneError("kestrane.collector.protocol_shape",
                         "collector returned a non-error response with an error tag");
  const collector_protocol::CollectorErrorPayload& payload = response->payload;
  // A well-formed error from a different capture is still rejected, so one capture cannot take on
  // another capture's failure.
  if (payload.capture_id.str() != capture_id)
    return KestraneError("kestrane.collector.protocol_shape", "collector error response belongs to another capture");
  // The collector's details are counts; anything else is not an error reply of this protocol.
  for (const auto& [name, value] : payload.details) {
    // Every detail is checked before the error is built, so a partly valid detail map is never
    // copied.
    if (!value.as_u64()) {
      return KestraneError("kestrane.collector.protocol_shape",
                           "collector error response is malformed: detail `" + name.str() + "` is not a whole number");
    }
  }
  // The collector's code string must parse as a known error code.
  auto code = model::ErrorCode::parse(payload.code);
  if (!code) return KestraneError("kestrane.collector.protocol_shape", "collector returned an invalid error code");
  KestraneError error =
      KestraneError::from_parts(std::move(code).value(), payload.message, model::ErrorStage::Collection, false);
  // Details are copied as unsigned numbers, the same values the loop above checked.
  for (const auto& [name, value] : payload.details) error.set_detail(name, json::Value(*value.as_u64()));
  return error;
}

// Each owner's original and retained paths must be non-empty and the same length. No original
// path, and no retained path, may repeat across owners: two owners with original path {0, 2} fail.
// An empty list passes.
model::Result<void> validate_frame_owner_paths(const std::vector<collector_protocol::FrameOwnerObservation>& owners) {
  std::set<std::vector<std::uint32_t>> originals;
  std::set<std::vector<std::uint32_t>> retained;
  for (const collector_protocol::FrameOwnerObservation& owner : owners) {
    if (owner.original_path.empty() || owner.original_path.size() != owner.retained_path.size()) {
      return base::err(KestraneError("kestrane.collector.protocol_shape",
                                     "collector frame owner paths must be non-empty and have matching depths"));
    }
    if (!originals.insert(owner.original_path).second || !retained.insert(owner.retained_path).second) {
      return base::err(
          KestraneError("kestrane.collector.protocol_shape", "collector frame owner paths must be unique"));
    }
  }
  return {};
}

// Depth-first walk with an explicit stack, starting from the root at depth 0. It returns an empty
// optional when no frame matches, and an error when any visited entry lacks an identifier.
model::Result<std::optional<std::uint16_t>> frame_depth_in_tree(const json::Value& tree, std::string_view frame_id) {
  const json::Value* root = tree.is_object() ? tree.get("frameTree") : nullptr;
  if (root == nullptr) return base::err(KestraneError("kestrane.frame.topology", "frame tree response has no root"));
  std::vector<std::pair<const json::Value*, std::uint16_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    const json::Value* id = frame_id_of(*node);
    if (id == nullptr || !id->as_string()) {
      return base::err(KestraneError("kestrane.frame.topology", "frame tree entry has no frame identifier"));
    }
    if (*id->as_string() == frame_id) return std::optional<std::uint16_t>(depth);
    const json::Value* children = node->get("childFrames");
    const json::Array* list = children ? children->as_array() : nullptr;
    // Leaves, and entries with no `childFrames` array, end their branch here.
    if (list == nullptr || list->empty()) continue;
    // The check runs only when children exist, because a child at depth 65535 + 1 would not fit in
    // 16 bits.
    if (depth == 65535) {
      return base::err(KestraneError("kestrane.frame.depth", "frame depth exceeds the supported numeric range"));
    }
    for (const json::Value& child : *list) {
      const json::Value* child_id = frame_id_of(child);
      if (child_id == nullptr || !child_id->as_string()) {
        return base::err(KestraneError("kestrane.frame.topology", "child frame tree entry has no frame identifier"));
      }
      // Children are matched as they are read, so a direct child is found without being pushed and
      // popped.
      if (*child_id->as_string() == frame_id)
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(depth + 1));
      stack.emplace_back(&child, static_cast<std::uint16_t>(depth + 1));
    }
  }
  return std::optional<std::uint16_t>();
}

}  // namespace kestrane::chromium
