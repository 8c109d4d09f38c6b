/*
 * Adapts a memory or staged-file artifact writer into the encoder's byte sink. Every write is
 * checked against a byte limit before it reaches the back end, and only the bytes the back end
 * accepted are counted. Finishing the writer turns the back end into a PendingArtifact, which
 * answers size, digest and readback the same way for both kinds of target and installs the
 * artifact on commit.
 */
#include "core/pipeline/prepared_writer.hpp"

#include <limits>

namespace kestrane::core::pipeline {

namespace fs = storage::fs;
using base::err;

namespace {

// Clamps at the maximum instead of wrapping. For example, a = max - 1 and b = 5 gives max, so a
// huge request still compares as over the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

fs::IoError over_limit() {
  return fs::IoError::custom(fs::IoKind::FileTooLarge, "artifact exceeds the configured byte limit");
}

}  // namespace

model::Result<PreparedWriter> PreparedWriter::create(const model::request::CaptureOutput& output,
                                                     std::uint64_t artifact_byte_limit) {
  // Memory target: the effective limit is the smaller of the two values. For example,
  // MemoryOutput{4} with a limit of 10 gives 4.
  if (const auto* memory = std::get_if<model::request::MemoryOutput>(&output)) {
    return PreparedWriter(Backend(std::in_place_type<storage::MemoryArtifactWriter>, memory->max_bytes),
                          std::min(artifact_byte_limit, memory->max_bytes));
  }
  const auto& file = std::get<model::request::FileOutput>(output);
  KESTRANE_TRY_ASSIGN(storage::FileArtifactWriter writer,
                      storage::FileArtifactWriter::create(file.path.str(), file.conflict));
  return PreparedWriter(Backend(std::move(writer)), artifact_byte_limit);
}

fs::IoResult<std::size_t> PreparedWriter::write_some(std::span<const std::uint8_t> bytes) {
  // The whole request is refused before anything is written. For example, with 5 bytes written, a
  // 6-byte request and a limit of 10, 11 > 10, so the back end is never called and written_ stays
  // at 5.
  if (saturating_add(written_, bytes.size()) > limit_) return err(over_limit());
  auto accepted = std::visit([&](auto& backend) { return backend.write(bytes); }, backend_);
  if (!accepted) return accepted;
  // Adds only the bytes the back end accepted, which may be fewer than were requested.
  written_ = saturating_add(written_, *accepted);
  return accepted;
}

fs::IoResult<void> PreparedWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto accepted = write_some(bytes);
    if (!accepted) {
      // An interrupted write is retried with the same remaining span.
      if (accepted.error().kind() == fs::IoKind::Interrupted) continue;
      return err(std::move(accepted).error());
    }
    // Without this check, a back end that accepts nothing would make the loop spin forever.
    if (*accepted == 0) return err(fs::IoError::custom(fs::IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*accepted);
  }
  return {};
}

bool PreparedWriter::write(std::span<const std::uint8_t> bytes) {
  // The first failure is sticky: every later write returns false without reaching the back end,
  // and failure_ keeps the first reason.
  if (failure_) return false;
  auto written = write_all(bytes);
  if (written) return true;
  // The flag records whether the byte limit was the cause, as opposed to any other I/O error.
  failure_ = document::ArtifactSinkFailure{written.error().kind() == fs::IoKind::FileTooLarge, written.error().text()};
  return false;
}

model::Result<PendingArtifact> PreparedWriter::finish() && {
  if (auto* memory = std::get_if<storage::MemoryArtifactWriter>(&backend_))
    return PendingArtifact(PendingArtifact::State(std::move(*memory).finish()));
  KESTRANE_TRY_ASSIGN(storage::StagedFileArtifact staged,
                      std::move(std::get<storage::FileArtifactWriter>(backend_)).finish());
  return PendingArtifact(PendingArtifact::State(std::move(staged)));
}

std::uint64_t PendingArtifact::bytes() const {
  if (const auto* memory = std::get_if<storage::MemoryArtifact>(&state_)) return memory->length;
  return std::get<storage::StagedFileArtifact>(state_).bytes();
}

model::ContentDigest PendingArtifact::sha256() const {
  if (const auto* memory = std::get_if<storage::MemoryArtifact>(&state_)) return memory->sha256;
  return std::get<storage::StagedFileArtifact>(state_).sha256();
}

std::string PendingArtifact::staging_path() const {
  if (const auto* staged = std::get_if<storage::StagedFileArtifact>(&state_)) return staged->staging_path();
  return {};
}

// For a file artifact, each call overwrites file_bytes_, which invalidates any view returned by an
// earlier readback.
model::Result<std::string_view> PendingArtifact::readback(std::uint64_t limit) {
  if (const auto* memory = std::get_if<storage::MemoryArtifact>(&state_)) return base::as_string_view(memory->bytes);
  KESTRANE_TRY_ASSIGN(file_bytes_, std::get<storage::StagedFileArtifact>(state_).read_all(limit));
  return base::as_string_view(file_bytes_);
}

model::Result<model::ReceiptArtifact> PendingArtifact::commit() && {
  // Frees the readback copy before committing; any view from readback is invalid from this point
  // on.
  file_bytes_.clear();
  if (auto* memory = std::get_if<storage::MemoryArtifact>(&state_)) {
    model::ReceiptArtifact::InMemory in_memory{memory->sha256, std::move(memory->bytes)};
    return model::ReceiptArtifact{std::move(in_memory)};
  }
  KESTRANE_TRY_ASSIGN(model::ReceiptArtifact::File file,
                      std::move(std::get<storage::StagedFileArtifact>(state_)).commit());
  return model::ReceiptArtifact{std::move(file)};
}

}  // namespace kestrane::core::pipeline
