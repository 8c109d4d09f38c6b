// Numeric identifiers of frames, resources and document nodes. Distinct types so they cannot be mixed.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

#include "base/json/reader.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

// One frame of a captured page; written to JSON as a number.
struct FrameId {
  std::uint64_t value = 0;
  friend auto operator<=>(const FrameId&, const FrameId&) = default;
};

// One resource of a capture; written to JSON as a number.
struct ResourceId {
  std::uint32_t value = 0;
  friend auto operator<=>(const ResourceId&, const ResourceId&) = default;
};

// Index of a node in a document tree; never written to JSON.
struct NodeId {
  std::uint32_t value = 0;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

// JSON: plain unsigned numbers of the type's width.
void write_json(base::json::Writer& writer, FrameId id);
void write_json(base::json::Writer& writer, ResourceId id);
base::json::Read<FrameId> read_frame_id(base::json::Source& in);
base::json::Read<ResourceId> read_resource_id(base::json::Source& in);

}  // namespace kestrane::model

template <>
struct std::hash<kestrane::model::FrameId> {
  std::size_t operator()(kestrane::model::FrameId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
template <>
struct std::hash<kestrane::model::ResourceId> {
  std::size_t operator()(kestrane::model::ResourceId id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};
template <>
struct std::hash<kestrane::model::NodeId> {
  std::size_t operator()(kestrane::model::NodeId id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};
