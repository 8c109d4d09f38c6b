// Capture limits: the twelve bounds on time, size and count every capture runs inside.
#pragma once

#include <cstdint>

#include "base/json/reader.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::policy {

// The largest artifact: a capture's default artifact limit, and the most any reader of an artifact (verification,
// inspection, export, the formats' own verifiers) takes in.
inline constexpr std::uint64_t kArtifactByteLimit = 67'108'864;

struct CaptureLimits {
  Milliseconds duration = 120000;
  std::uint32_t redirects = 20;
  std::uint32_t frames = 256;
  std::uint64_t nodes = 1000000;
  std::uint32_t resources = 10000;
  std::uint64_t resource_bytes = 67108864;
  std::uint64_t total_resource_bytes = 536870912;
  std::uint64_t collector_chunk_bytes = 1048576;
  std::uint16_t concurrent_resources = 8;
  std::uint64_t artifact_bytes = kArtifactByteLimit;
  std::uint16_t resource_recursion_depth = 64;
  std::uint16_t frame_depth = 64;

  // The values every built-in profile carries (the member initialisers above).
  static CaptureLimits standard() { return {}; }
  friend bool operator==(const CaptureLimits&, const CaptureLimits&) = default;
};

// The greatest node limit a request may ask for.
inline constexpr std::uint64_t kMaxNodeLimit = 1000000;

void write_json(base::json::Writer& out, const CaptureLimits& limits);
base::json::Read<CaptureLimits> read_capture_limits(base::json::Source& in);

}  // namespace kestrane::model::policy
