// The observed-resource record of one page: every request and response its sessions reported, keyed by
// (session id, request id), with the URL chain, the request identity (method, body presence and a
// digest of the headers) and the body stored so far. Two writers fill it: the resource observer
// (Network events) and the request interception (paused requests). Each map holds at most 20000
// entries, pruned oldest first.
//
// The synchronous operations work on a state the caller has locked; the asynchronous ones take the
// cell's lock once, do all their work under it and never wait while holding it.
//
// Thread safety: ResourceStateCell is shared by the observer, the body tasks, the interception and
// resource loads on any runtime thread; its state is touched only under `mutex`.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "base/bytes/sha256.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "browser/records.hpp"
#include "model/error/error.hpp"

namespace kestrane::chromium::resources {

inline constexpr std::size_t kMaxObservedEntries = 20000;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// The body of an observed request or response.
struct BodyStreaming {
  Bytes bytes;
};
struct BodyComplete {
  SharedBytes bytes;
};
struct BodyUnavailable {};
struct BodyTooLarge {
  std::uint64_t attempted = 0;
  std::uint64_t limit = 0;
};
using ObservedBody = std::variant<BodyStreaming, BodyComplete, BodyUnavailable, BodyTooLarge>;

// Byte count for Streaming and Complete, 0 otherwise.
std::uint64_t body_length(const ObservedBody& body);
// "Streaming(3 bytes)", "Complete(3 bytes)", "Unavailable", "TooLarge { attempted: 11, limit: 10 }"
std::string debug_string(const ObservedBody& body);

struct RequestKey {
  std::string session_id;
  std::string request_id;
  friend auto operator<=>(const RequestKey&, const RequestKey&) = default;
  friend bool operator==(const RequestKey&, const RequestKey&) = default;
};
RequestKey request_key(std::string_view session_id, std::string_view request_id);

struct RequestVariant {
  std::string method;
  bool has_body = false;
  base::Sha256Digest headers_digest{};
  friend auto operator<=>(const RequestVariant&, const RequestVariant&) = default;
  friend bool operator==(const RequestVariant&, const RequestVariant&) = default;
};
// "RequestVariant { method: \"GET\", has_body: false, headers_digest: <hex> }"
std::string debug_string(const RequestVariant& variant);

struct ObservedRequest {
  std::uint64_t sequence = 0;
  std::optional<std::string> frame_id;
  std::vector<base::Url> urls;
  std::optional<RequestVariant> variant;
  ObservedBody body = BodyStreaming{};
  bool stream_attempted = false;
  bool stream_pending = false;
  bool network_observed = false;
  bool failed = false;  // its loading failed before any response: it will never answer
};

struct ObservedResponse {
  std::uint64_t sequence = 0;
  std::string session_id;
  std::string request_id;
  std::optional<std::string> frame_id;
  base::Url url;
  std::vector<base::Url> request_urls;
  std::optional<RequestVariant> request_variant;
  std::uint16_t status = 200;
  std::optional<std::string> media_type;
  bool from_service_worker = false;
  ObservedBody body = BodyStreaming{};
  bool stream_attempted = false;
  bool stream_pending = false;
  bool finished = false;
  bool failed = false;
};

struct ObservedResourceState {
  browser::ResourceObservationLimits limits;
  std::uint64_t sequence = 0;
  std::uint64_t body_bytes = 0;
  std::map<RequestKey, ObservedRequest> requests;
  std::deque<std::pair<RequestKey, std::uint64_t>> request_order;
  std::map<RequestKey, ObservedResponse> records;
  std::deque<std::pair<RequestKey, std::uint64_t>> order;
  std::optional<model::KestraneError> error;

  explicit ObservedResourceState(browser::ResourceObservationLimits l) : limits(l) {}
  // Takes the next sequence number (saturating).
  std::uint64_t next_sequence();
};
// Names the eight fields; maps and queues by size.
std::string debug_string(const ObservedResourceState& state);

struct ResourceStateCell {
  explicit ResourceStateCell(browser::ResourceObservationLimits limits) : state(limits) {}
  async::Mutex mutex;
  ObservedResourceState state;  // guarded by `mutex`
};
using SharedResourceState = std::shared_ptr<ResourceStateCell>;

// The identity of the request in "Network.requestWillBeSent" / "Fetch.requestPaused" parameters;
// absent without a text "request"."method".
std::optional<RequestVariant> request_variant(const base::json::Value& params);
// The URL's text without its fragment.
std::string network_url_identity(const base::Url& url);

void prune_observed_requests(ObservedResourceState& state);
void prune_observed_responses(ObservedResourceState& state);

// Under an already held lock.
void observe_request_id(ObservedResourceState& state, std::string_view session_id, std::string_view request_id,
                        const base::json::Value& params, bool network_observed);
// false when the parameters carry no "response" object with a valid "url" (nothing recorded).
bool record_response(ObservedResourceState& state, std::string_view session_id, std::string_view request_id,
                     const base::json::Value& params);

// The same, each under one acquisition of the cell's lock.
boost::asio::awaitable<void> observe_request_id(const SharedResourceState& cell, std::string session_id,
                                                std::string request_id, const base::json::Value& params,
                                                bool network_observed);
boost::asio::awaitable<bool> record_response(const SharedResourceState& cell, std::string session_id,
                                             std::string request_id, const base::json::Value& params);

}  // namespace kestrane::chromium::resources
