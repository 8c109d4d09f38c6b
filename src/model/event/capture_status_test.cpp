/*
 * Checks every CaptureStatus against a table of its expected number, spelling, debug name and
 * terminality, and checks that the enum stays one byte wide.
 */
#include "model/event/capture_status.hpp"

#include <gtest/gtest.h>

namespace kestrane::model {
namespace {

TEST(CaptureStatus, SpellingsNamesAndTerminality) {
  struct Case {
    CaptureStatus status;
    std::string_view text;
    std::string_view debug;
    bool terminal;
  };
  const Case cases[] = {
      {CaptureStatus::Created, "created", "Created", false},
      {CaptureStatus::Validating, "validating", "Validating", false},
      {CaptureStatus::WaitingForBrowser, "waitingForBrowser", "WaitingForBrowser", false},
      {CaptureStatus::Navigating, "navigating", "Navigating", false},
      {CaptureStatus::WaitingForReadiness, "waitingForReadiness", "WaitingForReadiness", false},
      {CaptureStatus::Collecting, "collecting", "Collecting", false},
      {CaptureStatus::ResolvingResources, "resolvingResources", "ResolvingResources", false},
      {CaptureStatus::Transforming, "transforming", "Transforming", false},
      {CaptureStatus::Encoding, "encoding", "Encoding", false},
      {CaptureStatus::Verifying, "verifying", "Verifying", false},
      {CaptureStatus::Committing, "committing", "Committing", false},
      {CaptureStatus::Cancelling, "cancelling", "Cancelling", false},
      {CaptureStatus::Succeeded, "succeeded", "Succeeded", true},
      {CaptureStatus::Cancelled, "cancelled", "Cancelled", true},
      {CaptureStatus::Failed, "failed", "Failed", true},
  };
  // A status added to the enum without a row here changes the count and stops the test before the
  // loop runs.
  ASSERT_EQ(std::size(cases), kCaptureStatusCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The case's position must equal the enum's number, because both spelling tables are indexed
    // by that number.
    EXPECT_EQ(static_cast<std::size_t>(c.status), i);
    EXPECT_EQ(to_string(c.status), c.text);
    EXPECT_EQ(debug_name(c.status), c.debug);
    EXPECT_EQ(is_terminal(c.status), c.terminal) << c.text;
  }
  // The uint8_t underlying type keeps each status at one byte.
  static_assert(sizeof(CaptureStatus) == 1);
}

}  // namespace
}  // namespace kestrane::model
