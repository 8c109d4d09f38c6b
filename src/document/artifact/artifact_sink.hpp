// Where an encoded artifact goes: a byte sink that can say why it refused a write, telling its byte
// limit apart from every other failure (the capture pipeline's prepared writer implements it).
//
// Thread safety: as the implementation; the encoder uses a sink from one thread.
#pragma once

#include <optional>
#include <string>

#include "base/bytes/sink.hpp"

namespace kestrane::document {

struct ArtifactSinkFailure {
  bool byte_limit = false;
  std::string message;  // e.g. "artifact exceeds the configured byte limit"
};

class ArtifactSink : public base::ByteSink {
 public:
  // Why the last write failed; nullopt while every write succeeded.
  virtual std::optional<ArtifactSinkFailure> failure() const = 0;
};

// An in-memory artifact with a byte limit: a write that would pass the limit fails whole, before any
// of its bytes are taken.
class LimitedBufferSink final : public ArtifactSink {
 public:
  explicit LimitedBufferSink(std::uint64_t limit) : limit_(limit) {}
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    if (failure_) return false;
    if (bytes.size() > limit_ - data_.size()) {
      failure_ = ArtifactSinkFailure{true, "artifact exceeds the configured byte limit"};
      return false;
    }
    data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::optional<ArtifactSinkFailure> failure() const override { return failure_; }
  const std::string& str() const { return data_; }

 private:
  std::uint64_t limit_;
  std::string data_;
  std::optional<ArtifactSinkFailure> failure_;
};

}  // namespace kestrane::document
