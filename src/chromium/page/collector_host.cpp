/*
 * Drives one frame's observation through the page's collector over DevTools commands. It checks
 * the handshake answer against what was sent, negotiates the protocol and sends a prepare built
 * from the capture bounds and the content policy. It then hands closed shadow roots to the
 * collectors and reads, checks and acknowledges the payload chunk by chunk before releasing it.
 * observe_frame runs these steps in that order through one session id, and the other functions
 * here each cover one step. The collector keeps each prepared payload under its capture and frame
 * ids until release.
 */
#include "chromium/page/collector_host.hpp"

#include <utility>

#include "chromium/collector/host_checks.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/pierced_dom.hpp"
#include "collector_protocol/negotiation.hpp"
#include "collector_protocol/observation.hpp"
#include "model/url_value/redaction.hpp"
#include "model/url_value/sensitive_names.hpp"

namespace kestrane::chromium::page {

// Embedded from record_closed_shadow_root.js. Runs on the root in its own document's main world, so each
// same-process document's collector gets its own roots. A document without a collector (nothing to hand
// over to) answers null.
std::string_view record_closed_shadow_root_script() noexcept;

namespace json = base::json;
using boost::asio::awaitable;
using model::KestraneError;

namespace {

// Turns the command's argument list into the JSON value that collector_call_in_session takes;
// every call site passes the command's method together with this value.
json::Value arguments(const collector_protocol::CollectorCommand& command) { return json::Value(command.arguments); }

// Every node resolved while recording closed roots joins this object group. A single
// Runtime.releaseObjectGroup at the end then frees them all, whether the loop finished or stopped
// early.
constexpr std::string_view kClosedRootGroup = "kestrane-closed-shadow-roots";

}  // namespace

// For each closed shadow root in the pierced DOM, resolves the root to a remote object and runs
// the embedded script with that root as the receiver. A root that fails to resolve with the
// command-level error code is skipped. Any other failure stops the loop, but the object group is
// still released before the error is returned.
awaitable<model::Result<std::size_t>> record_closed_shadow_roots(const ChromiumPage& page, std::string session_id) {
  const CdpClient& client = page.client();
  // The result of the pierced-DOM read passes through prefer_frame_target_error before any error
  // is returned, so a failure here ends the call before any root is resolved.
  KESTRANE_CO_TRY_ASSIGN(PiercedDom dom,
                         co_await page.prefer_frame_target_error(co_await read_pierced_dom(client, session_id)));
  std::size_t recorded = 0;
  std::optional<KestraneError> failure;
  for (std::int64_t root : dom.closed_shadow_roots()) {
    json::Value resolve = json::Object{{"backendNodeId", root}, {"objectGroup", std::string(kClosedRootGroup)}};
    auto resolved = co_await client.command("DOM.resolveNode", std::move(resolve), session_id);
    if (!resolved) {
      // Only this command-level code counts as a node that has gone away. Transport errors and
      // other codes set failure and end the loop.
      if (resolved.error().code == "kestrane.browser.cdp_command") continue;  // left the document meanwhile
      failure = std::move(resolved).error();
      break;
    }
    // The objectId is what lets Runtime.callFunctionOn run the script on this root. A reply
    // without a string objectId is treated as a protocol-shape failure, not skipped.
    const json::Value* object = resolved.value().pointer("/object/objectId");
    if (object == nullptr || !object->as_string()) {
      failure = KestraneError("kestrane.collector.protocol_shape",
                              "closed shadow root could not be resolved in its document");
      break;
    }
    // returnByValue makes the script's answer arrive as a plain JSON value that can be compared
    // with true below. silent stops a thrown exception from pausing execution, but the exception
    // is still reported in exceptionDetails.
    json::Value call = json::Object{{"objectId", *object->as_string()},
                                    {"functionDeclaration", std::string(record_closed_shadow_root_script())},
                                    {"returnByValue", true},
                                    {"silent", true}};
    auto called = co_await client.command("Runtime.callFunctionOn", std::move(call), session_id);
    if (!called) {
      failure = std::move(called).error();
      break;
    }
    // A thrown exception arrives in exceptionDetails and not as a command error, so it is checked
    // separately. A script that returns null because its document has no collector is not an
    // error.
    if (called.value().get("exceptionDetails") != nullptr) {
      failure = KestraneError("kestrane.collector.protocol_shape", "collector refused a closed shadow root");
      break;
    }
    const json::Value* value = called.value().pointer("/result/value");
    // Any answer other than literal true, including null or a missing value, leaves the count
    // unchanged. For example, three roots answering true, null and true give 2.
    if (value != nullptr && *value == json::Value(true)) ++recorded;
  }
  // Runs before the failure check so the group is freed on both paths. Its own result is
  // discarded, so a failed release never replaces the loop's outcome.
  json::Value release = json::Object{{"objectGroup", std::string(kClosedRootGroup)}};
  (void)co_await client.command("Runtime.releaseObjectGroup", std::move(release), session_id);
  if (failure) co_return base::err(std::move(*failure));
  co_return recorded;
}

// Sends the handshake with this host's requested capabilities and build digest, then parses the
// answer against its schema. It fails with kestrane.collector.protocol_shape unless the answer
// names the same capture, echoes the same digest and lists an equal CapabilitySet. Protocol
// version and chunk size are not checked here; negotiate_protocol handles them in observe_frame.
awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_collector_handshake(
    const ChromiumPage& page, std::string session_id, model::CaptureId capture_id, std::uint64_t maximum_chunk_bytes) {
  const collector_protocol::CapabilitySet requested = requested_capabilities();
  const model::ContentDigest& digest = host_build_digest();
  collector_protocol::CollectorCommand command =
      collector_protocol::CollectorCommand::handshake(capture_id, digest, requested, maximum_chunk_bytes);
  KESTRANE_CO_TRY_ASSIGN(json::Value answer, co_await page.collector_call_in_session(
                                                 std::move(session_id), command.method, arguments(command)));
  auto handshake = collector_protocol::collector_handshake_from_value(answer);
  if (!handshake)
    co_return base::err(KestraneError("kestrane.collector.protocol_shape",
                                      "collector handshake is malformed: " + handshake.error().text()));
  // The two capture ids are compared by their string forms.
  if (handshake.value().capture_id.str() != capture_id.str()) {
    co_return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector handshake belongs to another capture"));
  }
  if (handshake.value().host_build_sha256 != digest) {
    co_return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector handshake did not echo the host build digest"));
  }
  if (handshake.value().requested_capabilities != requested) {
    co_return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector handshake changed the requested capabilities"));
  }
  co_return std::move(handshake).value();
}

// Limits come from the bounds' remaining budgets, not from totals. For example, a capture with 4
// frames and 100000 nodes left sends maximumFrames 4 and maximumNodes 100000. maximumChunkBytes is
// the negotiated size, which can differ from the size the bounds requested.
json::Object prepare_command(const model::CaptureId& capture_id, model::FrameId frame_id,
                             std::uint64_t negotiated_chunk_bytes, const browser::CollectionBounds& bounds,
                             const model::policy::ContentPolicy& content) {
  json::Object command{
      {"type", "prepare"},
      {"captureId", capture_id.str()},
      {"frameId", frame_id.value},
      {"frameDepth", bounds.frame_depth},
      {"maximumChunkBytes", negotiated_chunk_bytes},
      {"maximumFrameDepth", bounds.maximum_frame_depth},
      {"maximumFrames", bounds.remaining_frames},
      {"maximumNodes", bounds.remaining_nodes},
      {"maximumPayloadBytes", bounds.remaining_payload_bytes},
      {"preservePasswordValues", content.preserve_password_values},
      {"captureScope", content.scope == model::policy::CaptureScope::Selection ? "selection" : "page"}};
  // Child frames are observed whole even under a selector.
  if (content.selector && bounds.frame_depth == 0) command.push_back("selector", *content.selector);
  // The three optimization flags are copied from the content policy as given.
  command.push_back("removeUnusedCss", content.optimizations.remove_unused_css);
  command.push_back("removeUnusedFonts", content.optimizations.remove_unused_fonts);
  command.push_back("removeHiddenElements", content.optimizations.remove_hidden_elements);
  // The collector keeps a link's text rather than let it take a value from the document's URL that every
  // recorded URL has redacted.
  const model::RedactionPolicy redaction;
  // The query names come from a default-constructed RedactionPolicy, not from the content policy.
  // The endings come from sensitive_name_endings(). Both are sent as JSON arrays of their
  // elements.
  const auto endings = model::sensitive_name_endings();
  command.push_back("sensitiveQueryNames", json::Array(redaction.names().begin(), redaction.names().end()));
  command.push_back("sensitiveQueryNameEndings", json::Array(endings.begin(), endings.end()));
  return command;
}

// Reads sequences 0 through chunks-1 in order: each answer is parsed as an envelope, pushed into
// the assembler and then acknowledged. Any failure returns at once and leaves release to the
// caller. With chunks equal to 0 the loop does nothing, and the call fails because no payload was
// assembled. The result pairs the parsed observation with the plan's encoded byte count.
awaitable<model::Result<browser::ObservedFrame>> collect_frame_observation_with_metadata(
    const ChromiumPage& page, std::string session_id, model::CaptureId capture_id, model::FrameId frame_id,
    std::uint32_t chunks, collector_protocol::ChunkAssembler assembler) {
  std::optional<std::vector<std::uint8_t>> payload;
  for (std::uint32_t sequence = 0; sequence < chunks; ++sequence) {
    collector_protocol::CollectorCommand read =
        collector_protocol::CollectorCommand::read(capture_id, frame_id, sequence);
    KESTRANE_CO_TRY_ASSIGN(json::Value answer,
                           co_await page.collector_call_in_session(session_id, read.method, arguments(read)));
    auto envelope = collector_protocol::chunk_envelope_from_value(answer);
    if (!envelope)
      co_return base::err(KestraneError("kestrane.collector.protocol_shape",
                                        "collector chunk is malformed: " + envelope.error().text()));
    answer = json::Value();  // the byte array is large; keep one copy
    KESTRANE_CO_TRY_ASSIGN(auto pushed, assembler.push(std::move(envelope).value()));
    // The assembler yields a payload only on the chunk that completes it. Earlier pushes return
    // empty and leave payload unset.
    if (pushed) payload = std::move(pushed);
    collector_protocol::CollectorCommand acknowledge =
        collector_protocol::CollectorCommand::acknowledge(capture_id, frame_id, sequence);
    KESTRANE_CO_TRY_ASSIGN(json::Value acknowledged, co_await page.collector_call_in_session(
                                                         session_id, acknowledge.method, arguments(acknowledge)));
    // Only the JSON value true counts as an acknowledgement. An answer of 1 fails here even though
    // JavaScript treats it as truthy.
    if (acknowledged != json::Value(true))
      co_return base::err(
          KestraneError("kestrane.collector.protocol_shape", "collector did not acknowledge a consumed chunk"));
  }
  if (!payload)
    co_return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector ended before its payload was complete"));
  KESTRANE_CO_TRY_ASSIGN(collector_protocol::FrameObservation observation,
                         collector_protocol::frame_observation_from_payload(*payload));
  // The observation is parsed first, and its frame owner paths are validated afterwards; duplicate
  // paths fail as a protocol-shape error.
  KESTRANE_CO_TRY(validate_frame_owner_paths(observation.frame_owners));
  co_return browser::ObservedFrame{std::move(observation), assembler.plan().encoded_bytes()};
}

awaitable<model::Result<browser::ObservedFrame>> observe_frame(const ChromiumPage& page, std::string session_id,
                                                               model::FrameId frame_id, model::CaptureId capture_id,
                                                               browser::CollectionBounds bounds,
                                                               model::policy::ContentPolicy content) {
  // Checked before any page call. For example, 1,000,001 remaining nodes fails with
  // kestrane.input.limit, giving the limit as 1,000,000.
  if (bounds.remaining_nodes > kMaximumObservationNodes) {
    co_return base::err(KestraneError::limit("kestrane.input.limit",
                                             "capture DOM node limit exceeds the supported maximum",
                                             bounds.remaining_nodes, kMaximumObservationNodes));
  }
  KESTRANE_CO_TRY_ASSIGN(collector_protocol::CollectorHandshake handshake,
                         co_await probe_collector_handshake(page, session_id, capture_id, bounds.maximum_chunk_bytes));
  KESTRANE_CO_TRY_ASSIGN(
      collector_protocol::NegotiatedProtocol negotiated,
      collector_protocol::negotiate_protocol(handshake, collector_protocol::kHostProtocolMajor,
                                             collector_protocol::kHostProtocolMinor, bounds.maximum_chunk_bytes));
  collector_protocol::CollectorCommand prepare = collector_protocol::CollectorCommand::prepare(
      prepare_command(capture_id, frame_id, negotiated.maximum_chunk_bytes, bounds, content));
  // Captures by reference so the same prepare can be sent twice. collector_protocol_error turns an
  // error reply into a failure, and it also rejects an error reply whose capture id differs from
  // this one.
  auto prepare_observation = [&page, &session_id, &prepare, &capture_id]() -> awaitable<model::Result<json::Value>> {
    KESTRANE_CO_TRY_ASSIGN(json::Value reply,
                           co_await page.collector_call_in_session(session_id, prepare.method, arguments(prepare)));
    if (std::optional<KestraneError> error = collector_protocol_error(reply, capture_id.str()))
      co_return base::err(std::move(*error));
    co_return reply;
  };
  // The collector checks its limits before the host reads the pierced DOM: that read carries every text
  // node in DevTools replies, and a document past the payload budget would break the connection or time
  // out there instead of failing at its limit. Closed roots only add to the document, so a snapshot
  // without them that fits is taken again with them.
  KESTRANE_CO_TRY_ASSIGN(json::Value prepared, co_await prepare_observation());
  // Recording happens after the first prepare, so a document over its limits has already failed
  // before the pierced DOM is read.
  KESTRANE_CO_TRY_ASSIGN(std::size_t recorded, co_await record_closed_shadow_roots(page, session_id));
  // Prepare is sent again only when at least one root was recorded, so the descriptor matches a
  // snapshot that includes those roots. With zero roots recorded, the first reply is used.
  if (recorded > 0) {
    KESTRANE_CO_TRY_ASSIGN(prepared, co_await prepare_observation());
  }
  KESTRANE_CO_TRY_ASSIGN(collector_protocol::ObservationDescriptor descriptor,
                         collector_protocol::observation_descriptor_from_reply(prepared));
  // The chunk count is copied out before the descriptor is moved into the plan.
  const std::uint32_t chunks = descriptor.chunks;
  // The plan is bounded by the negotiated chunk size and the remaining payload budget. If the
  // descriptor or plan is refused here, the call returns before any read, so no release is sent.
  KESTRANE_CO_TRY_ASSIGN(
      collector_protocol::TransferPlan plan,
      collector_protocol::TransferPlan::create(std::move(descriptor), capture_id, frame_id,
                                               negotiated.maximum_chunk_bytes, bounds.remaining_payload_bytes));
  auto observed = co_await collect_frame_observation_with_metadata(page, session_id, capture_id, frame_id, chunks,
                                                                   collector_protocol::ChunkAssembler(std::move(plan)));
  // Release is sent whether collection succeeded or failed, so the collector drops the payload it
  // stored for this frame. Failures in the handshake, prepare or plan have already returned
  // without a release.
  collector_protocol::CollectorCommand release = collector_protocol::CollectorCommand::release(capture_id, frame_id);
  auto released = co_await page.collector_call_in_session(std::move(session_id), release.method, arguments(release));
  // A collection error takes precedence over a release error. A release error fails only an
  // observation that otherwise succeeded.
  if (!observed) co_return observed;
  if (!released) co_return base::err(std::move(released).error());
  co_return observed;
}

}  // namespace kestrane::chromium::page
