#include "chromium/backend/backend.hpp"

#include <gtest/gtest.h>

#include "chromium/backend/doctor.hpp"

namespace kestrane::chromium {
namespace {

TEST(ChromiumBackend, FrameLimitBoundsTheTargetManager) {
  struct Case {
    std::uint32_t limit;
    std::uint64_t frames;
    std::uint64_t targets;
  };
  const Case cases[] = {{0, 0, 1}, {1, 0, 1}, {2, 1, 4}, {256, 255, 1020}, {257, 256, 1024}, {1000, 999, 1024}};
  for (const auto& c : cases) {
    page::FrameTargetLimits got = target_limits_for(c.limit);
    EXPECT_EQ(got.maximum_frames, c.frames) << c.limit;
    EXPECT_EQ(got.maximum_targets, c.targets) << c.limit;
  }
}

TEST(ChromiumBackend, RecoveryActionsAndOutputKinds) {
  auto error = model::KestraneError("kestrane.browser.unavailable", "none found");
  EXPECT_EQ(recovery_action(error), (model::RecoveryAction{"kestrane.browser.unavailable", "none found", "", {}}));
  EXPECT_EQ(io_error_kind(EACCES), 1u);
  EXPECT_EQ(io_error_kind(EEXIST), 12u);
  EXPECT_EQ(io_error_kind(EHWPOISON), 41u);
}

}  // namespace
}  // namespace kestrane::chromium
