// The records that cross the browser interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url/url.hpp"
#include "browser/body_stream.hpp"
#include "collector_protocol/observation.hpp"
#include "model/browser/browser_info.hpp"
#include "model/error/error.hpp"
#include "model/id/capture_id.hpp"
#include "model/path/portable_path.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/limits.hpp"
#include "model/policy/network.hpp"
#include "model/request/browser_spec.hpp"
#include "model/resource/resource_record.hpp"

namespace kestrane::browser {

struct BrowserAcquireRequest {
  // The capture identifier text of the job that asks (a fresh one for callers without a job).
  std::string capture_id;
  model::request::BrowserSpec browser;
  bool headless = true;
  friend bool operator==(const BrowserAcquireRequest&, const BrowserAcquireRequest&) = default;
};

// Where browser discovery looks: an explicit executable, the managed cache (none: the managed step is
// skipped), and which sources it may select from.
struct DiscoverySettings {
  std::optional<model::PortablePath> explicit_path;
  std::optional<model::PortablePath> managed_cache;
  model::BrowserSourcePolicy source_policy = model::BrowserSourcePolicy::Auto;
};

// Every browser discovery found, in priority order, the failures it met on the way (discovery as a
// whole never fails), and the one it selected.
struct DiscoveryResult {
  std::vector<model::BrowserCandidate> candidates;
  std::vector<model::KestraneError> errors;
  std::optional<model::BrowserInfo> selected;

  // The error that stopped discovery because this process may start no browser at all
  // ("kestrane.browser.containment": its host lets the kernel reap its children, so none could be
  // supervised); no other browser and no installation would help. nullptr when there is none.
  const model::KestraneError* spawn_refusal() const;
};

// Byte ceilings for observed response bodies.
struct ResourceObservationLimits {
  std::uint64_t maximum_resource_bytes = 0;
  std::uint64_t maximum_total_resource_bytes = 0;

  static ResourceObservationLimits from(const model::policy::CaptureLimits& limits) {
    return {limits.resource_bytes, limits.total_resource_bytes};
  }
  // A standard capture's ceilings, for pages that are no capture (an artifact reopened offline, a probe page).
  static ResourceObservationLimits standard() { return from(model::policy::CaptureLimits::standard()); }
  friend bool operator==(const ResourceObservationLimits&, const ResourceObservationLimits&) = default;
};
// "ResourceObservationLimits { maximum_resource_bytes: 1, maximum_total_resource_bytes: 2 }"
std::string debug_string(const ResourceObservationLimits& limits);

struct BrowserContextRequest {
  model::policy::BrowserEnvironment environment;
  model::policy::NetworkPolicy network;
  ResourceObservationLimits resource_limits;
  // The capture's frame limit; bounds the frame targets the page attaches.
  std::uint32_t maximum_frames = 0;
  // True for the page that reloads a staged artifact with the network closed.
  bool offline = false;
  friend bool operator==(const BrowserContextRequest&, const BrowserContextRequest&) = default;
};

// One attached frame target; lists are ordered by target_id.
struct AttachedFrame {
  std::string session_id;
  std::string target_id;
  std::string parent_session_id;  // empty when none
  std::string url;
  friend bool operator==(const AttachedFrame&, const AttachedFrame&) = default;
  friend auto operator<=>(const AttachedFrame& a, const AttachedFrame& b) { return a.target_id <=> b.target_id; }
};

struct NavigationRedirect {
  std::string from;
  std::string to;
  std::uint16_t status = 0;  // 0 when the response carried no integral status in range
  friend bool operator==(const NavigationRedirect&, const NavigationRedirect&) = default;
};

struct NavigationOutcome {
  std::string frame_id;  // the main frame's DevTools frame identifier
  std::string final_url;
  std::vector<NavigationRedirect> redirects;  // in the order they happened
  // HTTP status of the final main-document response; absent when none was seen (same-document,
  // non-HTTP or not reported).
  std::optional<std::uint16_t> status;
  friend bool operator==(const NavigationOutcome&, const NavigationOutcome&) = default;
};

struct ObservedFrame {
  collector_protocol::FrameObservation observation;
  // Collector payload transferred for the frame, charged to the capture budget's payload counter.
  std::uint64_t payload_bytes = 0;
  friend bool operator==(const ObservedFrame&, const ObservedFrame&) = default;
};

struct LoadedResource {
  std::optional<std::uint64_t> length_hint;  // the body's size as known before reading it
  std::string url;                           // without fragment
  std::vector<std::string> redirects;
  std::uint16_t status = 0;
  std::optional<std::string> media_type;
  model::ResourceRetrievalSource source = model::ResourceRetrievalSource::ObservedResponse;
  std::unique_ptr<BodyStream> body;
};

struct OfflineBrowserObservation {
  std::vector<std::string> network_attempts;
  std::vector<std::string> page_errors;
  bool stable = false;
  friend bool operator==(const OfflineBrowserObservation&, const OfflineBrowserObservation&) = default;
};

// The bounds one frame's collection runs under; every remainder is saturated at zero.
struct CollectionBounds {
  std::uint64_t maximum_chunk_bytes = 0;
  std::uint64_t remaining_nodes = 0;
  std::uint64_t remaining_payload_bytes = 0;
  std::uint32_t remaining_frames = 0;
  std::uint16_t frame_depth = 0;
  std::uint16_t maximum_frame_depth = 0;

  static CollectionBounds for_frame(const model::policy::CaptureLimits& limits, std::uint64_t nodes_collected,
                                    std::uint64_t payload_charged, std::uint32_t frames_collected,
                                    std::uint16_t frame_depth);
  friend bool operator==(const CollectionBounds&, const CollectionBounds&) = default;
};

// The bound for PageSession::attached_frames_bounded: every frame but the main one, never wrapped below 0.
constexpr std::uint32_t attached_frame_bound(std::uint32_t frame_limit) {
  return frame_limit == 0 ? 0 : frame_limit - 1;
}

}  // namespace kestrane::browser
