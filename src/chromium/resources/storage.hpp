// Body storage of the observed-resource record: bodies grow chunk by chunk under a per-response and a
// per-page byte budget. A budget never fails a write: the body becomes TooLarge (its bytes leave the
// count) and the error appears only when somebody asks for the bytes.
//
// The key's entry is looked up in the responses first, then in the requests (begin_observed_stream
// alone looks at the requests first). Byte arithmetic saturates.
//
// Thread safety: the functions taking ObservedResourceState& run under the cell's lock, held by the
// caller; the ones taking the cell lock it themselves. ObservedResourceRecorder is a cloneable handle
// for the request interception's tasks on any runtime thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"
#include "browser/body_stream.hpp"
#include "chromium/resources/identity.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::resources {

using SharedNotify = std::shared_ptr<async::Notify>;

std::uint64_t observed_body_bytes(const ObservedResourceState& state, const RequestKey& key);
std::uint64_t available_append_bytes(const ObservedResourceState& state, const RequestKey& key);
// Counts `length` against both budgets; a refused chunk turns the body into TooLarge. Never fails.
void append_observed_chunk(ObservedResourceState& state, const RequestKey& key,
                           std::optional<std::span<const std::uint8_t>> chunk, std::uint64_t length, bool prepend);
void append_observed_bytes_at(ObservedResourceState& state, const RequestKey& key, std::span<const std::uint8_t> bytes,
                              bool prepend);
// The decoded size of a base64 text, estimated from its length and padding.
std::uint64_t base64_decoded_estimate(std::string_view text);
// Sizes the chunk before decoding it (a chunk that cannot fit is never decoded); fails only on
// invalid base64 ("kestrane.resource.decode").
boost::asio::awaitable<model::Result<void>> append_observed_data_at(const SharedResourceState& cell, RequestKey key,
                                                                    std::string_view base64, bool prepend);
// Whether a body is to be captured for the key (a plain GET over http or https not attempted before).
bool begin_observed_stream(ObservedResourceState& state, const RequestKey& key);
// The end of a response's loading; reads "requestId" of the event parameters.
void update_observed_completion(ObservedResourceState& state, std::string_view session_id,
                                const base::json::Value& params, bool finished);
void mark_observed_body_unavailable(ObservedResourceState& state, const RequestKey& key);
bool service_worker_body_pending(const ObservedResourceState& state, const RequestKey& key);
// Finishes a body in place (no copy) and hands out a second handle to its bytes.
model::Result<SharedBytes> complete_body(ObservedBody& body);

model::KestraneError body_too_large_error(std::uint64_t attempted, std::uint64_t limit);

// What the request interception stores intercepted bodies through.
class ObservedResourceRecorder {
 public:
  ObservedResourceRecorder(SharedResourceState state, SharedNotify changed)
      : state_(std::move(state)), changed_(std::move(changed)) {}

  // Registers or refreshes the paused request, then decides whether its body is to be captured.
  boost::asio::awaitable<bool> begin_stream(std::string session_id, std::string request_id,
                                            const base::json::Value& paused_params) const;
  // Stores every chunk of `body` (opened with the per-response limit) and finishes it.
  boost::asio::awaitable<model::Result<SharedBytes>> capture_intercepted_response(RequestKey key,
                                                                                  browser::BodyStream& body) const;
  boost::asio::awaitable<void> reject_stream(RequestKey key) const;
  boost::asio::awaitable<void> reject_intercepted_response(RequestKey key,
                                                           std::unique_ptr<browser::BodyStream> body) const;

 private:
  SharedResourceState state_;
  SharedNotify changed_;
};

}  // namespace kestrane::chromium::resources
