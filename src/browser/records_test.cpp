/*
 * Checks that the frame bounds subtract the counts so far from the limits and stop at zero, and
 * checks the debug form of the observation limits.
 */
#include "browser/records.hpp"

#include <gtest/gtest.h>

namespace kestrane::browser {
namespace {

// In the second row, nodes 100−40 leaves 60, payload 1000−999 leaves 1 and frames 3−2 leaves 1.
// The chunk size and depths pass through unchanged. Counts at or past their limits all give 0.
TEST(CollectionBounds, RemaindersSaturateAtZero) {
  model::policy::CaptureLimits limits;
  limits.collector_chunk_bytes = 4096;
  limits.nodes = 100;
  limits.artifact_bytes = 1000;
  limits.frames = 3;
  limits.frame_depth = 8;
  struct Case {
    std::uint64_t nodes, payload;
    std::uint32_t frames;
    CollectionBounds expected;
  };
  const Case cases[] = {
      {0, 0, 0, {4096, 100, 1000, 3, 2, 8}},
      {40, 999, 2, {4096, 60, 1, 1, 2, 8}},
      {100, 1000, 3, {4096, 0, 0, 0, 2, 8}},
      {101, 5000, 9, {4096, 0, 0, 0, 2, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CollectionBounds::for_frame(limits, c.nodes, c.payload, c.frames, 2), c.expected) << c.nodes;
  }
}

TEST(BrowserRecords, ObservationLimitsFromCaptureLimits) {
  model::policy::CaptureLimits limits;
  limits.resource_bytes = 1;
  limits.total_resource_bytes = 2;
  auto r = ResourceObservationLimits::from(limits);
  EXPECT_EQ(debug_string(r),
            "ResourceObservationLimits { maximum_resource_bytes: 1, maximum_total_resource_bytes: 2 }");
}

}  // namespace
}  // namespace kestrane::browser
