// Reassembling a 64 MiB observation payload from 1 MiB chunks (CRC-32 per chunk, SHA-256 at the end).
#include <benchmark/benchmark.h>

#include <vector>

#include "base/bytes/crc32.hpp"
#include "collector_protocol/chunk_transfer.hpp"

namespace {

using namespace kestrane;

// 64 MiB split into 1 MiB chunks gives 64 chunks.
constexpr std::uint64_t kPayload = 64ull << 20;
constexpr std::uint64_t kChunk = 1ull << 20;

void BM_AssembleChunks(benchmark::State& state) {
  const auto capture = *model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  std::vector<std::uint8_t> payload(kPayload);
  // A varying fill, so each chunk's bytes and CRC differ from the others.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  collector_protocol::ObservationDescriptor descriptor;
  descriptor.capture_id = capture;
  descriptor.frame_id = model::FrameId{1};
  descriptor.chunks = static_cast<std::uint32_t>(kPayload / kChunk);
  descriptor.encoded_bytes = kPayload;
  // The SHA-256 of the whole payload is computed once, in setup, for the assembler to check
  // against at the end.
  descriptor.payload_sha256 = model::ContentDigest::sha256(payload);

  std::vector<collector_protocol::ChunkEnvelope> chunks;
  for (std::uint32_t i = 0; i < descriptor.chunks; ++i) {
    collector_protocol::ChunkEnvelope c;
    c.capture_id = capture;
    c.frame_id = descriptor.frame_id;
    c.sequence = i;
    c.total = descriptor.chunks;
    c.payload.assign(payload.begin() + i * kChunk, payload.begin() + (i + 1) * kChunk);
    c.payload_length = kChunk;
    // The per-chunk CRCs are also computed in setup, so only the assembler's own checks are timed.
    c.payload_crc32 = base::crc32(c.payload);
    chunks.push_back(std::move(c));
  }

  for (auto _ : state) {
    // push consumes chunks by move, so each iteration needs a fresh copy; the copy is left out of
    // the timing.
    state.PauseTiming();
    auto copies = chunks;
    state.ResumeTiming();
    auto plan = collector_protocol::TransferPlan::create(descriptor, capture, descriptor.frame_id, kChunk, kPayload);
    collector_protocol::ChunkAssembler assembler(std::move(*plan));
    for (auto& c : copies) {
      auto r = assembler.push(std::move(c));
      if (!r) state.SkipWithError("push failed");
      // A non-empty result of push is the reassembled payload; touching its data keeps the work
      // from being optimized away.
      if (r && *r) benchmark::DoNotOptimize((*r)->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_AssembleChunks)->Unit(benchmark::kMillisecond);

}  // namespace
