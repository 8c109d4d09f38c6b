// The capture's artifact output: the HTML encoder writes every artifact exactly once into a
// PreparedWriter, which enforces the artifact byte limit on each write and keeps the byte count the
// "artifact.encoding" event reports, whether the bytes go to memory or to a staged file beside the
// destination. Finishing it gives a PendingArtifact: complete, not yet visible at the destination, read
// back for verification and finally committed.
//
//   KESTRANE_TRY_ASSIGN(auto writer, PreparedWriter::create(request.output, request.limits.artifact_bytes));
//   encode_artifact_to(document, manifest, writer);          // writer.written() bytes accepted
//   KESTRANE_TRY_ASSIGN(auto pending, std::move(writer).finish());
//   KESTRANE_TRY_ASSIGN(std::string_view bytes, pending.readback(limit));
//   KESTRANE_TRY_ASSIGN(model::ReceiptArtifact artifact, std::move(pending).commit());
//
// Dropping a writer or a pending artifact that was not committed discards the staged file (or the
// buffer); the destination is never touched before the commit.
//
// Thread safety: owned by one pipeline run and used by one task at a time; never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "document/artifact/artifact_sink.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/output.hpp"
#include "model/result.hpp"
#include "storage/file_writer.hpp"
#include "storage/memory_writer.hpp"

namespace kestrane::core::pipeline {

class PendingArtifact;

class PreparedWriter final : public document::ArtifactSink {
 public:
  // Memory target: the limit is the smaller of `artifact_byte_limit` and the target's maxBytes. File
  // target: creates the staged file now (an unusable destination fails here, before anything is written).
  static model::Result<PreparedWriter> create(const model::request::CaptureOutput& output,
                                              std::uint64_t artifact_byte_limit);

  PreparedWriter(PreparedWriter&&) noexcept = default;
  PreparedWriter& operator=(PreparedWriter&&) noexcept = default;

  // One request to the back end: the bytes it accepted, or FileTooLarge ("artifact exceeds the
  // configured byte limit") when the whole request would pass the limit, in which case nothing is written.
  storage::fs::IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes);
  // Every byte, retrying partial and interrupted writes; a back end accepting nothing is WriteZero.
  storage::fs::IoResult<void> write_all(std::span<const std::uint8_t> bytes);

  // ArtifactSink: write_all, remembering why the first failure happened.
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override;
  std::optional<document::ArtifactSinkFailure> failure() const override { return failure_; }

  std::uint64_t written() const { return written_; }
  std::uint64_t limit() const { return limit_; }

  // Memory: the bytes and their digest. File: flushes and fully synchronises the staged file.
  model::Result<PendingArtifact> finish() &&;

 private:
  using Backend = std::variant<storage::MemoryArtifactWriter, storage::FileArtifactWriter>;
  PreparedWriter(Backend backend, std::uint64_t limit) : backend_(std::move(backend)), limit_(limit) {}

  Backend backend_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  std::optional<document::ArtifactSinkFailure> failure_;
};

class PendingArtifact {
 public:
  PendingArtifact(PendingArtifact&&) noexcept = default;
  PendingArtifact& operator=(PendingArtifact&&) noexcept = default;

  std::uint64_t bytes() const;
  model::ContentDigest sha256() const;
  // The staged path of a file artifact; empty for a memory one.
  std::string staging_path() const;

  // The artifact bytes. Memory: the buffer itself, without a copy or check. File: a fresh read of the
  // staged file (at most `limit` bytes, and exactly the recorded count), kept until the next readback.
  // The view lives as long as this object and until the next readback or commit.
  model::Result<std::string_view> readback(std::uint64_t limit);
  // Memory: the bytes with their length and digest (cannot fail). File: re-checks the staged file and
  // installs it by the conflict policy.
  model::Result<model::ReceiptArtifact> commit() &&;

 private:
  friend class PreparedWriter;
  using State = std::variant<storage::MemoryArtifact, storage::StagedFileArtifact>;
  explicit PendingArtifact(State state) : state_(std::move(state)) {}

  State state_;
  std::vector<std::uint8_t> file_bytes_;
};

}  // namespace kestrane::core::pipeline
