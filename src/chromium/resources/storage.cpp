/*
 * Keeps the byte count of observed response bodies in step while they are captured, refused or
 * finished. The free functions work on ObservedResourceState under a lock the caller holds, and
 * keep state.body_bytes following the stored body lengths: each path that replaces a body first
 * subtracts its old length. Chunks arrive as base64 text through append_observed_data_at or from
 * an intercepted BodyStream through capture_intercepted_response, and both reach
 * append_observed_chunk, which checks the per-response and total limits before storing. A body
 * moves from Streaming to Complete on finish, or to Unavailable or TooLarge on failure or refusal,
 * and the recorder methods wake waiters on the shared Notify after such changes.
 */
#include "chromium/resources/storage.hpp"

#include "base/bytes/base64.hpp"

namespace kestrane::chromium::resources {

namespace json = base::json;
using model::KestraneError;

namespace {

// Clamps at zero, so a body longer than the running count (5 minus 8) gives 0 instead of wrapping.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Clamps at UINT64_MAX; testing a against UINT64_MAX - b avoids computing the overflowing sum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The key's entry (responses first) as its body and stream flags.
struct EntryRef {
  ObservedBody* body = nullptr;
  bool* stream_pending = nullptr;
  // Set when the entry came from the responses; append_observed_chunk prepends into a Complete
  // body only then.
  bool in_records = false;
};

EntryRef find_entry(ObservedResourceState& state, const RequestKey& key) {
  if (auto it = state.records.find(key); it != state.records.end())
    return {&it->second.body, &it->second.stream_pending, true};
  if (auto it = state.requests.find(key); it != state.requests.end())
    return {&it->second.body, &it->second.stream_pending, false};
  return {};
}

const ObservedBody* find_body(const ObservedResourceState& state, const RequestKey& key) {
  if (auto it = state.records.find(key); it != state.records.end()) return &it->second.body;
  if (auto it = state.requests.find(key); it != state.requests.end()) return &it->second.body;
  return nullptr;
}

// Matches the method GET in any letter case, with no request body, over http or https; a missing
// variant disables capture.
bool is_streamable(const std::optional<RequestVariant>& variant, const base::Url& url) {
  if (!variant) return false;
  const std::string& m = variant->method;
  bool get =
      m.size() == 3 && (m[0] == 'G' || m[0] == 'g') && (m[1] == 'E' || m[1] == 'e') && (m[2] == 'T' || m[2] == 't');
  return get && !variant->has_body && (url.scheme() == "http" || url.scheme() == "https");
}

// The body's bytes leave the count; it becomes Unavailable unless refused by a budget.
void give_up(ObservedResourceState& state, EntryRef entry) {
  state.body_bytes = sat_sub(state.body_bytes, body_length(*entry.body));
  if (!std::holds_alternative<BodyTooLarge>(*entry.body)) *entry.body = BodyUnavailable{};
  *entry.stream_pending = false;
}

}  // namespace

// Uses the same code as the stream reader's limit error, so both kinds of refusal are reported
// alike.
KestraneError body_too_large_error(std::uint64_t attempted, std::uint64_t limit) {
  return KestraneError::limit("kestrane.resource.limit", "observed response body exceeds the configured byte limit",
                              attempted, limit);
}

std::uint64_t observed_body_bytes(const ObservedResourceState& state, const RequestKey& key) {
  const ObservedBody* body = find_body(state, key);
  return body ? body_length(*body) : 0;
}

// Room for this key is the smaller of what the total budget leaves after the other bodies and what
// the per-response budget leaves after this one. Example: total limit 100, body_bytes 70, existing
// 20 gives others 50 and total room 50; a per-response limit of 30 leaves 10, so the result is 10.
std::uint64_t available_append_bytes(const ObservedResourceState& state, const RequestKey& key) {
  std::uint64_t existing = observed_body_bytes(state, key);
  std::uint64_t others = sat_sub(state.body_bytes, existing);
  return std::min(sat_sub(state.limits.maximum_total_resource_bytes, others),
                  sat_sub(state.limits.maximum_resource_bytes, existing));
}

void append_observed_chunk(ObservedResourceState& state, const RequestKey& key,
                           std::optional<std::span<const std::uint8_t>> chunk, std::uint64_t length, bool prepend) {
  EntryRef entry = find_entry(state, key);
  std::uint64_t existing = entry.body ? body_length(*entry.body) : 0;
  // attempted is this body's size after the chunk, new_total the page-wide count after it.
  // Example: existing 20, length 15, body_bytes 70 gives attempted 35, others 50, new_total 85.
  std::uint64_t attempted = sat_add(existing, length);
  std::uint64_t others = sat_sub(state.body_bytes, existing);
  std::uint64_t new_total = sat_add(others, attempted);

  std::optional<BodyTooLarge> refused;
  // The per-response limit is tested first, so its numbers are the ones recorded when both limits
  // are exceeded.
  if (attempted > state.limits.maximum_resource_bytes) {
    refused = BodyTooLarge{attempted, state.limits.maximum_resource_bytes};
  } else if (new_total > state.limits.maximum_total_resource_bytes) {
    refused = BodyTooLarge{new_total, state.limits.maximum_total_resource_bytes};
  }
  if (refused) {
    // The refused body's bytes leave the count even when the key has no entry, since body_bytes is
    // set to others.
    state.body_bytes = others;
    if (entry.body) *entry.body = *refused;
    return;
  }
  // A size-only call (chunk is nullopt) or an unknown key ends here once the limits pass; nothing
  // is counted.
  if (!chunk || !entry.body) return;

  bool took = false;
  // Streaming bodies take chunks at either end. A Complete body takes only prepended data, and
  // only on the response side; any other body drops the chunk, and the count does not grow.
  if (auto* streaming = std::get_if<BodyStreaming>(entry.body)) {
    if (prepend)
      streaming->bytes.insert(streaming->bytes.begin(), chunk->begin(), chunk->end());
    else
      streaming->bytes.insert(streaming->bytes.end(), chunk->begin(), chunk->end());
    took = true;
  } else if (auto* complete = std::get_if<BodyComplete>(entry.body); complete && entry.in_records && prepend) {
    // A new buffer holding the chunk and then the old bytes replaces the shared one, which
    // complete_body may already have handed out.
    auto joined = std::make_shared<Bytes>(chunk->begin(), chunk->end());
    if (complete->bytes) joined->insert(joined->end(), complete->bytes->begin(), complete->bytes->end());
    complete->bytes = std::move(joined);
    took = true;
  }
  // The count grows only when the bytes were stored.
  if (took) state.body_bytes = new_total;
}

void append_observed_bytes_at(ObservedResourceState& state, const RequestKey& key, std::span<const std::uint8_t> bytes,
                              bool prepend) {
  append_observed_chunk(state, key, bytes, bytes.size(), prepend);
}

std::uint64_t base64_decoded_estimate(std::string_view text) {
  std::uint64_t n = text.size();
  std::uint64_t padding = 0;
  if (n >= 2 && text[n - 1] == '=' && text[n - 2] == '=')
    padding = 2;
  else if (n >= 1 && text[n - 1] == '=')
    padding = 1;
  // Rounds the length up to whole 4-character groups of 3 bytes each, minus the trailing padding.
  // Example: "QUI=" gives 3 - 1 = 2; a 5-character text counts as two groups, 6. Characters that
  // do not decode are still counted.
  return sat_sub(3 * ((n + 3) / 4), padding);
}

boost::asio::awaitable<model::Result<void>> append_observed_data_at(const SharedResourceState& cell, RequestKey key,
                                                                    std::string_view base64, bool prepend) {
  std::uint64_t estimate = base64_decoded_estimate(base64);
  {
    auto guard = co_await cell->mutex.lock();
    // The lock is released while decoding, so the room can change before the append;
    // append_observed_chunk checks the limits again against the real size.
    if (available_append_bytes(cell->state, key) < estimate) {
      // Records the refusal from the estimate alone: the body turns TooLarge without being
      // decoded, and the call still succeeds.
      append_observed_chunk(cell->state, key, std::nullopt, estimate, prepend);
      co_return model::Result<void>();
    }
  }
  auto decoded = base::base64_decode(base64);
  if (!decoded)
    co_return base::err(KestraneError("kestrane.resource.decode",
                                      "streamed response body contains invalid base64: " + decoded.error().message()));
  auto guard = co_await cell->mutex.lock();
  append_observed_bytes_at(cell->state, key, decoded.value(), prepend);
  co_return model::Result<void>();
}

bool begin_observed_stream(ObservedResourceState& state, const RequestKey& key) {
  if (auto it = state.requests.find(key); it != state.requests.end()) {
    ObservedRequest& request = it->second;
    // Requests are checked before responses here; a request needs at least one URL, and its last
    // URL decides streamability.
    if (request.stream_attempted || request.urls.empty() || !is_streamable(request.variant, request.urls.back()))
      return false;
    // stream_attempted makes the decision one-shot: a later call for the same key returns false.
    request.stream_attempted = true;
    request.stream_pending = true;
    return true;
  }
  if (auto it = state.records.find(key); it != state.records.end()) {
    ObservedResponse& response = it->second;
    if (response.stream_attempted || !is_streamable(response.request_variant, response.url)) return false;
    // The old body's bytes leave the count and an empty Streaming body replaces it, so capture
    // starts from zero.
    state.body_bytes = sat_sub(state.body_bytes, body_length(response.body));
    response.body = BodyStreaming{};
    response.stream_attempted = true;
    response.stream_pending = true;
    return true;
  }
  return false;
}

void update_observed_completion(ObservedResourceState& state, std::string_view session_id, const json::Value& params,
                                bool finished) {
  const auto* request_id = params["requestId"].as_string();
  if (!request_id) return;
  RequestKey key = request_key(session_id, *request_id);
  if (auto it = state.records.find(key); it != state.records.end()) {
    ObservedResponse& response = it->second;
    response.finished = finished;
    response.failed = !finished;
    if (finished) {
      response.stream_pending = false;
      // Only a streamed response keeps its body: Streaming becomes Complete by moving the bytes,
      // so body_bytes is unchanged, and other states such as TooLarge stay. A response that was
      // never streamed becomes Unavailable.
      if (response.stream_attempted) {
        if (auto* streaming = std::get_if<BodyStreaming>(&response.body))
          response.body = BodyComplete{std::make_shared<const Bytes>(std::move(streaming->bytes))};
      } else {
        response.body = BodyUnavailable{};
      }
    } else {
      // On failure the bytes leave the count, and even a TooLarge body becomes Unavailable, unlike
      // in give_up.
      state.body_bytes = sat_sub(state.body_bytes, body_length(response.body));
      response.body = BodyUnavailable{};
      response.stream_pending = false;
    }
    return;
  }
  // A finished load with no response record leaves the request alone; only a failed one is marked
  // and released.
  if (finished) return;
  if (auto it = state.requests.find(key); it != state.requests.end()) {
    it->second.failed = true;
    give_up(state, EntryRef{&it->second.body, &it->second.stream_pending, false});
  }
}

void mark_observed_body_unavailable(ObservedResourceState& state, const RequestKey& key) {
  EntryRef entry = find_entry(state, key);
  if (entry.body) give_up(state, entry);
}

// True only while a service-worker response has begun streaming and holds no byte yet; a chunk, a
// finish or a refusal ends it.
bool service_worker_body_pending(const ObservedResourceState& state, const RequestKey& key) {
  auto it = state.records.find(key);
  if (it == state.records.end()) return false;
  const ObservedResponse& response = it->second;
  const auto* streaming = std::get_if<BodyStreaming>(&response.body);
  return response.from_service_worker && response.stream_attempted && streaming && streaming->bytes.empty();
}

// Streaming becomes Complete by moving its vector into a shared buffer, and later calls return
// that same buffer. Unavailable and TooLarge turn into errors, TooLarge carrying its recorded
// attempted size and limit.
model::Result<SharedBytes> complete_body(ObservedBody& body) {
  if (auto* streaming = std::get_if<BodyStreaming>(&body)) {
    auto shared = std::make_shared<const Bytes>(std::move(streaming->bytes));
    body = BodyComplete{shared};
    return SharedBytes(shared);
  }
  if (auto* complete = std::get_if<BodyComplete>(&body)) return complete->bytes;
  if (std::holds_alternative<BodyUnavailable>(body))
    return base::err(KestraneError("kestrane.resource.load", "observed response bytes are unavailable"));
  const auto& too_large = std::get<BodyTooLarge>(body);
  return base::err(body_too_large_error(too_large.attempted, too_large.limit));
}

boost::asio::awaitable<bool> ObservedResourceRecorder::begin_stream(std::string session_id, std::string request_id,
                                                                    const json::Value& paused_params) const {
  bool begun = false;
  {
    // One lock covers both steps, so the request is registered before its streamability is judged;
    // waiters are woken even when capture is declined.
    auto guard = co_await state_->mutex.lock();
    observe_request_id(state_->state, session_id, request_id, paused_params, false);
    begun = begin_observed_stream(state_->state, request_key(session_id, request_id));
  }
  changed_->notify_waiters();
  co_return begun;
}

boost::asio::awaitable<model::Result<SharedBytes>> ObservedResourceRecorder::capture_intercepted_response(
    RequestKey key, browser::BodyStream& body) const {
  for (;;) {
    std::optional<model::Result<browser::ByteChunk>> item = co_await body.next();
    if (!item) break;
    if (!*item) {
      KestraneError error = std::move(*item).error();
      const json::Value* attempted = error.detail("attempted");
      const json::Value* limit = error.detail("limit");
      // A limit error such as read_stream sends carries attempted and limit details; copying them
      // into a TooLarge body lets later readers see the same refusal. Other errors leave the body
      // as it is.
      if (error.code == "kestrane.resource.limit" && attempted && limit && attempted->as_u64() && limit->as_u64()) {
        {
          auto guard = co_await state_->mutex.lock();
          EntryRef entry = find_entry(state_->state, key);
          if (entry.body) {
            state_->state.body_bytes = sat_sub(state_->state.body_bytes, body_length(*entry.body));
            *entry.body = BodyTooLarge{*attempted->as_u64(), *limit->as_u64()};
            *entry.stream_pending = false;
          }
        }
        changed_->notify_waiters();
      }
      co_return base::err(std::move(error));
    }
    std::optional<BodyTooLarge> refused;
    {
      auto guard = co_await state_->mutex.lock();
      // Each chunk passes the same limit check as other appends; a refusal shows as the body
      // turning TooLarge, which ends the capture with an error.
      append_observed_bytes_at(state_->state, key, item->value(), false);
      EntryRef entry = find_entry(state_->state, key);
      if (entry.body)
        if (auto* too_large = std::get_if<BodyTooLarge>(entry.body)) refused = *too_large;
    }
    if (refused) {
      changed_->notify_waiters();
      co_return base::err(body_too_large_error(refused->attempted, refused->limit));
    }
  }
  // Remains the result if the key's entry vanished while the body was being read.
  model::Result<SharedBytes> out = base::err(
      KestraneError("kestrane.resource.load", "observed response identity was lost while buffering its body"));
  {
    auto guard = co_await state_->mutex.lock();
    EntryRef entry = find_entry(state_->state, key);
    if (entry.body) out = complete_body(*entry.body);
  }
  changed_->notify_waiters();
  co_return out;
}

boost::asio::awaitable<void> ObservedResourceRecorder::reject_stream(RequestKey key) const {
  {
    auto guard = co_await state_->mutex.lock();
    mark_observed_body_unavailable(state_->state, key);
  }
  changed_->notify_waiters();
}

boost::asio::awaitable<void> ObservedResourceRecorder::reject_intercepted_response(
    RequestKey key, std::unique_ptr<browser::BodyStream> body) const {
  // When the stream is a ChannelBodyStream, dropping it first releases its receiver, so a
  // read_stream task sending into it finds the consumer gone and stops.
  body.reset();
  co_await reject_stream(std::move(key));
}

}  // namespace kestrane::chromium::resources
