// Reassembly of an observation payload from the collector's chunks, checked chunk by chunk (CRC-32)
// and as a whole (length and SHA-256) before it is handed out.
//
//   KESTRANE_TRY_ASSIGN(auto plan, TransferPlan::create(descriptor, capture, frame, negotiated.maximum_chunk_bytes,
//                                                      remaining_payload_budget));
//   ChunkAssembler assembler(std::move(plan));
//   for (std::uint32_t seq = 0;; ++seq) {
//     KESTRANE_TRY_ASSIGN(auto payload, assembler.push(read_chunk(seq)));
//     if (payload) return std::move(*payload);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "collector_protocol/messages.hpp"
#include "model/result.hpp"

namespace kestrane::collector_protocol {

class TransferPlan {
 public:
  // Checks the descriptor's owner, the chunk limit, the payload budget and the declared chunk count.
  static model::Result<TransferPlan> create(ObservationDescriptor descriptor, const model::CaptureId& expected_capture,
                                            model::FrameId expected_frame, std::uint64_t maximum_chunk_bytes,
                                            std::uint64_t payload_budget);

  const model::CaptureId& capture_id() const { return capture_id_; }
  model::FrameId frame_id() const { return frame_id_; }
  std::uint64_t encoded_bytes() const { return encoded_bytes_; }
  const model::ContentDigest& payload_digest() const { return payload_digest_; }
  std::uint64_t maximum_chunk_bytes() const { return maximum_chunk_bytes_; }
  std::uint32_t chunks() const { return chunks_; }
  // Every chunk but the last is full; the last takes the rest (possibly 0 bytes).
  std::uint64_t planned_length(std::uint32_t sequence) const;

 private:
  TransferPlan() = default;
  model::CaptureId capture_id_{model::Ulid{}};
  model::FrameId frame_id_;
  std::uint64_t encoded_bytes_ = 0;
  model::ContentDigest payload_digest_;
  std::uint64_t maximum_chunk_bytes_ = 1;
  std::uint32_t chunks_ = 1;
};

class ChunkAssembler {
 public:
  explicit ChunkAssembler(TransferPlan plan) : plan_(std::move(plan)) {}

  // nullopt while more chunks are needed; the whole payload once the last one arrived and matched the
  // plan. A failure before the chunk was accepted changes nothing (the same sequence may be pushed again).
  model::Result<std::optional<std::vector<std::uint8_t>>> push(ChunkEnvelope chunk);

  const TransferPlan& plan() const { return plan_; }
  std::uint32_t next_sequence() const { return next_sequence_; }
  bool complete() const { return complete_; }
  std::uint64_t received_bytes() const { return received_.size(); }

 private:
  TransferPlan plan_;
  std::vector<std::uint8_t> received_;
  std::uint32_t next_sequence_ = 0;
  bool complete_ = false;
};

}  // namespace kestrane::collector_protocol
