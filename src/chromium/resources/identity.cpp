/*
 * Keeps one page's record of observed requests and responses in two maps keyed by (session id,
 * request id). Each map has a FIFO deque of (key, sequence) pairs that drives oldest-first
 * pruning. observe_request_id creates or updates a pending request entry, appending redirect URLs
 * and resetting the body when the network reports the request again. record_response moves that
 * entry's URLs, identity and body into a response record and erases the request. Both maps share
 * one body_bytes counter, which every reset, replacement and pruned entry lowers. The coroutine
 * overloads run the same work under the cell's async mutex; the plain ones expect the caller to
 * hold it.
 */
#include "chromium/resources/identity.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/bytes/hex.hpp"

namespace kestrane::chromium::resources {

namespace json = base::json;

namespace {

// Subtraction clamped at zero, so the shared byte counter cannot wrap; for example, 3 minus 5
// gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Copies params[key] when it is a JSON string; a missing or non-string member yields nullopt.
std::optional<std::string> text_member(const json::Value& params, std::string_view key) {
  if (const auto* s = params[key].as_string()) return *s;
  return std::nullopt;
}

// Evicts entries oldest first until the map holds at most kMaxObservedEntries, stopping early if
// the deque runs out. The deque may still hold pairs whose key was erased or re-inserted under a
// newer sequence. Such pairs are dropped without touching the map, so only the pair matching an
// entry's current sequence can evict it. Each evicted entry's body length is released from the
// shared counter.
template <class Map>
void prune(Map& map, std::deque<std::pair<RequestKey, std::uint64_t>>& order, std::uint64_t& body_bytes) {
  while (map.size() > kMaxObservedEntries && !order.empty()) {
    auto [key, sequence] = std::move(order.front());
    order.pop_front();
    auto it = map.find(key);
    if (it == map.end() || it->second.sequence != sequence) continue;  // stale pair
    body_bytes = saturating_sub(body_bytes, body_length(it->second.body));
    map.erase(it);
  }
}

}  // namespace

// Streaming bodies count their buffered bytes and Complete ones their shared buffer, or 0 when the
// pointer is null. Unavailable and TooLarge count 0, so only the first two weigh on the budget.
std::uint64_t body_length(const ObservedBody& body) {
  if (const auto* s = std::get_if<BodyStreaming>(&body)) return s->bytes.size();
  if (const auto* c = std::get_if<BodyComplete>(&body)) return c->bytes ? c->bytes->size() : 0;
  return 0;
}

std::string debug_string(const ObservedBody& body) {
  if (std::holds_alternative<BodyStreaming>(body)) return "Streaming(" + std::to_string(body_length(body)) + " bytes)";
  if (std::holds_alternative<BodyComplete>(body)) return "Complete(" + std::to_string(body_length(body)) + " bytes)";
  if (std::holds_alternative<BodyUnavailable>(body)) return "Unavailable";
  // The three checks above leave only BodyTooLarge, so std::get here cannot throw.
  const auto& t = std::get<BodyTooLarge>(body);
  return "TooLarge { attempted: " + std::to_string(t.attempted) + ", limit: " + std::to_string(t.limit) + " }";
}

// Copies both views, so the key owns its strings while it sits in the maps.
RequestKey request_key(std::string_view session_id, std::string_view request_id) {
  return RequestKey{std::string(session_id), std::string(request_id)};
}

std::string debug_string(const RequestVariant& variant) {
  return "RequestVariant { method: \"" + variant.method + "\", has_body: " + (variant.has_body ? "true" : "false") +
         ", headers_digest: " + base::hex_encode(variant.headers_digest) + " }";
}

// Sequences start at 1 on a fresh state and stop at UINT64_MAX instead of wrapping to 0; once
// saturated, later entries share that value.
std::uint64_t ObservedResourceState::next_sequence() {
  if (sequence != UINT64_MAX) ++sequence;
  return sequence;
}

std::string debug_string(const ObservedResourceState& state) {
  return "ObservedResourceState { limits: " + browser::debug_string(state.limits) +
         ", sequence: " + std::to_string(state.sequence) + ", body_bytes: " + std::to_string(state.body_bytes) +
         ", requests: " + std::to_string(state.requests.size()) +
         ", request_order: " + std::to_string(state.request_order.size()) +
         ", records: " + std::to_string(state.records.size()) + ", order: " + std::to_string(state.order.size()) +
         ", error: " + (state.error ? state.error->to_string() : std::string("None")) + " }";
}

// Needs a "request" object with a text "method", otherwise nullopt. has_body is true when
// "hasPostData" is exactly true or when any "postData" member exists. So
// {"hasPostData":false,"postData":""} still counts as a body.
std::optional<RequestVariant> request_variant(const json::Value& params) {
  const json::Value& request = params["request"];
  if (!request.is_object()) return std::nullopt;
  const auto* method = request["method"].as_string();
  if (!method) return std::nullopt;
  RequestVariant variant;
  variant.method = *method;
  const json::Value& has_post = request["hasPostData"];
  variant.has_body = has_post.as_bool() == std::optional<bool>(true) || request.get("postData") != nullptr;

  std::vector<std::pair<std::string, std::string>> headers;
  // Only string-valued headers are kept. Names are lowercased but values keep their case, so
  // "Accept":"x" matches "ACCEPT":"x" but not "Accept":"X".
  if (const json::Object* object = request["headers"].as_object()) {
    for (const auto& [name, value] : *object) {
      if (const auto* text = value.as_string()) headers.emplace_back(base::ascii_lower(name), *text);
    }
  }
  // Sorting the (name, value) pairs makes the digest independent of header order in the JSON;
  // duplicate lowercased names both stay, ordered by value.
  std::sort(headers.begin(), headers.end());
  base::Sha256 hasher;
  static constexpr std::uint8_t zero = 0x00;
  static constexpr std::uint8_t high = 0xFF;
  // Each header is fed as name, 0x00, value, 0xFF, so {"ab":"c"} and {"a":"bc"} hash differently.
  // With no headers the digest is SHA-256 of empty input.
  for (const auto& [name, value] : headers) {
    hasher.update(name);
    hasher.update(std::span<const std::uint8_t>(&zero, 1));
    hasher.update(value);
    hasher.update(std::span<const std::uint8_t>(&high, 1));
  }
  variant.headers_digest = hasher.finish();
  return variant;
}

std::string network_url_identity(const base::Url& url) { return url.href_without_fragment(); }

// Requests and responses share body_bytes, so pruning either map releases from the same budget.
void prune_observed_requests(ObservedResourceState& state) {
  prune(state.requests, state.request_order, state.body_bytes);
}

void prune_observed_responses(ObservedResourceState& state) { prune(state.records, state.order, state.body_bytes); }

void observe_request_id(ObservedResourceState& state, std::string_view session_id, std::string_view request_id,
                        const json::Value& params, bool network_observed) {
  // Does nothing unless params carries a parsable string at /request/url.
  const json::Value* url_value = params.pointer("/request/url");
  if (!url_value || !url_value->as_string()) return;
  auto url = base::Url::parse(*url_value->as_string());
  if (!url) return;
  std::optional<RequestVariant> variant = request_variant(params);
  std::optional<std::string> frame_id = text_member(params, "frameId");
  RequestKey key = request_key(session_id, request_id);

  // A paused-request report for a key whose response is already recorded is ignored, so it cannot
  // start a new pending entry for an answered request.
  if (!network_observed && state.records.count(key)) return;

  ObservedRequest* entry = nullptr;
  // An existing entry keeps its first sequence, so redirect hops do not move it later in the
  // pruning order.
  if (auto it = state.requests.find(key); it != state.requests.end()) {
    entry = &it->second;
    if (network_observed && entry->network_observed) {
      // A redirect hop of a request the browser already announced: its body starts again.
      state.body_bytes = saturating_sub(state.body_bytes, body_length(entry->body));
      entry->body = BodyStreaming{};
      entry->stream_attempted = false;
      entry->stream_pending = false;
    }
  } else {
    // The sequence is read out before created is moved into the map, and the matching pair goes to
    // the back of request_order.
    ObservedRequest created;
    created.sequence = state.next_sequence();
    created.frame_id = frame_id;
    created.network_observed = network_observed;
    std::uint64_t sequence = created.sequence;
    entry = &state.requests.emplace(key, std::move(created)).first->second;
    state.request_order.emplace_back(key, sequence);
  }

  // The browser's network events and its request pauses report different header sets for one request
  // (a paused image request carries "Accept", its network event does not). Once the network has reported
  // the request its view is kept, so two identical requests never differ by which report came last.
  const bool keep_network_variant = entry->network_observed && !network_observed;
  entry->network_observed = entry->network_observed || network_observed;
  // The first non-empty frame id wins; later reports never overwrite it.
  if (!entry->frame_id) entry->frame_id = frame_id;
  // The stored identity is replaced even by nullopt when this report has no text method, unless
  // the network's view is being kept.
  if (!keep_network_variant) entry->variant = std::move(variant);
  // A URL is appended only when it differs from the last one ignoring the fragment: reports A, B,
  // B#frag give [A, B].
  if (entry->urls.empty() || network_url_identity(entry->urls.back()) != network_url_identity(*url))
    entry->urls.push_back(std::move(url).value());
  prune_observed_requests(state);
}

bool record_response(ObservedResourceState& state, std::string_view session_id, std::string_view request_id,
                     const json::Value& params) {
  // Returns false and records nothing unless "response" is an object whose "url" is a parsable
  // string.
  const json::Value& response = params["response"];
  if (!response.is_object()) return false;
  const auto* url_text = response["url"].as_string();
  if (!url_text) return false;
  auto url = base::Url::parse(*url_text);
  if (!url) return false;

  ObservedResponse record;
  record.session_id = std::string(session_id);
  record.request_id = std::string(request_id);
  record.frame_id = text_member(params, "frameId");
  record.url = std::move(url).value();
  // Status defaults to 200. A JSON number in 0..65535 is truncated toward zero (404.9 gives 404);
  // negatives, larger values and strings leave 200.
  record.status = 200;
  if (auto number = response["status"].as_double(); number && *number >= 0 && *number <= 65535)
    record.status = static_cast<std::uint16_t>(*number);
  // An empty "mimeType" is treated as absent.
  if (const auto* mime = response["mimeType"].as_string(); mime && !mime->empty()) record.media_type = *mime;
  record.from_service_worker = response["fromServiceWorker"].as_bool() == std::optional<bool>(true);

  RequestKey key = request_key(session_id, request_id);
  // A pending request hands over its URL chain, identity, body and stream flags, then is erased.
  // The bytes move with the body, so body_bytes is unchanged. Its request_order pair becomes
  // stale, and prune skips it.
  if (auto it = state.requests.find(key); it != state.requests.end()) {
    ObservedRequest& request = it->second;
    record.request_urls = std::move(request.urls);
    record.request_variant = std::move(request.variant);
    record.body = std::move(request.body);
    record.stream_attempted = request.stream_attempted;
    record.stream_pending = request.stream_pending;
    state.requests.erase(it);
  } else {
    record.request_urls = {record.url};
    record.body = BodyUnavailable{};
  }
  record.sequence = state.next_sequence();
  std::uint64_t sequence = record.sequence;
  // A repeated response for a key overwrites the old record. The old record's body bytes are
  // released first. Its order pair becomes stale because the sequence changed, and the new pair
  // goes to the back.
  auto [it, inserted] = state.records.try_emplace(key);
  if (!inserted) state.body_bytes = saturating_sub(state.body_bytes, body_length(it->second.body));
  it->second = std::move(record);
  state.order.emplace_back(std::move(key), sequence);
  prune_observed_responses(state);
  return true;
}

// The lock is held for the whole synchronous call. The ids are taken by value so they survive the
// suspension, but params is a reference the caller must keep alive until the coroutine finishes.
boost::asio::awaitable<void> observe_request_id(const SharedResourceState& cell, std::string session_id,
                                                std::string request_id, const json::Value& params,
                                                bool network_observed) {
  auto guard = co_await cell->mutex.lock();
  observe_request_id(cell->state, session_id, request_id, params, network_observed);
}

boost::asio::awaitable<bool> record_response(const SharedResourceState& cell, std::string session_id,
                                             std::string request_id, const json::Value& params) {
  auto guard = co_await cell->mutex.lock();
  co_return record_response(cell->state, session_id, request_id, params);
}

}  // namespace kestrane::chromium::resources
