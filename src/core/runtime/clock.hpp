// The engine's two replaceable dependencies: the clock its timestamps come from and the source of
// capture identifiers.
//
// Thread safety: implementations must be callable concurrently from any thread.
#pragma once

#include <chrono>
#include <string>

#include "model/id/capture_id.hpp"

namespace kestrane::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::string debug_description() const = 0;
};

// The system's current UTC time.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::string debug_description() const override { return "SystemClock"; }
};

class CaptureIdGenerator {
 public:
  virtual ~CaptureIdGenerator() = default;
  virtual model::CaptureId next_capture_id() = 0;
  virtual std::string debug_description() const = 0;
};

// "cap_" and a fresh ULID; promises nothing beyond the ULID's randomness.
class UlidCaptureIdGenerator final : public CaptureIdGenerator {
 public:
  model::CaptureId next_capture_id() override { return model::CaptureId::generate(std::chrono::system_clock::now()); }
  std::string debug_description() const override { return "UlidCaptureIdGenerator"; }
};

}  // namespace kestrane::core
