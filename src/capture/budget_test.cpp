/*
 * Tests CaptureBudget's charges against each limit. A charge that fits is added. One that would
 * pass the limit fails with its counter's error and leaves the total unchanged. Totals that would
 * overflow are reported as saturated values rather than wrapped ones.
 */
#include "capture/budget.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrane::capture {
namespace {

// ASSERT_FALSE returns only from this helper, so an unexpected success skips the detail checks
// instead of reading the error of a successful result.
void expect_limit(const model::Result<void>& r, const char* code, const char* message, std::uint64_t attempted,
                  std::uint64_t limit) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
  EXPECT_EQ(r.error().detail("attempted")->as_u64(), attempted);
  EXPECT_EQ(r.error().detail("limit")->as_u64(), limit);
}

TEST(CaptureBudget, FramesAtAndPastTheLimit) {
  model::policy::CaptureLimits limits;
  limits.frames = 4;
  CaptureBudget b(limits);
  ASSERT_TRUE(b.reserve_frames(3));
  ASSERT_TRUE(b.reserve_frames(1));
  // 4 used plus 1 gives 5 against the limit of 4; the refused charge leaves frames_used at 4.
  expect_limit(b.reserve_frames(1), "kestrane.resource.limit", "Frames budget exceeded", 5, 4);
  EXPECT_EQ(b.frames_used(), 4u);

  limits.frames = UINT32_MAX;
  CaptureBudget full(limits);
  ASSERT_TRUE(full.reserve_frames(UINT32_MAX));
  // 4294967295 + 2 is reported as 4294967297, so the sum is taken in 64 bits and does not wrap at
  // the 32-bit counter.
  expect_limit(full.reserve_frames(2), "kestrane.resource.limit", "Frames budget exceeded", 4294967297ull, UINT32_MAX);
  EXPECT_EQ(full.frames_used(), UINT32_MAX);
}

TEST(CaptureBudget, ResourceBytesChecksTheSingleResourceFirst) {
  model::policy::CaptureLimits limits;
  limits.resource_bytes = 1000;
  limits.total_resource_bytes = 5000;
  CaptureBudget b(limits);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.reserve_resource_bytes(1000));
  ASSERT_TRUE(b.reserve_resource_bytes(500));
  // 4500 used.
  expect_limit(b.reserve_resource_bytes(1200), "kestrane.resource.limit", "ResourceBytes budget exceeded", 1200, 1000);
  // 600 passes the per-resource check, but 4500 + 600 = 5100 exceeds 5000.
  expect_limit(b.reserve_resource_bytes(600), "kestrane.resource.limit", "TotalResourceBytes budget exceeded", 5100,
               5000);
  // Both refusals left the total at 4500, so 500 more lands exactly on 5000.
  ASSERT_TRUE(b.reserve_resource_bytes(500));
  EXPECT_EQ(b.resource_bytes_used(), 5000u);
}

TEST(CaptureBudget, ZeroLimitsAndOverflow) {
  model::policy::CaptureLimits zero;
  zero.frames = 0;
  zero.nodes = 0;
  zero.resources = 0;
  zero.resource_bytes = 0;
  zero.total_resource_bytes = 0;
  zero.artifact_bytes = 0;
  CaptureBudget b(zero);
  // Zero charged against zero limits gives 0, which does not exceed 0, so each of these succeeds.
  EXPECT_TRUE(b.reserve_frames(0));
  EXPECT_TRUE(b.reserve_nodes(0));
  EXPECT_TRUE(b.reserve_resource_bytes(0));
  EXPECT_TRUE(b.reserve_payload_bytes(0));
  expect_limit(b.reserve_frames(1), "kestrane.resource.limit", "Frames budget exceeded", 1, 0);
  expect_limit(b.reserve_nodes(1), "kestrane.resource.limit", "Nodes budget exceeded", 1, 0);
  expect_limit(b.reserve_resource(), "kestrane.resource.limit", "Resources budget exceeded", 1, 0);
  expect_limit(b.reserve_resource_bytes(1), "kestrane.resource.limit", "ResourceBytes budget exceeded", 1, 0);

  model::policy::CaptureLimits big;
  big.nodes = UINT64_MAX;
  big.resource_bytes = UINT64_MAX;
  big.total_resource_bytes = UINT64_MAX;
  big.artifact_bytes = UINT64_MAX;
  CaptureBudget o(big);
  ASSERT_TRUE(o.reserve_nodes(UINT64_MAX - 1));
  // UINT64_MAX - 1 plus 2 would wrap, so the attempted total is reported as UINT64_MAX.
  expect_limit(o.reserve_nodes(2), "kestrane.resource.limit", "Nodes budget exceeded", UINT64_MAX, UINT64_MAX);
  ASSERT_TRUE(o.reserve_resource_bytes(UINT64_MAX));
  // The single charge of 1 passes the per-resource check, so the saturated total is what fails.
  expect_limit(o.reserve_resource_bytes(1), "kestrane.resource.limit", "TotalResourceBytes budget exceeded", UINT64_MAX,
               UINT64_MAX);
  ASSERT_TRUE(o.reserve_payload_bytes(UINT64_MAX));
  expect_limit(o.reserve_payload_bytes(1), "kestrane.collector.payload_limit",
               "collector payloads exceed the configured capture limit", UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(o.nodes_used(), UINT64_MAX - 1);
}

TEST(CaptureBudget, Payload) {
  model::policy::CaptureLimits limits;
  limits.artifact_bytes = 10;
  CaptureBudget b(limits);
  ASSERT_TRUE(b.reserve_payload_bytes(8));
  expect_limit(b.reserve_payload_bytes(3), "kestrane.collector.payload_limit",
               "collector payloads exceed the configured capture limit", 11, 10);
  ASSERT_TRUE(b.reserve_payload_bytes(2));
  EXPECT_EQ(b.payload_bytes_used(), 10u);
}

}  // namespace
}  // namespace kestrane::capture
