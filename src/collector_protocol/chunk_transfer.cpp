/*
 * Rebuilds an observation payload from numbered chunks against a plan checked up front.
 * TransferPlan::create matches a descriptor to the expected capture and frame, the chunk size
 * limit, the remaining payload budget and the chunk count implied by its byte length. The
 * assembler takes ownership of that plan, and push accepts chunks only in order. push checks
 * ownership, the declared total, the envelope, and the exact length the plan assigns to that
 * position before appending. After the last chunk it compares the total length and SHA-256 with
 * the plan and hands the buffer out once, marking the transfer complete.
 */
#include "collector_protocol/chunk_transfer.hpp"

#include "base/bytes/crc32.hpp"
#include "base/bytes/sha256.hpp"

namespace kestrane::collector_protocol {

using model::KestraneError;

namespace {}  // namespace

model::Result<TransferPlan> TransferPlan::create(ObservationDescriptor descriptor,
                                                 const model::CaptureId& expected_capture,
                                                 model::FrameId expected_frame, std::uint64_t maximum_chunk_bytes,
                                                 std::uint64_t payload_budget) {
  // The owner is checked before limits, so a stray descriptor is reported as belonging to another
  // capture or frame.
  if (descriptor.capture_id != expected_capture || descriptor.frame_id != expected_frame) {
    return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector descriptor belongs to another capture or frame"));
  }
  if (maximum_chunk_bytes == 0) {
    return base::err(
        KestraneError("kestrane.collector.chunk_limit", "collector chunk limit must be greater than zero"));
  }
  if (descriptor.encoded_bytes > payload_budget) {
    return base::err(
        KestraneError("kestrane.collector.payload_limit", "collector descriptor exceeds the remaining capture limit")
            .with_detail("encodedBytes", descriptor.encoded_bytes)
            .with_detail("limit", payload_budget));
  }
  // This is a ceiling division: 10 bytes with a 4-byte limit gives 2 remainder 2, hence 3 chunks.
  std::uint64_t q = descriptor.encoded_bytes / maximum_chunk_bytes;
  if (descriptor.encoded_bytes % maximum_chunk_bytes != 0) ++q;
  // The chunk count has to fit the protocol's 32-bit counter before it is narrowed.
  if (q > 0xFFFFFFFFull) {
    return base::err(KestraneError("kestrane.collector.chunk_total",
                                   "collector payload requires more chunks than the protocol can address")
                         .with_detail("declared", descriptor.chunks)
                         .with_detail("expected", q));
  }
  // An empty payload still travels as one chunk of 0 bytes.
  const auto expected = static_cast<std::uint32_t>(q == 0 ? 1 : q);
  if (descriptor.chunks != expected) {
    return base::err(KestraneError("kestrane.collector.chunk_total",
                                   "collector descriptor chunk count does not match its encoded bytes")
                         .with_detail("declared", descriptor.chunks)
                         .with_detail("expected", expected));
  }
  TransferPlan plan;
  plan.capture_id_ = std::move(descriptor.capture_id);
  plan.frame_id_ = descriptor.frame_id;
  plan.encoded_bytes_ = descriptor.encoded_bytes;
  plan.payload_digest_ = descriptor.payload_sha256;
  plan.maximum_chunk_bytes_ = maximum_chunk_bytes;
  plan.chunks_ = expected;
  return plan;
}

std::uint64_t TransferPlan::planned_length(std::uint32_t sequence) const {
  // For 10 bytes in 4-byte chunks (3 chunks), sequences 0 and 1 get 4 and sequence 2 gets 10 - 4*2
  // = 2. For an empty payload, chunk 0 gets 0 - 4*0 = 0.
  if (static_cast<std::uint64_t>(sequence) + 1 < chunks_) return maximum_chunk_bytes_;
  return encoded_bytes_ - maximum_chunk_bytes_ * (static_cast<std::uint64_t>(chunks_) - 1);
}

model::Result<void> ChunkEnvelope::validate(std::uint64_t byte_limit) const {
  // A total of zero is refused on its own, because no sequence could fall inside it.
  if (total == 0 || sequence >= total) {
    return base::err(
        KestraneError("kestrane.collector.chunk_sequence", "collector chunk sequence is outside the declared range"));
  }
  // The declared length is compared with the actual bytes before the CRC-32 is computed over them.
  if (payload.size() != payload_length) {
    return base::err(
        KestraneError("kestrane.collector.chunk_length", "collector chunk payload length does not match its envelope"));
  }
  if (payload_length > byte_limit) {
    return base::err(
        KestraneError("kestrane.collector.chunk_limit", "collector chunk exceeds the negotiated byte limit"));
  }
  if (base::crc32(payload) != payload_crc32) {
    return base::err(
        KestraneError("kestrane.collector.chunk_checksum", "collector chunk checksum does not match its payload"));
  }
  return {};
}

model::Result<std::optional<std::vector<std::uint8_t>>> ChunkAssembler::push(ChunkEnvelope chunk) {
  if (chunk.capture_id != plan_.capture_id() || chunk.frame_id != plan_.frame_id()) {
    return base::err(
        KestraneError("kestrane.collector.chunk_owner", "collector chunk belongs to another capture or frame"));
  }
  if (chunk.total != plan_.chunks()) {
    return base::err(KestraneError("kestrane.collector.chunk_total",
                                   "collector chunk count does not match the validated transfer plan")
                         .with_detail("declared", chunk.total)
                         .with_detail("expected", plan_.chunks()));
  }
  // The negotiated maximum chunk size serves as the per-chunk byte limit.
  KESTRANE_TRY(chunk.validate(plan_.maximum_chunk_bytes()));
  // Once complete, every further chunk is refused. A refused chunk leaves all state untouched, so
  // it can be pushed again.
  if (complete_ || chunk.sequence != next_sequence_) {
    return base::err(KestraneError("kestrane.collector.chunk_sequence", "collector chunks must arrive in sequence"));
  }
  const std::uint64_t planned = plan_.planned_length(chunk.sequence);
  // Each position has exactly one acceptable length, so a short middle chunk is refused even when
  // it is under the limit.
  if (chunk.payload_length != planned) {
    return base::err(KestraneError("kestrane.collector.chunk_length",
                                   "collector chunk length does not match the validated transfer plan")
                         .with_detail("actual", chunk.payload_length)
                         .with_detail("expected", planned));
  }
  const std::uint64_t size = received_.size();
  // This overflow guard runs before the addition below.
  if (size > UINT64_MAX - planned) {
    return base::err(
        KestraneError("kestrane.collector.payload_limit", "collector payload length exceeds the host address space"));
  }
  const std::uint64_t new_size = size + planned;
  if (new_size > plan_.encoded_bytes()) {
    return base::err(
        KestraneError("kestrane.collector.payload_limit", "collector payload exceeds the validated transfer plan")
            .with_detail("attempted", new_size)
            .with_detail("limit", plan_.encoded_bytes()));
  }
  // The whole payload was checked against the capture's budget when the plan was made: room for it at
  // once spares a copy and fresh pages at every doubling.
  if (received_.capacity() < plan_.encoded_bytes()) received_.reserve(plan_.encoded_bytes());
  received_.insert(received_.end(), chunk.payload.begin(), chunk.payload.end());
  ++next_sequence_;
  // An empty optional tells the caller to send the next sequence.
  if (next_sequence_ < plan_.chunks()) return std::optional<std::vector<std::uint8_t>>();

  // These final checks run after the chunk was appended and next_sequence_ equals the chunk count,
  // so their failures come after acceptance.
  if (received_.size() != plan_.encoded_bytes()) {
    return base::err(KestraneError("kestrane.collector.chunk_length",
                                   "collector payload length does not match the validated transfer plan")
                         .with_detail("actual", static_cast<std::uint64_t>(received_.size()))
                         .with_detail("expected", plan_.encoded_bytes()));
  }
  if (base::sha256(received_) != plan_.payload_digest().bytes()) {
    return base::err(
        KestraneError("kestrane.collector.payload_checksum", "collector payload digest does not match its descriptor"));
  }
  complete_ = true;
  // Moving the buffer out and resetting it means the assembler no longer holds the payload.
  std::vector<std::uint8_t> payload = std::move(received_);
  received_ = {};
  return std::optional<std::vector<std::uint8_t>>(std::move(payload));
}

}  // namespace kestrane::collector_protocol
