/*
 * Checks allowed against a table covering every pair of capture statuses, then checks that a
 * refused transition leaves the status unchanged and names both statuses in its message, including
 * after a final status.
 */
#include "capture/state_machine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace kestrane::capture {
namespace {

using S = model::CaptureStatus;

// The whole table: every (from, to) pair not listed is refused.
TEST(CaptureStateMachine, TransitionTable) {
  const std::set<std::pair<S, S>> allowed = {
      {S::Created, S::Validating},
      {S::Validating, S::WaitingForBrowser},
      {S::WaitingForBrowser, S::Navigating},
      {S::Navigating, S::WaitingForReadiness},
      {S::WaitingForReadiness, S::Collecting},
      {S::Collecting, S::ResolvingResources},
      {S::ResolvingResources, S::Transforming},
      {S::Transforming, S::Encoding},
      {S::Encoding, S::Verifying},
      {S::Verifying, S::Committing},
      {S::Committing, S::Succeeded},
      {S::Cancelling, S::Cancelled},
  };
  // Each index is cast straight to the enum, which relies on the statuses being numbered
  // consecutively from zero.
  for (std::size_t f = 0; f < model::kCaptureStatusCount; ++f) {
    for (std::size_t t = 0; t < model::kCaptureStatusCount; ++t) {
      auto from = static_cast<S>(f);
      auto to = static_cast<S>(t);
      bool expected = allowed.count({from, to}) > 0;
      // Two blanket rules join the listed pairs: any non-terminal status may fail, and any
      // non-terminal status other than Cancelling may enter Cancelling.
      if (!model::is_terminal(from) && to == S::Failed) expected = true;
      if (!model::is_terminal(from) && from != S::Cancelling && to == S::Cancelling) expected = true;
      EXPECT_EQ(CaptureStateMachine::allowed(from, to), expected)
          << model::debug_name(from) << " -> " << model::debug_name(to);
    }
  }
}

TEST(CaptureStateMachine, RefusalKeepsStatusAndNamesBoth) {
  CaptureStateMachine m;
  // Created to Navigating skips two stages, so it is refused, and the error carries no details.
  auto skip = m.transition(S::Navigating);
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().code, "kestrane.runtime.state_transition");
  EXPECT_EQ(skip.error().message, "capture cannot transition from Created to Navigating");
  EXPECT_TRUE(skip.error().details.empty());
  EXPECT_EQ(m.status(), S::Created);

  // Walks the whole forward chain to Succeeded, after which even an ordinary stage is refused.
  for (S s : {S::Validating, S::WaitingForBrowser, S::Navigating, S::WaitingForReadiness, S::Collecting,
              S::ResolvingResources, S::Transforming, S::Encoding, S::Verifying, S::Committing, S::Succeeded}) {
    ASSERT_TRUE(m.transition(s)) << model::debug_name(s);
  }
  auto after = m.transition(S::Collecting);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "capture cannot transition from Succeeded to Collecting");

  CaptureStateMachine failed;
  ASSERT_TRUE(failed.transition(S::Failed));
  // Failed is terminal, so even Failed to Failed is refused.
  EXPECT_EQ(failed.transition(S::Failed).error().message, "capture cannot transition from Failed to Failed");
}

}  // namespace
}  // namespace kestrane::capture
