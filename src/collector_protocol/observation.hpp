// One frame's observation as the collector serialises it: the frozen document and facts about the frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "model/result.hpp"

namespace kestrane::collector_protocol {

namespace json = base::json;

struct ObservationViewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Fractional quantities travel as the page wrote them.
  std::string device_scale_factor;
  std::string scroll_x;
  std::string scroll_y;
  friend bool operator==(const ObservationViewport&, const ObservationViewport&) = default;
};

struct ObservationWarning {
  std::string code;
  std::string message;
  friend bool operator==(const ObservationWarning&, const ObservationWarning&) = default;
};

enum class VisualFallbackKind : std::uint8_t { Canvas, Video };
std::string_view to_string(VisualFallbackKind kind) noexcept;  // "canvas", "video"

struct VisualFallback {
  // Also the value of the stand-in element's "data-kestrane-visual-fallback" attribute.
  std::string id;
  VisualFallbackKind kind = VisualFallbackKind::Canvas;
  // Document coordinates in CSS pixels, as number text.
  std::string x;
  std::string y;
  std::string width;
  std::string height;
  friend bool operator==(const VisualFallback&, const VisualFallback&) = default;
};

struct SelectionObservation {
  std::uint32_t ranges = 0;
  std::uint64_t nodes = 0;
  friend bool operator==(const SelectionObservation&, const SelectionObservation&) = default;
};

struct FrameOwnerObservation {
  std::vector<std::uint32_t> original_path;
  std::vector<std::uint32_t> retained_path;
  friend bool operator==(const FrameOwnerObservation&, const FrameOwnerObservation&) = default;
};

struct FrameObservation {
  std::string doctype;
  std::string html;
  std::string requested_url;
  std::string final_url;
  std::string base_url;
  std::string title;
  std::string encoding;
  ObservationViewport viewport;
  std::uint32_t frames = 0;
  std::uint64_t nodes = 0;
  std::uint64_t subtree_nodes = 0;
  std::vector<ObservationWarning> warnings;
  std::vector<VisualFallback> visual_fallbacks;
  SelectionObservation selection;
  std::vector<FrameOwnerObservation> frame_owners;
  friend bool operator==(const FrameObservation&, const FrameObservation&) = default;
};

json::Read<FrameObservation> read_frame_observation(json::Source& in);
// The reassembled payload: UTF-8 JSON text, nothing but whitespace after the record.
json::Read<FrameObservation> frame_observation_from_bytes(std::span<const std::uint8_t> payload);
json::Read<FrameObservation> frame_observation_from_text(std::string_view text);
// The same, a reading failure reported as "kestrane.collector.protocol_shape"
// "collector observation is malformed: {reader's text}".
model::Result<FrameObservation> frame_observation_from_payload(std::span<const std::uint8_t> payload);

// The collector's own form (keys in table order), for tests and tools that play the collector.
std::string to_json(const FrameObservation& observation);

}  // namespace kestrane::collector_protocol
