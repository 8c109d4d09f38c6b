// The host side of the in-page collector: the handshake that makes sure a frame's collector is the one
// built for this host, and the transfer of one frame's observation in checked chunks.
//
//   KESTRANE_CO_TRY_ASSIGN(collector_protocol::CollectorHandshake handshake,
//                          co_await probe_collector_handshake(page, page.session_id(), capture, 65536));
//   KESTRANE_CO_TRY_ASSIGN(browser::ObservedFrame frame,
//                          co_await observe_frame(page, session, frame_id, capture, bounds, content));
//
// Every answer of the collector is untrusted: it is read against its schema and checked against what
// the host sent before anything in it is used.
//
// Thread safety: each call runs on the caller's task and keeps no state; observations of different
// frames (different sessions or frame ids) may run concurrently on one page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/records.hpp"
#include "collector_protocol/chunk_transfer.hpp"
#include "collector_protocol/messages.hpp"
#include "model/id/capture_id.hpp"
#include "model/id/ids.hpp"
#include "model/policy/content.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {

class ChromiumPage;

// The most DOM nodes one observation may ask the collector for.
inline constexpr std::uint64_t kMaximumObservationNodes = 1'000'000;

// Runs the collector's "handshake" in `session_id` and checks the echoes (capture, host build digest,
// requested capabilities). Negotiation on the returned record is the caller's next step.
boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_collector_handshake(
    const ChromiumPage& page, std::string session_id, model::CaptureId capture_id, std::uint64_t maximum_chunk_bytes);

// Hands every closed shadow root of the session's documents (the HTML parser's declarative ones, which
// no in-page recorder sees) to the collector of the document holding it, so the snapshot copies them and
// counts their frames. Returns how many roots a collector recorded.
boost::asio::awaitable<model::Result<std::size_t>> record_closed_shadow_roots(const ChromiumPage& page,
                                                                              std::string session_id);

// The "prepare" argument for one frame.
base::json::Object prepare_command(const model::CaptureId& capture_id, model::FrameId frame_id,
                                   std::uint64_t negotiated_chunk_bytes, const browser::CollectionBounds& bounds,
                                   const model::policy::ContentPolicy& content);

// Handshake, negotiation, prepare, plan, the chunk loop and the release, whatever the loop's outcome.
boost::asio::awaitable<model::Result<browser::ObservedFrame>> observe_frame(
    const ChromiumPage& page, std::string session_id, model::FrameId frame_id, model::CaptureId capture_id,
    browser::CollectionBounds bounds, model::policy::ContentPolicy content);

// Reads, checks and acknowledges every chunk of the plan, then parses and checks the observation.
boost::asio::awaitable<model::Result<browser::ObservedFrame>> collect_frame_observation_with_metadata(
    const ChromiumPage& page, std::string session_id, model::CaptureId capture_id, model::FrameId frame_id,
    std::uint32_t chunks, collector_protocol::ChunkAssembler assembler);

}  // namespace kestrane::chromium::page
