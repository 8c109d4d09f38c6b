/*
 * A capture's counters are charged against its CaptureLimits. Each reserve computes the new total
 * and returns a limit error carrying the attempted total and the limit. It stores the total only
 * on success, so a refused reservation leaves every counter as it was. Frame and resource counts
 * are summed in 64 bits, and the byte counters use checked addition.
 */
#include "capture/budget.hpp"

#include <fmt/format.h>

namespace kestrane::capture {

std::string_view to_string(BudgetCounter counter) noexcept {
  switch (counter) {
    case BudgetCounter::Frames: return "Frames";
    case BudgetCounter::Nodes: return "Nodes";
    case BudgetCounter::Resources: return "Resources";
    case BudgetCounter::ResourceBytes: return "ResourceBytes";
    case BudgetCounter::TotalResourceBytes: return "TotalResourceBytes";
  }
  return "Frames";
}

// Gives code "kestrane.resource.limit" with a message such as "Nodes budget exceeded".
model::KestraneError budget_limit_error(BudgetCounter counter, std::uint64_t attempted, std::uint64_t limit) {
  return model::KestraneError::limit("kestrane.resource.limit", fmt::format("{} budget exceeded", to_string(counter)),
                                     attempted, limit);
}

// Payload overruns use their own code, separate from the resource budget.
model::KestraneError observation_payload_limit_error(std::uint64_t attempted, std::uint64_t limit) {
  return model::KestraneError::limit("kestrane.collector.payload_limit",
                                     "collector payloads exceed the configured capture limit", attempted, limit);
}

namespace {

// counter + n without wrapping; nullopt past 2^64 - 1.
std::optional<std::uint64_t> checked_add(std::uint64_t counter, std::uint64_t n) {
  // Rearranged so the test cannot itself wrap: counter 2^64−2 with n 5 gives nullopt.
  if (counter > UINT64_MAX - n) return std::nullopt;
  return counter + n;
}

}  // namespace

// Widening first keeps two 32-bit counts from wrapping before the comparison.
model::Result<void> CaptureBudget::reserve_frames(std::uint32_t n) {
  const std::uint64_t sum = static_cast<std::uint64_t>(frames_used_) + n;
  if (sum > limits_.frames) return base::err(budget_limit_error(BudgetCounter::Frames, sum, limits_.frames));
  frames_used_ = static_cast<std::uint32_t>(sum);
  return {};
}

model::Result<void> CaptureBudget::reserve_nodes(std::uint64_t n) {
  auto sum = checked_add(nodes_used_, n);
  // When the sum would wrap, UINT64_MAX is reported as the attempted value.
  if (!sum) return base::err(budget_limit_error(BudgetCounter::Nodes, UINT64_MAX, limits_.nodes));
  if (*sum > limits_.nodes) return base::err(budget_limit_error(BudgetCounter::Nodes, *sum, limits_.nodes));
  nodes_used_ = *sum;
  return {};
}

model::Result<void> CaptureBudget::reserve_resource() {
  const std::uint64_t sum = static_cast<std::uint64_t>(resources_used_) + 1;
  if (sum > limits_.resources) return base::err(budget_limit_error(BudgetCounter::Resources, sum, limits_.resources));
  resources_used_ = static_cast<std::uint32_t>(sum);
  return {};
}

// The single-resource ceiling is checked before the total. For example, with limits 10 and 15, 10
// already used and n 8, the size passes but the sum 18 fails as TotalResourceBytes.
model::Result<void> CaptureBudget::reserve_resource_bytes(std::uint64_t n) {
  if (n > limits_.resource_bytes) {
    return base::err(budget_limit_error(BudgetCounter::ResourceBytes, n, limits_.resource_bytes));
  }
  auto sum = checked_add(resource_bytes_used_, n);
  if (!sum) {
    return base::err(budget_limit_error(BudgetCounter::TotalResourceBytes, UINT64_MAX, limits_.total_resource_bytes));
  }
  if (*sum > limits_.total_resource_bytes) {
    return base::err(budget_limit_error(BudgetCounter::TotalResourceBytes, *sum, limits_.total_resource_bytes));
  }
  resource_bytes_used_ = *sum;
  return {};
}

// Collector payload is charged against artifact_bytes.
model::Result<void> CaptureBudget::reserve_payload_bytes(std::uint64_t n) {
  auto sum = checked_add(payload_bytes_used_, n);
  if (!sum) return base::err(observation_payload_limit_error(UINT64_MAX, limits_.artifact_bytes));
  if (*sum > limits_.artifact_bytes) return base::err(observation_payload_limit_error(*sum, limits_.artifact_bytes));
  payload_bytes_used_ = *sum;
  return {};
}

}  // namespace kestrane::capture
