// The running totals of one capture job, charged against the request's limits. A refused charge
// changes nothing; reaching a limit exactly is allowed.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/policy/limits.hpp"
#include "model/result.hpp"

namespace kestrane::capture {

enum class BudgetCounter : std::uint8_t { Frames, Nodes, Resources, ResourceBytes, TotalResourceBytes };
std::string_view to_string(BudgetCounter counter) noexcept;  // "Frames", ...

// "kestrane.resource.limit", "{counter} budget exceeded", details "attempted" and "limit".
model::KestraneError budget_limit_error(BudgetCounter counter, std::uint64_t attempted, std::uint64_t limit);
// "kestrane.collector.payload_limit", details "attempted" and "limit".
model::KestraneError observation_payload_limit_error(std::uint64_t attempted, std::uint64_t limit);

class CaptureBudget {
 public:
  explicit CaptureBudget(const model::policy::CaptureLimits& limits) : limits_(limits) {}

  model::Result<void> reserve_frames(std::uint32_t n);
  model::Result<void> reserve_nodes(std::uint64_t n);
  model::Result<void> reserve_resource();
  // Checks `n` against the per-resource limit first, then the running total.
  model::Result<void> reserve_resource_bytes(std::uint64_t n);
  // Collector payload, charged against the artifact byte limit.
  model::Result<void> reserve_payload_bytes(std::uint64_t n);

  const model::policy::CaptureLimits& limits() const { return limits_; }
  std::uint32_t frames_used() const { return frames_used_; }
  std::uint64_t nodes_used() const { return nodes_used_; }
  std::uint32_t resources_used() const { return resources_used_; }
  std::uint64_t resource_bytes_used() const { return resource_bytes_used_; }
  std::uint64_t payload_bytes_used() const { return payload_bytes_used_; }

 private:
  model::policy::CaptureLimits limits_;
  std::uint32_t frames_used_ = 0;
  std::uint64_t nodes_used_ = 0;
  std::uint32_t resources_used_ = 0;
  std::uint64_t resource_bytes_used_ = 0;
  std::uint64_t payload_bytes_used_ = 0;
};

}  // namespace kestrane::capture
